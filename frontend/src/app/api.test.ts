import { describe, expect, it, vi, type Mock } from "vitest";
import { createApiClient, newCorrelationId, type ApiClient } from "./api";

const correlationId = /^cor_[0-9A-HJKMNP-TV-Z]{26}$/;

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

function clientWith(fetchImpl: typeof fetch, getToken: () => Promise<string | null> = async () => "tok-1"): ApiClient {
  return createApiClient({ baseUrl: "https://api.test/", getToken, fetch: fetchImpl });
}

function sentHeaders(fetchMock: Mock<typeof fetch>, call = 0): Headers {
  const init = fetchMock.mock.calls[call][1] as RequestInit;
  return new Headers(init.headers);
}

describe("service API client", () => {
  it("makes correlation ids of cor_ and a ULID", () => {
    expect(newCorrelationId()).toMatch(correlationId);
    expect(newCorrelationId()).not.toBe(newCorrelationId());
  });

  it("sends a fresh correlation id and the bearer token with each request", async () => {
    const fetchMock = vi.fn<typeof fetch>(async () => json({ id: "a1", name: "Ada" }));
    const client = clientWith(fetchMock);
    await client.getAgent("a1");
    await client.getAgent("a1");

    const [first, second] = [sentHeaders(fetchMock, 0), sentHeaders(fetchMock, 1)];
    expect(first.get("x-correlation-id")).toMatch(correlationId);
    expect(second.get("x-correlation-id")).toMatch(correlationId);
    expect(first.get("x-correlation-id")).not.toBe(second.get("x-correlation-id"));
    expect(first.get("Authorization")).toBe("Bearer tok-1");
  });

  it("asks for the token per request and leaves the header out when there is none", async () => {
    const tokens = ["tok-1", null];
    const fetchMock = vi.fn<typeof fetch>(async () => json({ id: "a1", name: "Ada" }));
    const client = clientWith(fetchMock, async () => tokens.shift() ?? null);
    await client.getAgent("a1");
    await client.getAgent("a1");
    expect(sentHeaders(fetchMock, 0).get("Authorization")).toBe("Bearer tok-1");
    expect(sentHeaders(fetchMock, 1).has("Authorization")).toBe(false);
  });

  it("loads an agent record with GET /agents/:id", async () => {
    const fetchMock = vi.fn<typeof fetch>(async () => json({ id: "agent_01", name: "Ada", status: "running" }));
    const result = await clientWith(fetchMock).getAgent("agent_01");
    expect(result).toEqual({ ok: true, data: { id: "agent_01", name: "Ada", status: "running" } });
    expect(fetchMock.mock.calls[0][0]).toBe("https://api.test/agents/agent_01");
    expect((fetchMock.mock.calls[0][1] as RequestInit).method).toBe("GET");
  });

  it("keeps an id from changing the request path", async () => {
    const fetchMock = vi.fn<typeof fetch>(async () => json({ id: "x", name: "X" }));
    await clientWith(fetchMock).getAgent("../billing?x=1");
    expect(fetchMock.mock.calls[0][0]).toBe("https://api.test/agents/..%2Fbilling%3Fx%3D1");
  });

  type Failure = { error: string | RegExp; status?: number };
  const anyToken = async () => "t";
  const failures: Array<[string, typeof fetch, () => Promise<string | null>, Failure]> = [
    ["the network fails", async () => Promise.reject(new TypeError("Failed to fetch")), anyToken, { error: "Failed to fetch" }],
    ["fetch throws at once", () => { throw new Error("boom"); }, anyToken, { error: "boom" }],
    ["the token cannot be had", async () => json({}), async () => Promise.reject(new Error("no session")), { error: "no session" }],
    ["the service refuses", async () => json({ error: "agent not found" }, 404), anyToken, { error: "agent not found", status: 404 }],
    ["the service fails without a body", async () => new Response("", { status: 502 }), anyToken, { error: /^HTTP 502/, status: 502 }],
    ["the body is not JSON", async () => new Response("<html>"), anyToken, { error: /not JSON/, status: 200 }],
    ["the record has no name", async () => json({ id: "a1" }), anyToken, { error: /without a name/ }],
  ];

  it.each(failures)("settles with a failure, never a throw, when %s", async (_case, fetchImpl, getToken, expected) => {
    const result = await clientWith(fetchImpl, getToken).getAgent("a1");
    expect(result.ok).toBe(false);
    if (!result.ok) {
      if (typeof expected.error === "string") {
        expect(result.error).toBe(expected.error);
      } else {
        expect(result.error).toMatch(expected.error);
      }
      expect(result.status).toBe(expected.status);
    }
  });
});
