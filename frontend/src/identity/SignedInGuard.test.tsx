import { act, useEffect, useRef, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, render, settle, click, unmountAll } from "../app/testing/render";
import { IdentityContext, type Identity, type IdentityStatus } from "./identityContext";
import { IdentityProvider, type IdentityModule, type IdentitySessionProps } from "./IdentityProvider";
import { SignedInGuard } from "./SignedInGuard";

afterEach(unmountAll);

function FakeSignIn() {
  return <form data-testid="sign-in-form" />;
}

function identity(status: IdentityStatus, retry = vi.fn()): Identity {
  return {
    status,
    retry,
    getToken: async () => (status === "signed-in" ? "tok" : null),
    SignInView: FakeSignIn,
    CompleteSignInView: () => null,
  };
}

function guarded(value: Identity) {
  return (
    <IdentityContext.Provider value={value}>
      <SignedInGuard>
        <p data-testid="private">private page</p>
      </SignedInGuard>
    </IdentityContext.Provider>
  );
}

describe("signed-in guard", () => {
  const cases: Array<[IdentityStatus, { privatePage: boolean; signIn: boolean; text?: string }]> = [
    ["signed-in", { privatePage: true, signIn: false }],
    ["signed-out", { privatePage: false, signIn: true }],
    ["unreachable", { privatePage: false, signIn: false, text: "Cannot reach sign-in" }],
    ["loading", { privatePage: false, signIn: false, text: "Checking sign-in…" }],
  ];

  it.each(cases)("when %s", async (status, expected) => {
    const view = await render(guarded(identity(status)));
    expect(view.byTestId("private") !== null).toBe(expected.privatePage);
    expect(view.byTestId("sign-in-form") !== null).toBe(expected.signIn);
    if (expected.text !== undefined) {
      expect(view.text()).toContain(expected.text);
    }
    // Never a blank page, whatever the state.
    expect(view.text().length + view.container.querySelectorAll("form").length).toBeGreaterThan(0);
  });

  it("offers a retry when the service cannot be reached", async () => {
    const retry = vi.fn();
    const view = await render(guarded(identity("unreachable", retry)));
    await click(view.button("Try again"));
    expect(retry).toHaveBeenCalledTimes(1);
  });
});

describe("identity provider", () => {
  function sessionModule(status: IdentityStatus): IdentityModule {
    return {
      IdentitySession({ children, onRetry }: IdentitySessionProps) {
        return <IdentityContext.Provider value={identity(status, vi.fn(onRetry))}>{children}</IdentityContext.Provider>;
      },
    };
  }

  function app(load: () => Promise<IdentityModule>) {
    return (
      <IdentityProvider publishableKey="pk_test_x" load={load}>
        <p data-testid="public">public page</p>
        <SignedInGuard>
          <p data-testid="private">private page</p>
        </SignedInGuard>
      </IdentityProvider>
    );
  }

  it("waits for the identity chunk without hiding the rest of the page", async () => {
    const pending = deferred<IdentityModule>();
    const view = await render(app(() => pending.promise));
    expect(view.byTestId("public")).not.toBeNull();
    expect(view.text()).toContain("Checking sign-in…");
    pending.resolve(sessionModule("signed-in"));
    await settle();
    expect(view.byTestId("private")).not.toBeNull();
  });

  it("says the sign-in cannot be reached when the library does not load, and loads it again on retry", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi
      .fn<() => Promise<IdentityModule>>()
      .mockRejectedValueOnce(new TypeError("Failed to fetch dynamically imported module"))
      .mockResolvedValueOnce(sessionModule("signed-out"));
    const view = await render(app(load));
    await settle();
    expect(view.container.querySelector('[role="alert"]')?.textContent).toContain("Cannot reach sign-in");
    expect(view.byTestId("public")).not.toBeNull();

    await click(view.button("Try again"));
    await settle();
    expect(load).toHaveBeenCalledTimes(2);
    expect(view.text()).not.toContain("Cannot reach sign-in");
    expect(view.byTestId("private")).toBeNull();
    quiet.mockRestore();
  });

  it("starts a new session on retry only after the old one has gone", async () => {
    // How many sessions were mounted when each new one first rendered: the library keeps one
    // instance per page, so a new session must never be created next to a failed one.
    const liveAtFirstRender: number[] = [];
    let live = 0;
    let retryFromSession: () => void = () => {};
    const load = vi.fn(async (): Promise<IdentityModule> => ({
      IdentitySession({ children, onRetry }: IdentitySessionProps) {
        retryFromSession = onRetry;
        const first = useRef(true);
        if (first.current) {
          first.current = false;
          liveAtFirstRender.push(live);
        }
        return (
          <SessionProbe onMount={() => live++} onUnmount={() => live--}>
            {children}
          </SessionProbe>
        );
      },
    }));
    await render(app(load));
    await settle();
    await act(async () => retryFromSession());
    await settle();
    expect(load).toHaveBeenCalledTimes(2);
    expect(liveAtFirstRender).toEqual([0, 0]);
    expect(live).toBe(1);
  });
});

function SessionProbe({ onMount, onUnmount, children }: { onMount(): void; onUnmount(): void; children: ReactNode }) {
  useEffect(() => {
    onMount();
    return onUnmount;
  }, []);
  return <>{children}</>;
}
