// The real identity chunk, with the network gone: the guard must end up telling the user.
import { afterEach, expect, it, vi } from "vitest";
import { render, settle, unmountAll } from "../app/testing/render";
import { settings } from "../core";
import { IdentityProvider } from "./IdentityProvider";
import { SignedInGuard } from "./SignedInGuard";

afterEach(async () => {
  await unmountAll();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

it("shows that sign-in cannot be reached when the identity service does not answer", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const fetchMock = vi.fn<typeof fetch>(async () => Promise.reject(new TypeError("Failed to fetch")));
  vi.stubGlobal("fetch", fetchMock);

  const view = await render(
    <IdentityProvider publishableKey={settings.identityPublishableKey}>
      <SignedInGuard>
        <p data-testid="private">private page</p>
      </SignedInGuard>
    </IdentityProvider>,
  );
  // Well short of the load timeout: the failure itself must be noticed, not just the wait.
  const deadline = Date.now() + 10_000;
  while (!view.text().includes("Cannot reach sign-in") && Date.now() < deadline) {
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  expect(view.text()).toContain("Cannot reach sign-in");
  expect(view.byTestId("private")).toBeNull();
  expect(fetchMock).toHaveBeenCalled();
}, 15_000);
