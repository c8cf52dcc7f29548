import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Agent, ApiClient, ApiResult } from "../app/api";
import { ApiProvider } from "../app/ApiProvider";
import { deferred, render, settle, unmountAll } from "../app/testing/render";
import { PopoutChatPage } from "./PopoutChatPage";

afterEach(unmountAll);

function fakeClient(getAgent: (id: string) => Promise<ApiResult<Agent>>): ApiClient {
  return { getAgent: vi.fn(getAgent), request: vi.fn() };
}

function page(client: ApiClient, path: string) {
  return (
    <ApiProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/chat/:agentId" element={<PopoutChatPage />} />
          <Route path="/chat" element={<PopoutChatPage />} />
          <Route path="/agents" element={<p data-testid="agents-page" />} />
        </Routes>
      </MemoryRouter>
    </ApiProvider>
  );
}

function names(view: Awaited<ReturnType<typeof render>>) {
  return [view.byTestId("popout-chat-title")?.textContent, view.byTestId("agent-chat-name")?.textContent];
}

describe("pop-out chat page", () => {
  it("shows the fallback names until the agent has loaded, then the agent's name in both places", async () => {
    const load = deferred<ApiResult<Agent>>();
    const client = fakeClient(() => load.promise);
    const view = await render(page(client, "/chat/agent_01"));
    expect(client.getAgent).toHaveBeenCalledWith("agent_01");
    expect(names(view)).toEqual(["Chat", "Agent"]);

    load.resolve({ ok: true, data: { id: "agent_01", name: "Ada" } });
    await settle();
    expect(names(view)).toEqual(["Ada", "Ada"]);
  });

  it("keeps the fallback names when the agent cannot be loaded", async () => {
    const client = fakeClient(async () => ({ ok: false, error: "agent not found", status: 404 }));
    const view = await render(page(client, "/chat/agent_02"));
    await settle();
    expect(names(view)).toEqual(["Chat", "Agent"]);
  });

  it("passes the id from the path through as it is", async () => {
    const client = fakeClient(async () => ({ ok: false, error: "x" }));
    await render(page(client, "/chat/Agent%20One"));
    expect(client.getAgent).toHaveBeenCalledWith("Agent One");
  });

  it("goes to the agent list without an id", async () => {
    const client = fakeClient(async () => ({ ok: false, error: "x" }));
    const view = await render(page(client, "/chat"));
    await settle();
    expect(view.byTestId("agents-page")).not.toBeNull();
    expect(client.getAgent).not.toHaveBeenCalled();
  });
});
