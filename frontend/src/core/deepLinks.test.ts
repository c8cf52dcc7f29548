import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, removeFakeIpc } from "../../test/core/fakeIpc";
import { handleDeepLink, initDeepLinks, onDeepLink, routeDeepLink } from "./deepLinks";
import { cancelOAuthFlow, registerOAuthFlow, resolveOAuthCallback } from "./oauthFlows";

afterEach(() => {
  window.dispatchEvent(new Event("pagehide"));
  removeFakeIpc();
  vi.restoreAllMocks();
});

const dropped = "[deep-link] connect callback dropped \u2014 nonce did not match an in-flight flow";

describe("routeDeepLink", () => {
  // [link, where the page goes (null: nowhere), what is logged as a warning]
  const routes: [string, string | null, unknown[] | null][] = [
    ["vonu://agent/ag_1", "/agent/ag_1/chat", null],
    ["vonu://agent/ag_1?sessionId=s1", "/agent/ag_1/chat?sessionId=s1", null],
    ["vonu://chat/abc", "/chat/abc", null],
    ["vonu://chat/abc?sessionId=x y", "/chat/abc?sessionId=x%20y", null],
    ["vonu://chat/abc/extra?sessionId=a%26b", "/chat/abc?sessionId=a%26b", null],
    ["vonu://chat/abc?other=1", "/chat/abc", null],
    ["vonu://auth/callback?code=c1&state=s", "/oauth-callback?code=c1&state=s", null],
    ["vonu://auth/callback", "/oauth-callback", null],
    ["vonu://connect/callback?nonce=unknown", null, [dropped]],
    ["vonu://agent", null, ["[deep-link] unhandled URL", "//agent"]],
    ["vonu://settings/billing?x=1", null, ["[deep-link] unhandled URL", "//settings/billing"]],
    ["vonu://Chat/abc", null, ["[deep-link] unhandled URL", "//Chat/abc"]],
  ];

  it.each(routes)("%s", async (link, destination, warning) => {
    const ipc = installFakeIpc();
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    const navigate = vi.fn();

    await routeDeepLink(new URL(link), navigate);

    expect(navigate.mock.calls).toEqual(destination === null ? [] : [[destination]]);
    expect(warned.mock.calls).toEqual(warning === null ? [] : [warning]);
    expect(ipc.commands()).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
  });

  it("shows and focuses the window before routing, and goes on when that fails", async () => {
    const ipc = installFakeIpc();
    const order: string[] = [];
    ipc.answers.set("plugin:window|show", () => {
      order.push("show");
      return Promise.reject("window not found: main");
    });
    ipc.answers.set("plugin:window|set_focus", () => {
      order.push("focus");
      return Promise.reject("window not found: main");
    });

    await routeDeepLink(new URL("vonu://chat/abc"), (to) => order.push(to));

    expect(order).toEqual(["show", "focus", "/chat/abc"]);
  });

  it("ignores links of other schemes entirely", async () => {
    const ipc = installFakeIpc();
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    const navigate = vi.fn();

    await routeDeepLink(new URL("https://chat/abc"), navigate);
    await routeDeepLink(new URL("vonux://chat/abc"), navigate);

    expect(navigate).not.toHaveBeenCalled();
    expect(warned).not.toHaveBeenCalled();
    expect(ipc.calls).toEqual([]);
  });

  it("settles the connection flow whose nonce the callback carries", async () => {
    installFakeIpc();
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    const flow = registerOAuthFlow("n-42");
    const navigate = vi.fn();

    await routeDeepLink(new URL("vonu://connect/callback?nonce=n-42&code=abc"), navigate);

    const params = await flow;
    expect(params.get("code")).toBe("abc");
    expect(navigate).not.toHaveBeenCalled();
    expect(warned).not.toHaveBeenCalled();

    await routeDeepLink(new URL("vonu://connect/callback?nonce=n-42&code=again"), navigate);
    expect(warned.mock.calls).toEqual([[dropped]]);
  });
});

