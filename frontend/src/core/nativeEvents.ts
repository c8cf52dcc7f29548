// The page's native event bus: what the desktop shell and the page's own window report (tray menu
// clicks, the global hot key, waking from sleep, focus changes), in one typed stream that page
// components subscribe to without knowing about the shell.
import { isDesktopShell, listen, type UnlistenFn } from "./ipc";

export type NativeEvent =
  | { readonly type: "tray-click"; readonly target: unknown }
  | { readonly type: "hotkey-toggle-chat" }
  | { readonly type: "power-resume" }
  | { readonly type: "window-focus" }
  | { readonly type: "window-blur" };

export type NativeEventListener = (event: NativeEvent) => void;

const listeners = new Set<NativeEventListener>();

/** Adds a bus listener; returns the function that removes it. */
export function subscribeNativeEvents(listener: NativeEventListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Hands an event to every bus listener; one that throws does not keep it from the others. */
export function emitNativeEvent(event: NativeEvent): void {
  for (const listener of Array.from(listeners)) {
    try {
      listener(event);
    } catch (error) {
      console.error("[native] listener error", error);
    }
  }
}

// Set while this page's listeners are installed (or being installed).
let active: Promise<void> | null = null;

/**
 * Connects the bus to the shell's events and the window's focus changes. Runs once per page and
 * only inside the shell; resolves once the listeners are in place. They are removed again when
 * the page goes away.
 */
export function initNativeEvents(): Promise<void> {
  if (!isDesktopShell()) {
    return Promise.resolve();
  }
  active ??= install();
  return active;
}

async function install(): Promise<void> {
  const onFocus = () => emitNativeEvent({ type: "window-focus" });
  const onBlur = () => emitNativeEvent({ type: "window-blur" });
  window.addEventListener("focus", onFocus);
  window.addEventListener("blur", onBlur);

  const unlisteners: UnlistenFn[] = [];
  let torndown = false;
  const teardown = () => {
    if (torndown) {
      return;
    }
    torndown = true;
    window.removeEventListener("focus", onFocus);
    window.removeEventListener("blur", onBlur);
    window.removeEventListener("pagehide", teardown);
    window.removeEventListener("unload", teardown);
    for (const unlisten of unlisteners.splice(0)) {
      void unlisten().catch(() => {});
    }
    active = null;
  };
  window.addEventListener("pagehide", teardown);
  window.addEventListener("unload", teardown);

  const shellEvents: [string, (payload: unknown) => NativeEvent][] = [
    ["tray-click", (payload) => ({ type: "tray-click", target: payload })],
    ["hotkey-toggle-chat", () => ({ type: "hotkey-toggle-chat" })],
    ["power-resume", () => ({ type: "power-resume" })],
  ];
  await Promise.all(
    shellEvents.map(async ([name, toNativeEvent]) => {
      try {
        const unlisten = await listen(name, (message) => {
          const event = toNativeEvent(message.payload);
          emitNativeEvent(event);
          if (event.type === "power-resume") {
            window.dispatchEvent(new Event("vonu:power-resume"));
          }
        });
        if (torndown) {
          void unlisten().catch(() => {});
        } else {
          unlisteners.push(unlisten);
        }
      } catch (error) {
        console.error(`[native] could not listen to "${name}"`, error);
      }
    }),
  );
}
