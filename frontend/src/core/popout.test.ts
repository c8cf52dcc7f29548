import { afterEach, describe, expect, it } from "vitest";
import { installFakeIpc, removeFakeIpc } from "../../test/core/fakeIpc";
import { togglePopoutChat } from "./popout";

afterEach(removeFakeIpc);

describe("togglePopoutChat", () => {
  it("resolves at once outside the shell", async () => {
    await expect(togglePopoutChat("agent_1")).resolves.toBeUndefined();
  });

  it.each([
    ["an agent id", "agent_1", { agentId: "agent_1" }],
    ["no agent", undefined, { agentId: null }],
  ])("inside the shell calls the command with %s", async (_name, agentId, args) => {
    const ipc = installFakeIpc();
    await togglePopoutChat(agentId);
    expect(ipc.calls).toEqual([{ cmd: "toggle_popout_chat", args }]);
  });

  it("waits for the shell's answer", async () => {
    const ipc = installFakeIpc();
    let answer: (value: null) => void = () => {};
    ipc.answers.set("toggle_popout_chat", () => new Promise((resolve) => (answer = resolve)));
    let settled = false;
    const toggled = togglePopoutChat("a").then(() => (settled = true));

    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(settled).toBe(false);
    answer(null);
    await toggled;
    expect(settled).toBe(true);
  });

  it("rejects with the shell's text when the window cannot be created", async () => {
    const ipc = installFakeIpc();
    ipc.answers.set("toggle_popout_chat", () => Promise.reject("failed to create the web view"));
    await expect(togglePopoutChat("a")).rejects.toBe("failed to create the web view");
  });
});
