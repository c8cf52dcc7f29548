// The page's side of the shell bridge. The shell injects `window.__VONU_IPC__` before any of the
// page's scripts run; everything here is a thin typed layer over it, and outside the shell (a plain
// browser, the test runner) there is no bridge and `isDesktopShell()` says so.

/** What the shell calls a page callback with for an event. */
export interface ShellEvent<T = unknown> {
  readonly event: string;
  /** The listener's id, as `listen` resolved it. */
  readonly id: number;
  readonly payload: T;
}

export interface InvokeOptions {
  readonly headers?: Record<string, string>;
}

/** Arguments are a JSON object, or raw bytes for commands that take a body. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

export interface VonuIpc {
  invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  registerCallback(fn: (message: unknown) => void): number;
  unregisterCallback(id: number): void;
  dispatch(ids: readonly number[], message: unknown): void;
}

export type UnlistenFn = () => Promise<void>;

declare global {
  interface Window {
    readonly __VONU_IPC__?: VonuIpc;
  }
}

function bridge(): VonuIpc | undefined {
  return (globalThis as { __VONU_IPC__?: VonuIpc }).__VONU_IPC__ ?? undefined;
}

function requireBridge(): VonuIpc {
  const ipc = bridge();
  if (ipc === undefined) {
    throw new Error("the page is not running inside the desktop shell");
  }
  return ipc;
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

/**
 * Calls a shell command. Resolves with the command's JSON value (or an ArrayBuffer for raw
 * bytes); rejects with the shell's error value as it was sent, usually the error text.
 */
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  let ipc: VonuIpc;
  try {
    ipc = requireBridge();
  } catch (error) {
    return Promise.reject(error);
  }
  return ipc.invoke(cmd, args ?? {}, options) as Promise<T>;
}

/**
 * Listens to a shell event. Resolves, once the shell has registered the listener, with a function
 * that removes it again (safe to call more than once).
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  const ipc = requireBridge();
  // Callback ids start again at 1 on every page load while the shell may still hold a listener of
  // the previous page, so a message is only taken for the event this callback was made for.
  const callbackId = ipc.registerCallback((message) => {
    if (isShellEvent(message) && message.event === event) {
      handler(message as ShellEvent<T>);
    }
  });
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, handler: callbackId });
  } catch (error) {
    ipc.unregisterCallback(callbackId);
    throw error;
  }
  let removed = false;
  return async () => {
    if (removed) {
      return;
    }
    removed = true;
    ipc.unregisterCallback(callbackId);
    await unlisten(event, eventId);
  };
}

/** Removes a listener by the event id that `plugin:event|listen` resolved with. */
export async function unlisten(event: string, eventId: number): Promise<void> {
  await invoke("plugin:event|unlisten", { event, eventId });
}

/** Sends an event to every listening page (and the shell's own listeners). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the pages of one window, by its label. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

function isShellEvent(message: unknown): message is ShellEvent {
  return typeof message === "object" && message !== null && typeof (message as ShellEvent).event === "string";
}
