// The end of the agent's log file, following new lines unless the user scrolled away.

import * as api from "../api";
import * as bridge from "../bridge";
import { errorText, escapeHtml } from "../format";
import { actionError, button, errorLine, hint, panelTitle, simplePanel } from "../markup";
import { COPY_FEEDBACK_MS, desktopAction, LOG_FOLLOW_THRESHOLD_PX, type Ctx, type State } from "../state";

export function logsView(s: State): string {
  if (s.logsLoading && !s.logs) return simplePanel("muted-panel", "Loading logs", "Reading latest local log file.");
  const data = s.logs?.data;
  const actions = [
    button(s.logCopied ? "Copied" : "Copy log", 'data-action="copy-logs"', "secondary compact", !data),
    button("Open logs folder", 'data-action="open-logs-folder"', "secondary compact"),
    button(s.supportReportSaving ? "Saving report" : "Save support report", 'data-action="save-support-report"', "secondary compact", s.supportReportSaving),
    button(s.logsLoading ? "Loading" : "Refresh", 'data-action="load-logs"', "secondary compact", s.logsLoading),
  ].join("");
  return `<section class="panel logs-panel">${panelTitle("Local logs", `<div class="panel-actions">${actions}</div>`)}${s.logs?.file ? hint(s.logs.file) : ""}${s.logsError ? errorLine(s.logsError) : ""}${actionError(s, "logs-folder")}${supportReportLine(s)}<pre class="log-output" data-log-output tabindex="0" role="region" aria-label="Log output">${escapeHtml(data || "No logs loaded.")}</pre></section>`;
}

/** Where the report went, announced to assistive technology as it appears; or why it failed. */
function supportReportLine(s: State): string {
  const saved = s.supportReportPath && !s.actionErrors["support-report"];
  const line = saved ? `<p class="hint">Support report saved: ${escapeHtml(s.supportReportPath)}</p>` : actionError(s, "support-report");
  return `<div class="support-report" role="status" data-support-report>${line}</div>`;
}

export interface LogScroll {
  top: number;
  follow: boolean;
}

export function followsEnd(scrollHeight: number, clientHeight: number, scrollTop: number): boolean {
  return scrollHeight - clientHeight - scrollTop <= LOG_FOLLOW_THRESHOLD_PX;
}

const output = (root: HTMLElement) => root.querySelector<HTMLElement>("[data-log-output]");

export function noteLogScroll(root: HTMLElement): LogScroll | null {
  const out = output(root);
  return out ? { top: out.scrollTop, follow: followsEnd(out.scrollHeight, out.clientHeight, out.scrollTop) } : null;
}

export function restoreLogScroll(root: HTMLElement, noted: LogScroll | null): void {
  const out = output(root);
  if (!out) return;
  const max = Math.max(0, out.scrollHeight - out.clientHeight);
  out.scrollTop = !noted || noted.follow ? max : Math.min(max, Math.max(0, noted.top));
}

export async function loadLogs(ctx: Ctx, quiet = false): Promise<void> {
  const { s } = ctx;
  if (s.logsLoading) return;
  s.logsLoading = true;
  s.logsError = null;
  if (!quiet) ctx.render();
  try {
    s.logs = await api.readLogs();
  } catch (error) {
    s.logsError = errorText(error);
  } finally {
    s.logsLoading = false;
    ctx.render();
  }
}

export async function copyLogs(ctx: Ctx): Promise<void> {
  const data = ctx.s.logs?.data;
  if (!data) return;
  try {
    await ctx.copy(String(data));
  } catch {
    return;
  }
  ctx.s.logCopied = true;
  ctx.render();
  ctx.later(() => {
    ctx.s.logCopied = false;
    ctx.render();
  }, COPY_FEEDBACK_MS);
}

export function openLogsFolder(ctx: Ctx): void {
  void desktopAction(ctx, "logs-folder", bridge.openLogsFolder());
}

export async function saveSupportReport(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  if (s.supportReportSaving) return;
  s.supportReportSaving = true;
  ctx.render();
  let path: string | null = null;
  await desktopAction(
    ctx,
    "support-report",
    bridge.saveSupportReport().then((saved) => {
      path = String(saved);
    }),
  );
  s.supportReportPath = path ?? s.supportReportPath;
  s.supportReportSaving = false;
  ctx.render();
}
