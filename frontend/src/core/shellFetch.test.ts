import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, removeFakeIpc, type FakeIpc } from "../../test/core/fakeIpc";
import { settings } from "./settings";
import { createShellFetch, installShellFetch, requestUrlText, routesThroughShell } from "./shellFetch";

afterEach(() => {
  removeFakeIpc();
  vi.restoreAllMocks();
});

const { productDomain, identityInstanceHost, identityTelemetryHost } = settings;

// [name, URL text, goes through the shell]
const routing: [string, string, boolean][] = [
  ["product subdomain", `https://api.${productDomain}/v1/agents`, true],
  ["deeper product subdomain", `https://a.console.${productDomain}/`, true],
  ["bare product domain (no dot before it)", `https://${productDomain}/pricing`, false],
  ["identity instance host", `https://${identityInstanceHost}/v1/client`, true],
  ["identity name without dots around it", `https://${settings.identityName}/`, false],
  ["telemetry host", `https://${identityTelemetryHost}/v1/event`, true],
  ["other host", "https://example.com/a", false],
  ["relative URL", "/assets/logo.svg", false],
  ["the bridge's own scheme", "ipc://localhost/plugin%3Ahttp%7Cfetch", false],
  ["domain only in the query", `https://example.com/?next=https://app.${productDomain}/`, true],
];

describe("routesThroughShell", () => {
  it.each(routing)("%s", (_name, url, viaShell) => {
    expect(routesThroughShell(url)).toBe(viaShell);
  });
});

describe("requestUrlText", () => {
  it("reads a string, a URL's href and a request's url", () => {
    expect(requestUrlText("https://example.com/a b")).toBe("https://example.com/a b");
    expect(requestUrlText(new URL("https://example.com/a b"))).toBe("https://example.com/a%20b");
    expect(requestUrlText(new Request("https://example.com/x?y=1"))).toBe("https://example.com/x?y=1");
  });
});

function textChunks(...parts: string[]): ArrayBuffer[] {
  return [...parts, ""].map((part) => new TextEncoder().encode(part).buffer as ArrayBuffer);
}

interface Head {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
}

function answerHttp(ipc: FakeIpc, head: Head, chunks: ArrayBuffer[]) {
  ipc.answers.set("plugin:http|fetch", () => 7);
  ipc.answers.set("plugin:http|fetch_send", () => ({ ...head, rid: 8 }));
  ipc.answers.set("plugin:http|fetch_read_body", () => chunks.shift());
}

