// The periodic poll and the controls' Refresh.

import { readStatus } from "./agent";
import { VIEW_REFRESH_INTERVAL_MS, type Ctx } from "./state";
import { loadJobs } from "./views/jobs";
import { loadLogs } from "./views/logs";
import { loadPrinters } from "./views/printers";

export { readStatus, waitForAgent } from "./agent";
export { openExternal } from "./desktop";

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
