import { afterEach, describe, expect, it, vi } from "vitest";
import { bindEvents, switchView } from "../src/events";
import { fakeAgent, fakeBridge, makeCtx, settle, type TestCtx } from "./helpers";

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__NORVANTA__;
});

const LOGS = { "GET /logs/recent?lines=180": { body: { file: "/data/logs/agent.log", data: "a" } } };
const SAVE = '[data-action="save-support-report"]';

function press(ctx: TestCtx, selector: string): HTMLElement {
  const el = ctx.root.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`nothing matches ${selector}`);
  el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  return el;
}

const line = (ctx: TestCtx) => ctx.root.querySelector("[data-support-report]")!;

describe("support report", () => {
  it("sits next to Open logs folder as a real button, shows busy, then the saved path", async () => {
    let finish: (path: string) => void = () => {};
    const shell = fakeBridge({ save_support_report: () => new Promise((done) => (finish = done)) });
    fakeAgent(LOGS);
    const ctx = makeCtx();
    bindEvents(ctx);
    switchView(ctx, "logs");
    await settle();
    const labels = [...ctx.root.querySelectorAll(".panel-actions button")].map((b) => b.textContent);
    expect(labels.slice(1, 3)).toEqual(["Open logs folder", "Save support report"]);
    // A <button> is reached with Tab and pressed with Enter or Space; the status line is a live
    // region, so the outcome is announced.
    expect(ctx.root.querySelector(SAVE)!.tagName).toBe("BUTTON");
    expect(line(ctx).getAttribute("role")).toBe("status");

    press(ctx, SAVE);
    await settle();
    expect(shell.names()).toEqual(["save_support_report"]);
    expect(ctx.root.querySelector(SAVE)!.textContent).toBe("Saving report");
    expect(ctx.root.querySelector(SAVE)!.getAttribute("aria-disabled")).toBe("true");
    // A second press while it runs asks for nothing more.
    press(ctx, SAVE);
    await settle();
    expect(shell.names()).toEqual(["save_support_report"]);

    finish("/home/u/Downloads/norvanta-support-20261217-101500.zip");
    await settle();
    expect(line(ctx).textContent).toBe("Support report saved: /home/u/Downloads/norvanta-support-20261217-101500.zip");
    expect(ctx.root.querySelector(SAVE)!.textContent).toBe("Save support report");
    expect(ctx.root.querySelector(SAVE)!.hasAttribute("aria-disabled")).toBe(false);
  });

  it("shows the shell's error text, and a later success replaces it", async () => {
    let answer: unknown = new Error("Could not write /x/norvanta-support.zip: Permission denied");
    fakeBridge({ save_support_report: () => answer });
    fakeAgent(LOGS);
    const ctx = makeCtx();
    bindEvents(ctx);
    switchView(ctx, "logs");
    await settle();
    press(ctx, SAVE);
    await settle();
    expect(line(ctx).querySelector(".error-text")!.textContent).toBe("Could not write /x/norvanta-support.zip: Permission denied");
    answer = "/d/<r>.zip";
    press(ctx, SAVE);
    await settle();
    expect(line(ctx).querySelector(".error-text")).toBeNull();
    // The path is text, never markup.
    expect(line(ctx).textContent).toBe("Support report saved: /d/<r>.zip");
    expect(line(ctx).querySelector("r")).toBeNull();
  });
});
