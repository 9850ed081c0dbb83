import { afterEach, describe, expect, it } from "vitest";
import { makeCtx } from "./helpers";

// happy-dom has no layout: give every element a 1000 px tall log in a 200 px window.
const saved = ["scrollHeight", "clientHeight"].map((k) => [k, Object.getOwnPropertyDescriptor(HTMLElement.prototype, k)] as const);
afterEach(() => {
  for (const [k, d] of saved) {
    if (d) Object.defineProperty(HTMLElement.prototype, k, d);
    else Reflect.deleteProperty(HTMLElement.prototype, k);
  }
});

describe("log scroll across renders", () => {
  it.each([
    ["opens at the end", null, 800],
    ["following within 48 px stays at the end", 760, 800],
    ["scrolled up more than 48 px stays put", 300, 300],
  ])("%s", (_name, userTop, after) => {
    Object.defineProperty(HTMLElement.prototype, "scrollHeight", { configurable: true, get: () => 1000 });
    Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 200 });
    const ctx = makeCtx();
    ctx.s.view = "logs";
    ctx.s.logs = { data: "lines" };
    if (userTop !== null) {
      ctx.render();
      ctx.root.querySelector<HTMLElement>("[data-log-output]")!.scrollTop = userTop;
    }
    ctx.render();
    expect(ctx.root.querySelector<HTMLElement>("[data-log-output]")!.scrollTop).toBe(after);
  });
});
