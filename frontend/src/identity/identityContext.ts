import { createContext, useContext, type ComponentType } from "react";

/**
 * Where sign-in stands. "unreachable" covers both an identity library that could not be loaded
 * and an identity service that did not answer: either way the user can only wait and retry.
 */
export type IdentityStatus = "loading" | "unreachable" | "signed-out" | "signed-in";

export interface Identity {
  readonly status: IdentityStatus;
  /** The signed-in user's session token for the service API; null when there is none. */
  readonly getToken: () => Promise<string | null>;
  /** Starts loading the identity library and contacting the service again. */
  readonly retry: () => void;
  /** The identity service's own sign-in form; only meaningful while signed out. */
  readonly SignInView: ComponentType;
  /** Finishes a sign-in that left the page for the identity service and came back by a link. */
  readonly CompleteSignInView: ComponentType;
}

function NoView() {
  return null;
}

export const unreachableIdentity: Identity = {
  status: "unreachable",
  getToken: async () => null,
  retry: () => {},
  SignInView: NoView,
  CompleteSignInView: NoView,
};

export const loadingIdentity: Identity = { ...unreachableIdentity, status: "loading" };

// Without a provider nothing can sign in; say so rather than wait for ever.
export const IdentityContext = createContext<Identity>(unreachableIdentity);

export function useIdentity(): Identity {
  return useContext(IdentityContext);
}
