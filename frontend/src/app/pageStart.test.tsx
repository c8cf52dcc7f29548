// What the entry module does when a window loads the page inside the shell.
import { act, type ReactNode } from "react";
import { afterAll, expect, it, vi } from "vitest";
import { settings } from "../core/settings";
import type { Identity } from "../identity/identityContext";
import { settleUntil } from "./testing/render";

const core = vi.hoisted(() => ({
  calls: [] as string[],
  navigate: null as ((to: string) => void) | null,
}));

vi.mock(import("../core"), async (original) => ({
  ...(await original()),
  isDesktopShell: () => true,
  installShellFetch: vi.fn(() => void core.calls.push("installShellFetch")),
  initDeepLinks: vi.fn(async (navigate: (to: string) => void) => {
    core.calls.push("initDeepLinks");
    core.navigate = navigate;
  }),
  initNativeEvents: vi.fn(async () => void core.calls.push("initNativeEvents")),
}));

// The identity service itself is out of reach here; the user is simply signed in.
vi.mock(import("../identity/IdentityProvider"), async () => {
  const { IdentityContext } = await import("../identity/identityContext");
  const signedIn: Identity = {
    status: "signed-in",
    getToken: async () => "tok",
    retry: () => {},
    SignInView: () => null,
    CompleteSignInView: () => null,
  };
  return {
    loadIdentityModule: () => Promise.reject(new Error("not in this test")),
    IdentityProvider: ({ children }: { children: ReactNode }) => (
      <IdentityContext.Provider value={signedIn}>{children}</IdentityContext.Provider>
    ),
  };
});

afterAll(() => {
  vi.unstubAllGlobals();
});

it("sets up the shell services, then mounts the root, and follows a link that came in before the router", async () => {
  const fetchMock = vi.fn<typeof fetch>(async () => new Response(JSON.stringify({ id: "abc", name: "Ada" })));
  vi.stubGlobal("fetch", fetchMock);
  const root = document.createElement("div");
  root.id = "root";
  document.body.append(root);
  window.history.replaceState(null, "", "/");

  await act(async () => {
    await import("../main");
    // A deep link handled before React has committed anything.
    core.navigate?.("/chat/abc");
  });
  const title = () => root.querySelector('[data-testid="popout-chat-title"]')?.textContent;
  await settleUntil(() => title() === "Ada");

  expect(core.calls).toEqual(["installShellFetch", "initDeepLinks", "initNativeEvents"]);
  expect(window.location.pathname).toBe("/chat/abc");
  expect(title()).toBe("Ada");

  const [url, init] = fetchMock.mock.calls[0];
  expect(url).toBe(`https://${settings.apiHost}/agents/abc`);
  const headers = new Headers(init?.headers);
  expect(headers.get("Authorization")).toBe("Bearer tok");
  expect(headers.get("x-correlation-id")).toMatch(/^cor_[0-9A-HJKMNP-TV-Z]{26}$/);
});
