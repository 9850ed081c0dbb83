// Status reading, the periodic poll and the wait for a restarting agent.

import * as api from "./api";
import * as bridge from "./bridge";
import { errorText } from "./format";
import {
  AGENT_RETURN_ATTEMPTS,
  AGENT_RETURN_SPACING_MS,
  VIEW_REFRESH_INTERVAL_MS,
  type Ctx,
} from "./state";
import { loadJobs } from "./views/jobs";
import { loadLogs } from "./views/logs";
import { loadPrinters } from "./views/printers";
import { loadConfig } from "./views/settings";

export async function readStatus(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  try {
    s.status = await api.readStatus();
    s.error = null;
    if (s.restartPending) {
      s.restartPending = false;
      s.configMessage = "Agent restarted.";
      if (s.view === "settings") void loadConfig(ctx);
    }
  } catch (error) {
    s.status = null;
    s.error = errorText(error);
  }
  s.loading = false;
  // A render patches the page, so a field the user types in keeps its text and caret.
  ctx.render();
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

/** Reads the status until the agent answers again, at most 12 times, one second apart. */
export async function waitForAgent(ctx: Ctx, attempt = 1): Promise<void> {
  await readStatus(ctx);
  if (ctx.s.error && attempt < AGENT_RETURN_ATTEMPTS) {
    ctx.later(() => void waitForAgent(ctx, attempt + 1), AGENT_RETURN_SPACING_MS);
  }
}

/** Opens a link in the default browser; a refusal shows in the agent panel. */
export function openExternal(ctx: Ctx, url: string): void {
  bridge.openUrl(url).catch((error: unknown) => {
    ctx.s.error = errorText(error);
    ctx.render();
  });
}
