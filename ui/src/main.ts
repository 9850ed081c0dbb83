// The one wiring point: context, listeners, kept state, first render, start-up reads and timers.

import "./style.css";
import { recordPolicyViolations } from "./violations";
import { browserEnv, createCtx, initUpdates } from "./app";
import { bindEvents, bindWindow, loadView } from "./events";
import { bindKeeping, restoreKept } from "./keep";
import { pollTick } from "./poll";
import { STATUS_POLL_INTERVAL_MS, UPDATE_CHECK_INTERVAL_MS } from "./state";
import { checkForUpdate } from "./update";

recordPolicyViolations(window);

const root = document.querySelector<HTMLElement>("#app");
if (!root) throw new Error("Missing app root");

const ctx = createCtx(root, browserEnv());
bindEvents(ctx);

async function start(): Promise<void> {
  // A page made after the shell released the last one takes its state back before it draws.
  const scroll = await restoreKept(ctx);
  ctx.render();
  void initUpdates(ctx);
  void pollTick(ctx, true);
  setInterval(() => void pollTick(ctx), STATUS_POLL_INTERVAL_MS);
  setInterval(() => void checkForUpdate(ctx, false), UPDATE_CHECK_INTERVAL_MS);
  bindWindow(ctx);
  bindKeeping(ctx);
  await loadView(ctx);
  if (scroll) window.scrollTo(scroll.x, scroll.y);
}

void start();
