import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, removeFakeIpc } from "../../test/core/fakeIpc";
import { emitNativeEvent, initNativeEvents, subscribeNativeEvents, type NativeEvent } from "./nativeEvents";

const cleanups: (() => void)[] = [];

function collect(): NativeEvent[] {
  const seen: NativeEvent[] = [];
  cleanups.push(subscribeNativeEvents((event) => seen.push(event)));
  return seen;
}

afterEach(() => {
  window.dispatchEvent(new Event("pagehide"));
  for (const cleanup of cleanups.splice(0)) {
    cleanup();
  }
  removeFakeIpc();
  vi.restoreAllMocks();
});

describe("initNativeEvents", () => {
  it("does nothing outside the shell", async () => {
    const seen = collect();
    await initNativeEvents();
    window.dispatchEvent(new Event("focus"));
    expect(seen).toEqual([]);
  });

  it("listens once per page to the three shell events", async () => {
    const ipc = installFakeIpc();
    await Promise.all([initNativeEvents(), initNativeEvents()]);
    await initNativeEvents();
    expect(ipc.listeners.map((listener) => listener.event).sort()).toEqual(
      ["hotkey-toggle-chat", "power-resume", "tray-click"].sort(),
    );
  });

  // [what happens, how it reaches the page, what the bus receives]
  const mapping: [string, (send: (event: string, payload: unknown) => void) => void, NativeEvent][] = [
    ["tray menu item", (send) => send("tray-click", "settings"), { type: "tray-click", target: "settings" }],
    ["hot key", (send) => send("hotkey-toggle-chat", null), { type: "hotkey-toggle-chat" }],
    ["wake from sleep", (send) => send("power-resume", null), { type: "power-resume" }],
    ["window focused", () => window.dispatchEvent(new Event("focus")), { type: "window-focus" }],
    ["window unfocused", () => window.dispatchEvent(new Event("blur")), { type: "window-blur" }],
  ];

  it.each(mapping)("passes on %s", async (_name, happen, expected) => {
    const ipc = installFakeIpc();
    await initNativeEvents();
    const seen = collect();
    happen((event, payload) => ipc.emitEvent(event, payload));
    expect(seen).toEqual([expected]);
  });

  it("also tells the window about a wake from sleep, after the bus", async () => {
    const ipc = installFakeIpc();
    await initNativeEvents();
    const order: string[] = [];
    cleanups.push(subscribeNativeEvents((event) => order.push(event.type)));
    const onResume = () => order.push("vonu:power-resume");
    window.addEventListener("vonu:power-resume", onResume);
    try {
      ipc.emitEvent("power-resume", null);
      ipc.emitEvent("tray-click", "quit");
    } finally {
      window.removeEventListener("vonu:power-resume", onResume);
    }
    expect(order).toEqual(["power-resume", "vonu:power-resume", "tray-click"]);
  });

  it.each(["unload", "pagehide"])("removes every listener on %s", async (eventName) => {
    const ipc = installFakeIpc();
    await initNativeEvents();
    const seen = collect();

    window.dispatchEvent(new Event(eventName));
    await vi.waitFor(() => expect(ipc.listeners).toEqual([]));
    window.dispatchEvent(new Event("focus"));
    ipc.emitEvent("tray-click", "settings");
    for (const id of [1, 2, 3]) {
      ipc.dispatch([id], { event: "tray-click", id: 0, payload: "settings" });
    }

    expect(seen).toEqual([]);
    expect(ipc.callbacks.size).toBe(0);
    expect(ipc.commands().filter((cmd) => cmd === "plugin:event|unlisten")).toHaveLength(3);
  });

  it("keeps the other events when the shell refuses one listener", async () => {
    const ipc = installFakeIpc();
    ipc.refusedEvents.set("power-resume", "refused");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});

    await initNativeEvents();
    const seen = collect();
    ipc.emitEvent("hotkey-toggle-chat", null);

    expect(seen).toEqual([{ type: "hotkey-toggle-chat" }]);
    expect(logged).toHaveBeenCalledWith(expect.stringContaining("power-resume"), "refused");
  });
});

describe("native event bus", () => {
  it("logs a throwing listener and still runs the others", () => {
    const failure = new Error("boom");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const before = collect();
    cleanups.push(
      subscribeNativeEvents(() => {
        throw failure;
      }),
    );
    const after = collect();

    emitNativeEvent({ type: "window-blur" });

    expect(before).toEqual([{ type: "window-blur" }]);
    expect(after).toEqual([{ type: "window-blur" }]);
    expect(logged).toHaveBeenCalledWith("[native] listener error", failure);
  });

  it("stops calling a listener once it unsubscribes", () => {
    const seen: NativeEvent[] = [];
    const unsubscribe = subscribeNativeEvents((event) => seen.push(event));
    emitNativeEvent({ type: "window-focus" });
    unsubscribe();
    emitNativeEvent({ type: "window-blur" });
    expect(seen).toEqual([{ type: "window-focus" }]);
  });
});
