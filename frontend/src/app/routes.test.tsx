import { MemoryRouter, useLocation, useNavigationType } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IdentityContext, type Identity } from "../identity/identityContext";
import type { Agent, ApiClient, ApiResult } from "./api";
import { ApiProvider } from "./ApiProvider";
import { AppRoutes } from "./routes";
import { click, render, settle, unmountAll } from "./testing/render";

const togglePopoutChat = vi.hoisted(() => vi.fn((_agentId?: string) => Promise.resolve()));
vi.mock(import("../core"), async (original) => ({ ...(await original()), togglePopoutChat }));

afterEach(unmountAll);

const signedIn: Identity = {
  status: "signed-in",
  getToken: async () => "tok",
  retry: () => {},
  SignInView: () => null,
  CompleteSignInView: () => <p data-testid="complete-sign-in" />,
};

function LocationProbe() {
  const location = useLocation();
  const action = useNavigationType();
  return <output data-testid="location" data-path={location.pathname + location.search} data-action={action} />;
}

function fakeClient(): ApiClient {
  return {
    getAgent: vi.fn(async (): Promise<ApiResult<Agent>> => ({ ok: false, error: "offline" })),
    request: vi.fn(),
  };
}

async function open(path: string, identity: Identity = signedIn, client = fakeClient()) {
  const view = await render(
    <IdentityContext.Provider value={identity}>
      <ApiProvider client={client}>
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
          <LocationProbe />
        </MemoryRouter>
      </ApiProvider>
    </IdentityContext.Provider>,
  );
  await settle();
  const probe = view.byTestId("location");
  return { view, client, path: probe?.dataset.path, action: probe?.dataset.action };
}

describe("route table", () => {
  it.each(["/nowhere", "/chat/", "/chat", "/agents/x/extra", "/settings/deep/path"])(
    "sends %s to the home view, replacing the entry",
    async (path) => {
      const { view, path: now, action } = await open(path);
      expect(now).toBe("/");
      expect(action).toBe("REPLACE");
      expect(view.text()).toContain("Vonu");
    },
  );

  it.each([
    ["/agent/x/chat", "/agents/x"],
    ["/agent/agent_01/chat?sessionId=s%201", "/agents/agent_01?sessionId=s%201"],
  ])("redirects %s to the agent's page %s", async (path, target) => {
    const { view, path: now, action } = await open(path);
    expect(now).toBe(target);
    expect(action).toBe("REPLACE");
    expect(view.button("Pop out chat")).not.toBeNull();
  });

  it.each([
    ["/", "home"],
    ["/agents", "agents"],
    ["/agents/x", "agent"],
    ["/oauth-callback?code=1", "oauth-callback"],
  ])("shows %s as is", async (path, viewName) => {
    const { view, path: now, action } = await open(path);
    expect(now).toBe(path);
    expect(action).toBe("POP");
    expect(view.container.querySelector(`[data-view="${viewName}"]`)).not.toBeNull();
  });

  it("finishes the identity service's sign-in on /oauth-callback", async () => {
    const { view } = await open("/oauth-callback?code=1");
    expect(view.byTestId("complete-sign-in")).not.toBeNull();
  });

  it("shows the pop-out chat page on /chat/:agentId", async () => {
    const { view, client } = await open("/chat/abc");
    expect(view.byTestId("popout-chat-title")?.textContent).toBe("Chat");
    expect(client.getAgent).toHaveBeenCalledWith("abc");
  });

  it("keeps the pop-out chat page behind the signed-in guard", async () => {
    const signedOut: Identity = { ...signedIn, status: "signed-out", SignInView: () => <form data-testid="sign-in-form" /> };
    const { view, client } = await open("/chat/abc", signedOut);
    expect(view.byTestId("sign-in-form")).not.toBeNull();
    expect(view.byTestId("popout-chat-title")).toBeNull();
    expect(client.getAgent).not.toHaveBeenCalled();
  });

  it("pops the agent's chat out from its page", async () => {
    const { view } = await open("/agents/agent_07");
    await click(view.button("Pop out chat"));
    expect(togglePopoutChat).toHaveBeenCalledWith("agent_07");
  });
});
