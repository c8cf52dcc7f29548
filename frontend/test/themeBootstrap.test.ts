import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { inlineScripts } from "../tooling/inlineScripts";
import { indexHtml } from "./pageSource";

// The bootstrap is tested as the very text that index.html carries (the text whose hash the shell
// puts into the page's policy), not as a copy of its logic.
const [bootstrap] = inlineScripts(indexHtml);

const DARK_QUERY = "(prefers-color-scheme:dark)";

interface Environment {
  stored?: string | null;
  prefersDark?: boolean;
  storage?: "works" | "throws" | "missing";
  media?: "works" | "throws" | "missing";
}

function runBootstrap(env: Environment) {
  const matchMedia = vi.fn((query: string) => {
    if (env.media === "throws") {
      throw new Error("no media queries here");
    }
    return { matches: query === DARK_QUERY && env.prefersDark === true };
  });
  const getItem = vi.fn((key: string) => {
    if (env.storage === "throws") {
      throw new DOMException("storage is disabled", "SecurityError");
    }
    return key === "vonu-theme" ? (env.stored ?? null) : null;
  });
  vi.stubGlobal("localStorage", env.storage === "missing" ? undefined : { getItem });
  vi.stubGlobal("matchMedia", env.media === "missing" ? undefined : matchMedia);
  new Function(bootstrap)();
  return { matchMedia, getItem };
}

beforeEach(() => {
  delete document.documentElement.dataset.theme;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("theme bootstrap", () => {
  it("is the single inline script of the page", () => {
    expect(inlineScripts(indexHtml)).toHaveLength(1);
    expect(bootstrap.length).toBeGreaterThan(0);
  });

  it.each([
    { stored: null, prefersDark: true, theme: "dark" },
    { stored: null, prefersDark: false, theme: "light" },
    { stored: "system", prefersDark: true, theme: "dark" },
    { stored: "system", prefersDark: false, theme: "light" },
    { stored: "light", prefersDark: true, theme: "light" },
    { stored: "dark", prefersDark: false, theme: "dark" },
    { stored: "sepia", prefersDark: true, theme: "sepia" },
    { stored: "", prefersDark: true, theme: "" },
  ])("stored $stored with a dark system $prefersDark sets $theme", ({ stored, prefersDark, theme }) => {
    const { getItem } = runBootstrap({ stored, prefersDark });
    expect(getItem).toHaveBeenCalledWith("vonu-theme");
    expect(document.documentElement.dataset.theme).toBe(theme);
    expect(document.documentElement.getAttribute("data-theme")).toBe(theme);
  });

  it("asks the system exactly for the dark colour-scheme query, and only when it has to", () => {
    const followsSystem = runBootstrap({ stored: null, prefersDark: true });
    expect(followsSystem.matchMedia).toHaveBeenCalledTimes(1);
    expect(followsSystem.matchMedia).toHaveBeenCalledWith(DARK_QUERY);

    const chosen = runBootstrap({ stored: "light", prefersDark: true });
    expect(chosen.matchMedia).not.toHaveBeenCalled();
  });

  it.each<Environment>([
    { storage: "throws" },
    { storage: "missing" },
    { stored: null, media: "throws" },
    { stored: "system", media: "missing" },
  ])("ignores every error (%o) and leaves the theme unset", (env) => {
    expect(() => runBootstrap(env)).not.toThrow();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });
});