describe("handleDeepLink", () => {
  it("logs text that is no URL and stops", async () => {
    const ipc = installFakeIpc();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const navigate = vi.fn();

    await handleDeepLink("not a link", navigate);

    expect(logged.mock.calls).toEqual([["[deep-link] invalid URL", "not a link"]]);
    expect(navigate).not.toHaveBeenCalled();
    expect(ipc.calls).toEqual([]);
  });

  it("tells the deep-link listeners before routing", async () => {
    installFakeIpc();
    const order: string[] = [];
    const stop = onDeepLink((url) => order.push(`listener ${url.href}`));
    try {
      await handleDeepLink("vonu://chat/abc", (to) => order.push(to));
    } finally {
      stop();
    }
    expect(order).toEqual(["listener vonu://chat/abc", "/chat/abc"]);
  });
});

describe("initDeepLinks", () => {
  it("routes every link the shell sends with the given navigate", async () => {
    const ipc = installFakeIpc();
    const navigate = vi.fn();

    await initDeepLinks(navigate);
    await initDeepLinks(navigate);
    expect(ipc.listeners.map((listener) => listener.event)).toEqual(["deep-link"]);

    ipc.emitEvent("deep-link", "vonu://chat/abc?sessionId=x y");
    await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith("/chat/abc?sessionId=x%20y"));
  });

  it("stays silent outside the shell", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await initDeepLinks(vi.fn());
    expect(logged).not.toHaveBeenCalled();
  });

  it("logs when the listener cannot be installed", async () => {
    const ipc = installFakeIpc();
    ipc.refusedEvents.set("deep-link", "Command plugin:event|listen not allowed by ACL");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});

    await expect(initDeepLinks(vi.fn())).resolves.toBeUndefined();

    expect(logged.mock.calls).toEqual([
      ["[deep-link] failed to initialise", "Command plugin:event|listen not allowed by ACL"],
    ]);
  });

  it("stops listening when the page goes away", async () => {
    const ipc = installFakeIpc();
    await initDeepLinks(vi.fn());
    window.dispatchEvent(new Event("pagehide"));
    await vi.waitFor(() => expect(ipc.listeners).toEqual([]));
    expect(ipc.callbacks.size).toBe(0);
  });
});

describe("connection flows", () => {
  const params = (query: string) => new URLSearchParams(query);

  it("settles a flow once, with the callback's parameters, and forgets it", async () => {
    const flow = registerOAuthFlow("a1");
    expect(resolveOAuthCallback(params("nonce=a1&code=x"))).toBe(true);
    expect(resolveOAuthCallback(params("nonce=a1&code=y"))).toBe(false);
    expect((await flow).get("code")).toBe("x");
    expect(cancelOAuthFlow("a1")).toBe(false);
  });

  it("matches the nonce exactly and only", async () => {
    const flow = registerOAuthFlow("Ab");
    for (const query of ["", "nonce=", "nonce=ab", "nonce=Ab%20", "state=Ab"]) {
      expect(resolveOAuthCallback(params(query))).toBe(false);
    }
    expect(resolveOAuthCallback(params("code=1&nonce=Ab"))).toBe(true);
    await expect(flow).resolves.toBeInstanceOf(URLSearchParams);
  });

  it("keeps flows apart by nonce", async () => {
    const first = registerOAuthFlow("one");
    const second = registerOAuthFlow("two");
    expect(resolveOAuthCallback(params("nonce=two&code=2"))).toBe(true);
    expect(resolveOAuthCallback(params("nonce=one&code=1"))).toBe(true);
    expect((await first).get("code")).toBe("1");
    expect((await second).get("code")).toBe("2");
  });

  it("refuses an empty or duplicate nonce and can cancel a flow", async () => {
    await expect(registerOAuthFlow("")).rejects.toThrow("non-empty nonce");
    const flow = registerOAuthFlow("dup");
    await expect(registerOAuthFlow("dup")).rejects.toThrow("already in flight");
    const reason = new Error("closed");
    expect(cancelOAuthFlow("dup", reason)).toBe(true);
    await expect(flow).rejects.toBe(reason);
    expect(resolveOAuthCallback(params("nonce=dup"))).toBe(false);
  });
});
