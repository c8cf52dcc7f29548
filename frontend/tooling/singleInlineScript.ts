import type { Plugin } from "vite";
import { inlineScripts } from "./inlineScripts.ts";

// The shell lists the hash of every inline script of a page in that page's content security
// policy, and the page is written with exactly one (the theme bootstrap). Anything in the build
// that adds another inline script would be refused by the web view at run time; stop it here.
export function singleInlineScript(): Plugin {
  return {
    name: "vonu:single-inline-script",
    apply: "build",
    enforce: "post",
    writeBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type !== "asset" || !output.fileName.endsWith(".html")) {
          continue;
        }
        const html =
          typeof output.source === "string" ? output.source : new TextDecoder().decode(output.source);
        const count = inlineScripts(html).length;
        if (count !== 1) {
          this.error(`${output.fileName} holds ${count} inline scripts, expected exactly one`);
        }
      }
    },
  };
}
