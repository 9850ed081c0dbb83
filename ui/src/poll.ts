// Status reading, the periodic poll and the wait for a restarting agent.

import * as api from "./api";
import * as bridge from "./bridge";
import { errorText } from "./format";
import {
  AGENT_RETURN_ATTEMPTS,
  AGENT_RETURN_SPACING_MS,
  VIEW_REFRESH_INTERVAL_MS,
  desktopAction,
  type Ctx,
} from "./state";
import { loadJobs } from "./views/jobs";
import { loadLogs } from "./views/logs";
import { loadPrinters } from "./views/printers";
import { loadConfig } from "./views/settings";
import { AGENT_GONE } from "./views/status";

/** What a status read may change. */
const statusFields = (s: Ctx["s"]) => [s.status, s.error, s.agentDown, s.restartMessage, s.restartPending, s.configMessage, s.loading];

export async function readStatus(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  const before = statusFields(s);
  try {
    s.status = await api.readStatus();
    s.error = null;
    s.agentDown = false;
    s.restartMessage = null;
    if (s.restartPending) {
      s.restartPending = false;
      s.configMessage = "Agent restarted.";
      if (s.view === "settings") void loadConfig(ctx);
    }
  } catch (error) {
    s.status = null;
    s.error = errorText(error);
    s.agentDown = error instanceof api.AgentUnreachable;
  }
  s.loading = false;
  // The same answer again leaves the state as it was: the page it would draw is the one shown.
  // Otherwise a render patches the page, so a field the user types in keeps its text and caret.
  const after = statusFields(s);
  if (after.some((value, i) => value !== before[i])) ctx.render();
}

/** Polls only while someone can see the page; one poll at a time. */
export async function pollTick(ctx: Ctx, forced = false): Promise<void> {
  const { s, v } = ctx;
  if (!ctx.canPoll() || s.preview || v.pollInFlight) return;
  v.pollInFlight = true;
  try {
    await readStatus(ctx);
    if (!forced && ctx.now() - v.lastViewRefreshAt < VIEW_REFRESH_INTERVAL_MS) return;
    const quiet = { quiet: true };
    if (s.view === "jobs") await loadJobs(ctx, quiet);
    else if (s.view === "printers") await loadPrinters(ctx, quiet);
    else if (s.view === "logs") await loadLogs(ctx, true);
    v.lastViewRefreshAt = ctx.now();
  } finally {
    v.pollInFlight = false;
  }
}

/** Reads the status until the agent answers again, at most 12 times, one second apart; then
 * the busy panel ends and says so. */
export async function waitForAgent(ctx: Ctx, attempt = 1): Promise<void> {
  const { s } = ctx;
  if (!s.restartPending) return;
  await readStatus(ctx);
  if (!s.error || !s.restartPending) return;
  if (attempt < AGENT_RETURN_ATTEMPTS) {
    ctx.later(() => void waitForAgent(ctx, attempt + 1), AGENT_RETURN_SPACING_MS);
    return;
  }
  s.restartPending = false;
  s.restartMessage = AGENT_GONE;
  ctx.render();
}

/** Opens a link in the default browser; a refusal shows beside the link until one opens. */
export function openExternal(ctx: Ctx, url: string): void {
  void desktopAction(ctx, "link", bridge.openUrl(url));
}

/** The controls' Refresh: reads the status and shows that it is reading. */
export async function refreshStatus(ctx: Ctx): Promise<void> {
  if (ctx.s.refreshing) return;
  ctx.s.refreshing = true;
  ctx.render();
  try {
    await readStatus(ctx);
  } finally {
    ctx.s.refreshing = false;
    ctx.render();
  }
}
