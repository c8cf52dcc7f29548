// The identity library's self-contained build that never fetches code from elsewhere; it has the
// same exports as the package's main entry.
declare module "@clerk/clerk-js/dist/clerk.no-rhc.mjs" {
  export { Clerk } from "@clerk/clerk-js";
}
