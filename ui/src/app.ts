// Builds the page context and runs the start-up order.

import * as bridge from "./bridge";
import { errorText } from "./format";
import { render } from "./render";
import { initialState, initialVars, PRESS_HOLD_MS, type Ctx, type Env } from "./state";
import { checkForUpdate } from "./update";

export function browserEnv(win: Window = window): Env {
  return {
    canPoll: () => !win.document.hidden && win.document.hasFocus(),
    now: () => Date.now(),
    later: (fn, ms) => void win.setTimeout(fn, ms),
    confirm: (question) => win.confirm(question),
    copy: (text) => win.navigator.clipboard.writeText(text),
    windows: /windows/i.test(win.navigator.userAgent),
  };
}

export function createCtx(root: HTMLElement, env: Env): Ctx {
  const ctx: Ctx = {
    ...env,
    s: initialState(),
    v: initialVars(),
    root,
    render: () => {
      ctx.v.renderHeld = rendersHeld(ctx);
      if (!ctx.v.renderHeld) render(ctx);
    },
  };
  return ctx;
}

/** A render replaces every element, the pressed one too, and the browser then sends the click to
 * the root, where no action is found: a poll answer arriving between press and click would
 * swallow the click. So a press holds renders back until it ends, for at most a second. */
export function rendersHeld(ctx: Ctx): boolean {
  const at = ctx.v.pressedAt;
  return at !== null && ctx.now() - at < PRESS_HOLD_MS;
}

export function press(ctx: Ctx): void {
  ctx.v.pressedAt = ctx.now();
}

/** Ends a press; a render held back by it runs next, unless the click's action rendered. */
export function release(ctx: Ctx): void {
  ctx.v.pressedAt = null;
  if (ctx.v.renderHeld) ctx.later(() => ctx.v.renderHeld && ctx.render(), 0);
}

/** Learns the application version and update mode, then checks silently for an update. */
export async function initUpdates(ctx: Ctx): Promise<void> {
  try {
    const [version, mode] = await Promise.all([bridge.appVersion(), bridge.updateMode()]);
    ctx.s.appVersion = String(version);
    ctx.s.updateMode = String(mode);
  } catch (error) {
    ctx.s.updateMessage = `Update initialization failed: ${errorText(error)}`;
    ctx.render();
    return;
  }
  ctx.render();
  await checkForUpdate(ctx, false);
}
