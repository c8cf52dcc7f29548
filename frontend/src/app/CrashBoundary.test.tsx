import { afterEach, expect, it, vi } from "vitest";
import { CrashBoundary } from "./CrashBoundary";
import { render, unmountAll } from "./testing/render";

afterEach(unmountAll);

function Broken(): never {
  throw new Error("render failed");
}

it("shows a visible notice instead of a blank page when a view throws", async () => {
  const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
  const view = await render(
    <CrashBoundary>
      <Broken />
    </CrashBoundary>,
  );
  expect(view.container.querySelector('[role="alert"]')?.textContent).toContain("Something went wrong");
  expect(view.button("Reload")).not.toBeNull();
  quiet.mockRestore();
});
