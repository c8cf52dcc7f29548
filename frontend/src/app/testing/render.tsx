// A small act()-wrapped renderer for the page's component tests.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  readonly container: HTMLElement;
  text(): string;
  byTestId(id: string): HTMLElement | null;
  button(label: string): HTMLButtonElement | null;
  rerender(node: ReactNode): Promise<void>;
  unmount(): Promise<void>;
}

const mounted = new Set<Rendered>();

export async function render(node: ReactNode): Promise<Rendered> {
  const container = document.createElement("div");
  document.body.append(container);
  let root: Root | null = null;
  await act(async () => {
    root = createRoot(container);
    root.render(node);
  });
  const rendered: Rendered = {
    container,
    text: () => container.textContent ?? "",
    byTestId: (id) => container.querySelector<HTMLElement>(`[data-testid="${id}"]`),
    button: (label) =>
      Array.from(container.querySelectorAll("button")).find((b) => b.textContent === label) ?? null,
    rerender: async (next) => {
      await act(async () => root?.render(next));
    },
    unmount: async () => {
      if (mounted.delete(rendered)) {
        await act(async () => root?.unmount());
        container.remove();
      }
    },
  };
  mounted.add(rendered);
  return rendered;
}

export async function unmountAll(): Promise<void> {
  for (const rendered of Array.from(mounted)) {
    await rendered.unmount();
  }
}

/** Lets pending promise callbacks and the renders they cause run. */
export async function settle(): Promise<void> {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

/** Settles repeatedly until `done` holds or the time is up; the caller then asserts. */
export async function settleUntil(done: () => boolean, timeoutMs = 5_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!done() && Date.now() < deadline) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
  }
}

export async function click(element: HTMLElement | null): Promise<void> {
  if (element === null) {
    throw new Error("nothing to click");
  }
  await act(async () => element.click());
}

/** A promise with its settling functions, for holding a call open while a test looks. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
