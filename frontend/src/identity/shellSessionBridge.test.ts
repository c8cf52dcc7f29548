import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeToShellSession, initializeShellSession, type BridgeRequest } from "./shellSessionBridge";

type Handler = (cmd: string, args: unknown) => Promise<unknown>;

function installShell(handler: Handler) {
  const invoke = vi.fn((cmd: string, args?: unknown) => handler(cmd, args));
  vi.stubGlobal("__VONU_IPC__", {
    invoke,
    registerCallback: () => 1,
    unregisterCallback: () => {},
    dispatch: () => {},
  });
  return invoke;
}

function fakeClient() {
  let before: ((request: BridgeRequest) => unknown) | undefined;
  let after: ((request: BridgeRequest, response?: Response) => unknown) | undefined;
  return {
    client: {
      __unstable__onBeforeRequest: (cb: typeof before) => void (before = cb),
      __unstable__onAfterResponse: (cb: typeof after) => void (after = cb),
    },
    before: (request: BridgeRequest) => before?.(request),
    after: (response: Response) => after?.({}, response),
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("bridge to the shell's identity session", () => {
  it("sends the stored client token with each request of the identity client, marked as native", async () => {
    installShell(async (cmd) =>
      cmd === "plugin:clerk|get_client_authorization_header" ? "Bearer client-jwt" : null,
    );
    const { client, before } = fakeClient();
    bridgeToShellSession(client, Promise.resolve());
    const request: BridgeRequest = { url: new URL("https://id.test/v1/client"), headers: { Accept: "application/json" } };
    await before(request);
    expect(request.credentials).toBe("omit");
    expect(request.url?.searchParams.get("_is_native")).toBe("1");
    const headers = new Headers(request.headers);
    expect(headers.get("Authorization")).toBe("Bearer client-jwt");
    expect(headers.get("Accept")).toBe("application/json");
  });

  it("holds requests until the shell's session is initialised", async () => {
    const invoke = installShell(async () => null);
    const { client, before } = fakeClient();
    let ready!: () => void;
    bridgeToShellSession(client, new Promise<void>((resolve) => (ready = resolve)));
    const sent = before({ url: new URL("https://id.test/v1/environment") }) as Promise<void>;
    await Promise.resolve();
    expect(invoke).not.toHaveBeenCalled();
    ready();
    await sent;
    expect(invoke).toHaveBeenCalledWith("plugin:clerk|get_client_authorization_header", {}, undefined);
  });

  it("keeps the client token the service sends back", async () => {
    const invoke = installShell(async () => null);
    const { client, after } = fakeClient();
    bridgeToShellSession(client, Promise.resolve());
    await after(new Response("{}", { headers: { Authorization: "Bearer rotated" } }));
    await after(new Response("{}"));
    expect(invoke.mock.calls).toEqual([
      ["plugin:clerk|set_client_authorization_header", { header: "Bearer rotated" }, undefined],
    ]);
  });

  it("carries on without the shell's session when its commands fail", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installShell(async () => Promise.reject("Command plugin:clerk|initialize not allowed by ACL"));
    await expect(initializeShellSession()).resolves.toBeUndefined();
    const { client, before, after } = fakeClient();
    bridgeToShellSession(client, Promise.resolve());
    const request: BridgeRequest = { url: new URL("https://id.test/v1/client") };
    await expect(before(request)).resolves.toBeUndefined();
    expect(new Headers(request.headers).has("Authorization")).toBe(false);
    await expect(after(new Response("{}", { headers: { Authorization: "x" } }))).resolves.toBeUndefined();
  });
});
