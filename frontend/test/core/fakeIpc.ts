// A stand-in for the bridge the shell injects: records every call, answers the event group's
// commands like the shell does, and lets a test answer any other command or push events.
import type { InvokeArgs, InvokeOptions, VonuIpc } from "../../src/core/ipc";

export interface RecordedCall {
  readonly cmd: string;
  readonly args: unknown;
  readonly options?: InvokeOptions;
}

type Answer = (args: any) => unknown;

interface PageListener {
  readonly event: string;
  readonly handler: number;
  readonly eventId: number;
}

export class FakeIpc implements VonuIpc {
  readonly calls: RecordedCall[] = [];
  readonly answers = new Map<string, Answer>();
  readonly callbacks = new Map<number, (message: unknown) => void>();
  readonly listeners: PageListener[] = [];
  /** Events whose listen call the shell refuses, each with this text. */
  readonly refusedEvents = new Map<string, string>();
  private nextCallback = 1;
  private nextEventId = 100;

  invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown> {
    this.calls.push(options === undefined ? { cmd, args } : { cmd, args, options });
    const answer = this.answers.get(cmd);
    if (answer !== undefined) {
      return Promise.resolve().then(() => answer(args));
    }
    if (cmd === "plugin:event|listen") {
      const { event, handler } = args as { event: string; handler: number };
      const refusal = this.refusedEvents.get(event);
      if (refusal !== undefined) {
        return Promise.reject(refusal);
      }
      const eventId = this.nextEventId++;
      this.listeners.push({ event, handler, eventId });
      return Promise.resolve(eventId);
    }
    if (cmd === "plugin:event|unlisten") {
      const { eventId } = args as { eventId: number };
      const index = this.listeners.findIndex((listener) => listener.eventId === eventId);
      if (index >= 0) {
        this.listeners.splice(index, 1);
      }
    }
    return Promise.resolve(null);
  }

  registerCallback(fn: (message: unknown) => void): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, fn);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  dispatch(ids: readonly number[], message: unknown): void {
    for (const id of ids) {
      this.callbacks.get(id)?.(message);
    }
  }

  /** Sends an event the way the shell does: one message per listener of that event. */
  emitEvent(event: string, payload: unknown): void {
    for (const listener of this.listeners.filter((entry) => entry.event === event)) {
      this.dispatch([listener.handler], { event, id: listener.eventId, payload });
    }
  }

  commands(): string[] {
    return this.calls.map((call) => call.cmd);
  }
}

export function installFakeIpc(): FakeIpc {
  const ipc = new FakeIpc();
  Object.defineProperty(globalThis, "__VONU_IPC__", { value: ipc, configurable: true, writable: false });
  return ipc;
}

export function removeFakeIpc(): void {
  delete (globalThis as { __VONU_IPC__?: unknown }).__VONU_IPC__;
}
