import { afterEach, describe, expect, it } from "vitest";
import { installFakeIpc, removeFakeIpc } from "../../test/core/fakeIpc";
import { emit, emitTo, invoke, isDesktopShell, listen, unlisten } from "./ipc";

afterEach(removeFakeIpc);

describe("bridge outside the shell", () => {
  it("says so and refuses calls without throwing synchronously", async () => {
    expect(isDesktopShell()).toBe(false);
    const call = invoke("plugin:os|platform");
    await expect(call).rejects.toThrow("not running inside the desktop shell");
    await expect(listen("tray-click", () => {})).rejects.toThrow("not running inside the desktop shell");
  });
});

describe("invoke", () => {
  it("passes the command, its arguments (an empty object when none) and options", async () => {
    const ipc = installFakeIpc();
    ipc.answers.set("plugin:os|arch", () => "x86_64");
    const bytes = new Uint8Array([1, 2, 3]);

    expect(isDesktopShell()).toBe(true);
    await expect(invoke("plugin:os|arch")).resolves.toBe("x86_64");
    await invoke("plugin:store|set", { key: "k", value: 1 });
    await invoke("upload", bytes, { headers: { "X-Name": "a" } });

    expect(ipc.calls).toEqual([
      { cmd: "plugin:os|arch", args: {} },
      { cmd: "plugin:store|set", args: { key: "k", value: 1 } },
      { cmd: "upload", args: bytes, options: { headers: { "X-Name": "a" } } },
    ]);
  });

  it("rejects with the shell's error value unchanged", async () => {
    const ipc = installFakeIpc();
    const refusal = "Command plugin:os|hostname not allowed by ACL";
    ipc.answers.set("plugin:os|hostname", () => Promise.reject(refusal));
    await expect(invoke("plugin:os|hostname")).rejects.toBe(refusal);
  });
});

describe("events", () => {
  it("listens through the event group and hands the handler its own event only", async () => {
    const ipc = installFakeIpc();
    const seen: unknown[] = [];
    await listen<string>("tray-click", (event) => seen.push(event));

    expect(ipc.calls).toEqual([{ cmd: "plugin:event|listen", args: { event: "tray-click", handler: 1 } }]);
    ipc.emitEvent("tray-click", "settings");
    // A stale listener of an earlier page load may share the callback id; its event is not ours.
    ipc.dispatch([1], { event: "deep-link", id: 7, payload: "vonu://chat/a" });

    expect(seen).toEqual([{ event: "tray-click", id: 100, payload: "settings" }]);
  });

  it("returns an unlisten function that removes the callback and the shell listener once", async () => {
    const ipc = installFakeIpc();
    const seen: unknown[] = [];
    const stop = await listen("power-resume", (event) => seen.push(event.payload));

    await stop();
    await stop();
    ipc.dispatch([1], { event: "power-resume", id: 100, payload: null });

    expect(seen).toEqual([]);
    expect(ipc.callbacks.size).toBe(0);
    expect(ipc.calls.slice(1)).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "power-resume", eventId: 100 } },
    ]);
  });

  it("drops its callback when the shell refuses the listener", async () => {
    const ipc = installFakeIpc();
    ipc.answers.set("plugin:event|listen", () => Promise.reject("bad event name"));
    await expect(listen("x", () => {})).rejects.toBe("bad event name");
    expect(ipc.callbacks.size).toBe(0);
  });

  it("sends unlisten, emit and emit_to with the shell's argument names", async () => {
    const ipc = installFakeIpc();
    await unlisten("deep-link", 5);
    await emit("ready");
    await emit("count", 0);
    await emitTo("popout-chat", "agent-changed", { id: "a" });

    expect(ipc.calls).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "deep-link", eventId: 5 } },
      { cmd: "plugin:event|emit", args: { event: "ready", payload: null } },
      { cmd: "plugin:event|emit", args: { event: "count", payload: 0 } },
      {
        cmd: "plugin:event|emit_to",
        args: { target: "popout-chat", event: "agent-changed", payload: { id: "a" } },
      },
    ]);
  });
});
