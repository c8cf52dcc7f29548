import { expect, it, vi } from "vitest";
import { createNavigateHolder } from "./navigation";

it("holds a target that arrives before the router and hands it over on attach", () => {
  const holder = createNavigateHolder();
  holder.navigate("/chat/a");
  holder.navigate("/chat/b");
  const navigate = vi.fn();
  const detach = holder.attach(navigate);
  expect(navigate.mock.calls).toEqual([["/chat/b"]]);

  holder.navigate("/agents/c");
  expect(navigate.mock.calls.at(-1)).toEqual(["/agents/c"]);

  detach();
  holder.navigate("/agents/d");
  expect(navigate).toHaveBeenCalledTimes(2);
  const next = vi.fn();
  holder.attach(next);
  expect(next.mock.calls).toEqual([["/agents/d"]]);
});
