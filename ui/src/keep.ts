// The page's state across a release of its view: the shell destroys a view that stayed hidden a
// while, and the next one must look the same. The page reports its state on every hide and on
// every change of its busy state (the shell releases only an idle page), and the next page
// takes it back before its first render. The shell keeps it in memory only.

import { changesPending, watchChanges } from "./api";
import * as bridge from "./bridge";
import { zoomPage } from "./events";
import { VIEWS, type Ctx, type View } from "./state";
import type { AgentConfig } from "./types";

export interface KeptState {
  view: View;
  selectedJobIds: string[];
  scrollX: number;
  scrollY: number;
  zoom: number;
  /** The settings as typed, when they differ from what the agent last gave. */
  config: AgentConfig | null;
}

/** Whether a release now would lose work: a change on its way to the agent, an update being
 * downloaded or installed, or the wait for a restarting agent. */
export function pageBusy(ctx: Ctx): boolean {
  const { s } = ctx;
  return changesPending() > 0 || s.updateInstalling || s.restartPending || s.restarting || s.configSaving || s.jobsDeleting || s.maintenanceRunning;
}

export function snapshot(ctx: Ctx, win: Window = window): KeptState {
  const { s, v } = ctx;
  return {
    view: s.view,
    selectedJobIds: [...s.selectedJobIds],
    scrollX: win.scrollX,
    scrollY: win.scrollY,
    zoom: v.zoom,
    config: v.configEdited ? s.config : null,
  };
}

function report(ctx: Ctx, win: Window): void {
  bridge.reportState(snapshot(ctx, win), pageBusy(ctx)).catch(() => undefined);
}

/** Reports on every hide and on every change of the busy state. */
export function bindKeeping(ctx: Ctx, win: Window = window): void {
  let busy = pageBusy(ctx);
  const check = () => {
    const now = pageBusy(ctx);
    if (now === busy) return;
    busy = now;
    report(ctx, win);
  };
  const render = ctx.render;
  ctx.render = () => {
    render();
    check();
  };
  watchChanges(check);
  win.document.addEventListener("visibilitychange", () => {
    if (win.document.hidden) report(ctx, win);
  });
  // Hidden again before it had started: the hide came before the listener.
  if (win.document.hidden) report(ctx, win);
}

const isView = (value: unknown): value is View => typeof value === "string" && (VIEWS as readonly string[]).includes(value);
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** Takes the kept state into the page before its first render; anything that does not fit is
 * left as a fresh page has it. Returns the scroll position to apply once drawn. */
export async function restoreKept(ctx: Ctx): Promise<{ x: number; y: number } | null> {
  const kept = (await bridge.takeState().catch(() => null)) as Partial<KeptState> | null;
  if (!kept || typeof kept !== "object") return null;
  const { s, v } = ctx;
  if (isView(kept.view)) s.view = kept.view;
  if (Array.isArray(kept.selectedJobIds)) s.selectedJobIds = new Set(kept.selectedJobIds.filter((id): id is string => typeof id === "string"));
  if (kept.config && typeof kept.config === "object") {
    s.config = kept.config;
    v.configEdited = true;
  }
  if (isNumber(kept.zoom) && kept.zoom !== 1) zoomPage(ctx, kept.zoom - v.zoom);
  return isNumber(kept.scrollX) && isNumber(kept.scrollY) ? { x: kept.scrollX, y: kept.scrollY } : null;
}
