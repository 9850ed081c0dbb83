// Builds the page context and runs the start-up order.

import * as bridge from "./bridge";
import { errorText } from "./format";
import { render } from "./render";
import { initialState, initialVars, type Ctx, type Env } from "./state";
import { checkForUpdate } from "./update";
import { loadConfig } from "./views/settings";

export function browserEnv(win: Window = window): Env {
  return {
    canPoll: () => !win.document.hidden && win.document.hasFocus(),
    now: () => Date.now(),
    later: (fn, ms) => void win.setTimeout(fn, ms),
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
    render: () => render(ctx),
    agentReturned: () => {
      if (ctx.s.view === "settings") void loadConfig(ctx);
    },
  };
  return ctx;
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