describe("shellFetch", () => {
  const inputKinds: [string, (url: string) => RequestInfo | URL][] = [
    ["string", (url) => url],
    ["URL", (url) => new URL(url)],
    ["Request", (url) => new Request(url)],
  ];

  it.each(inputKinds)("leaves other hosts to the web view's fetch (%s)", async (_kind, make) => {
    const ipc = installFakeIpc();
    const answer = new Response("web");
    const webFetch = vi.fn<typeof fetch>(async () => answer);
    const input = make("https://example.com/a");
    const init = { method: "GET" };

    await expect(createShellFetch(webFetch)(input, init)).resolves.toBe(answer);
    expect(webFetch).toHaveBeenCalledWith(input, init);
    expect(ipc.calls).toEqual([]);
  });

  it.each(inputKinds)("sends the product's hosts through the shell (%s)", async (_kind, make) => {
    const ipc = installFakeIpc();
    const url = `https://api.${productDomain}/v1/me`;
    const headers: [string, string][] = [["content-type", "text/plain"]];
    answerHttp(ipc, { status: 200, statusText: "OK", url, headers }, textChunks("he", "llo"));
    const webFetch = vi.fn<typeof fetch>();

    const response = await createShellFetch(webFetch)(make(url));

    expect(webFetch).not.toHaveBeenCalled();
    expect(response).toBeInstanceOf(Response);
    expect(await response.text()).toBe("hello");
    expect(ipc.commands()).toEqual([
      "plugin:http|fetch",
      "plugin:http|fetch_send",
      "plugin:http|fetch_read_body",
      "plugin:http|fetch_read_body",
      "plugin:http|fetch_read_body",
    ]);
  });

  it("hands the shell the method, headers and body, and answers with status, headers and final URL", async () => {
    const ipc = installFakeIpc();
    const url = `https://${identityInstanceHost}/v1/client/sessions`;
    const finalUrl = `${url}?redirected=1`;
    answerHttp(
      ipc,
      {
        status: 201,
        statusText: "Created",
        url: finalUrl,
        headers: [
          ["content-type", "application/json"],
          ["x-id", "1"],
        ],
      },
      textChunks('{"ok":', "true}"),
    );

    const response = await createShellFetch(vi.fn())(url, {
      method: "post",
      headers: { Authorization: "Bearer t" },
      body: "a=1",
    });

    expect(ipc.calls[0].args).toEqual({
      clientConfig: {
        method: "POST",
        url,
        headers: [
          ["authorization", "Bearer t"],
          ["content-type", "text/plain;charset=UTF-8"],
        ],
        data: [97, 61, 49],
      },
    });
    expect(ipc.calls[1].args).toEqual({ rid: 7 });
    expect(ipc.calls[2].args).toEqual({ rid: 8 });
    expect(response.status).toBe(201);
    expect(response.statusText).toBe("Created");
    expect(response.url).toBe(finalUrl);
    expect(response.headers.get("x-id")).toBe("1");
    await expect(response.json()).resolves.toEqual({ ok: true });
  });

  it("streams the body chunk by chunk as the shell reads it", async () => {
    const ipc = installFakeIpc();
    const url = `https://${identityTelemetryHost}/v1/event`;
    answerHttp(ipc, { status: 200, statusText: "OK", url, headers: [] }, textChunks("one", "two"));

    const response = await createShellFetch(vi.fn())(url, { method: "POST", body: "{}" });
    const reader = response.body!.getReader();
    const first = await reader.read();

    expect(new TextDecoder().decode(first.value)).toBe("one");
    expect(ipc.commands().filter((cmd) => cmd === "plugin:http|fetch_read_body")).toHaveLength(1);
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("two");
    expect((await reader.read()).done).toBe(true);
  });

  it("gives bodiless statuses no body and releases the shell's body", async () => {
    const ipc = installFakeIpc();
    const url = `https://api.${productDomain}/v1/item`;
    answerHttp(ipc, { status: 204, statusText: "No Content", url, headers: [] }, []);

    const response = await createShellFetch(vi.fn())(url, { method: "DELETE" });

    expect(response.status).toBe(204);
    expect(response.body).toBeNull();
    expect(ipc.calls.at(-1)).toEqual({ cmd: "plugin:http|fetch_cancel_body", args: { rid: 8 } });
  });

  it("cancels the shell's request when the caller aborts while waiting for the answer", async () => {
    const ipc = installFakeIpc();
    const url = `https://api.${productDomain}/v1/slow`;
    ipc.answers.set("plugin:http|fetch", () => 3);
    ipc.answers.set("plugin:http|fetch_send", () => new Promise(() => {}));
    const controller = new AbortController();
    vi.spyOn(console, "error").mockImplementation(() => {});

    const pending = createShellFetch(vi.fn())(url, { signal: controller.signal });
    await vi.waitFor(() => expect(ipc.commands()).toContain("plugin:http|fetch_send"));
    controller.abort();

    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    expect(ipc.calls.at(-1)).toEqual({ cmd: "plugin:http|fetch_cancel", args: { rid: 3 } });
  });

  it.each([
    ["the request", "plugin:http|fetch"],
    ["the answer", "plugin:http|fetch_send"],
  ])("logs a failure of %s with the URL and the error and throws it again", async (_name, failing) => {
    const ipc = installFakeIpc();
    const url = `https://api.${productDomain}/v1/x`;
    const failure = `url not allowed on the configured scope: ${url}`;
    answerHttp(ipc, { status: 200, statusText: "OK", url, headers: [] }, textChunks());
    ipc.answers.set(failing, () => Promise.reject(failure));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});

    await expect(createShellFetch(vi.fn())(url)).rejects.toBe(failure);
    expect(logged).toHaveBeenCalledTimes(1);
    expect(logged.mock.calls[0]).toEqual([expect.any(String), url, failure]);
  });

  it("does not log failures of the web view's own fetch", async () => {
    installFakeIpc();
    const failure = new TypeError("Load failed");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const shellFetch = createShellFetch(async () => Promise.reject(failure));
    await expect(shellFetch("https://example.com/")).rejects.toBe(failure);
    expect(logged).not.toHaveBeenCalled();
  });
});

describe("installShellFetch", () => {
  it("replaces the global fetch only inside the shell, and only once", async () => {
    const original = window.fetch;
    try {
      installShellFetch();
      expect(window.fetch).toBe(original);

      const ipc = installFakeIpc();
      installShellFetch();
      const router = window.fetch;
      installShellFetch();
      expect(router).not.toBe(original);
      expect(window.fetch).toBe(router);

      const url = `https://api.${productDomain}/v1/me`;
      answerHttp(ipc, { status: 200, statusText: "OK", url, headers: [] }, textChunks("me"));
      await expect((await window.fetch(url)).text()).resolves.toBe("me");
    } finally {
      window.fetch = original;
    }
  });
});
