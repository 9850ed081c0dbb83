// The first view: pairing, controls, local storage and maintenance.

import * as api from "../api";
import * as bridge from "../bridge";
import { errorText, escapeHtml, formatBytes, formatDate, formatExpiry } from "../format";
import { actionError, button, formMessage, hint, panelTitle, pill, simplePanel } from "../markup";
import { waitForAgent } from "../agent";
import { openExternal } from "../desktop";
import { AGENT_RETURN_DELAY_MS, COPY_FEEDBACK_MS, desktopAction, focusOn, type Ctx, type State } from "../state";
import { updatesPanel } from "../update";

export const CLEAN_QUESTION = "Clean expired local files now? Recent and active print jobs will be kept.";
export const AGENT_DOWN = "The local agent is not running.";
export { AGENT_GONE } from "../state";

function agentPanel(s: State): string {
  // The engine's own text stays below, for support.
  if (s.error && s.agentDown) {
    return `<section class="panel error" role="alert"><h2>${AGENT_DOWN}</h2><p>${escapeHtml(s.error)}</p></section>`;
  }
  if (s.error && s.agentHeld) {
    return `<section class="panel error" role="alert"><h2>${escapeHtml(api.OTHER_USER_TEXT)}</h2></section>`;
  }
  if (s.error) return simplePanel("error", "Agent unavailable", s.error);
  if (!s.status) return simplePanel("muted-panel", "Loading", "Reading local agent status.");
  const onboarding = s.status.onboarding;
  if (!onboarding?.pairUrl) {
    return simplePanel("muted-panel", "No pairing request", "The agent is not exposing an onboarding link right now.");
  }
  return `<section class="panel">${panelTitle("Pair this device", pill(onboarding.status))}<div class="pair-code">${escapeHtml(onboarding.pairCode || "No code")}</div>${hint(`Expires ${formatExpiry(onboarding.expiresAt)}`)}${actionError(s, "link")}<div class="actions">${button("Open onboarding", 'data-action="open-pairing"')}${button(s.copied ? "Copied" : "Copy link", 'data-action="copy-pairing"', "secondary")}</div></section>`;
}

function controlsPanel(s: State): string {
  const restarting = s.restarting || s.restartPending;
  return `<section class="panel"><h2>Controls</h2>${formMessage(s.restartMessage, true)}<div class="actions">${button(s.refreshing ? "Refreshing" : "Refresh", 'data-action="refresh"', "secondary", s.refreshing || s.loading)}${button(restarting ? "Restarting" : "Restart agent", 'data-action="restart"', "secondary", restarting)}</div></section>`;
}

export function storageEntries(s: State): [string, unknown][] {
  const storage = s.status?.maintenance?.storage;
  return storage && typeof storage === "object" ? Object.entries(storage) : [];
}

export function cleanupHint(s: State): string {
  const m = s.status?.maintenance;
  const last = formatDate(m?.lastRun?.finishedAt) || "Never";
  const jobDays = Number(m?.policy?.jobDays) || 30;
  const logDays = Number(m?.policy?.logDays) || 14;
  return `Last cleanup: ${last}. Jobs are retained for ${jobDays} days; logs for ${logDays} days.`;
}

function storagePanel(s: State): string {
  const entries = storageEntries(s);
  const total = entries.reduce((sum, [, size]) => sum + (Number(size) || 0), 0);
  const items = entries
    .map(([kind, size]) => {
      const k = escapeHtml(kind);
      return `<div class="storage-item"><span class="storage-kind" title="${k}">${k}</span><span class="storage-size">${escapeHtml(formatBytes(size))}</span><button type="button" class="secondary compact storage-open" data-action="open-storage-folder" data-storage-kind="${k}" title="Open ${k} folder" aria-label="Open ${k} folder">Open</button></div>`;
    })
    .join("");
  const running = s.maintenanceRunning;
  // "Clean now" asks in the page: the engine's own dialog is titled with the page's address.
  const actions = s.cleanConfirming
    ? `<p class="clean-question">${CLEAN_QUESTION}</p><div class="actions">${button("Cancel", 'data-action="maintenance-clean-cancel"', "secondary")}${button("Clean now", 'data-action="maintenance-clean-confirm"', "danger")}</div>`
    : `<div class="actions">${button("Analyze", 'data-action="maintenance-analyze"', "secondary", running)}${button(running ? "Working" : "Clean now", 'data-action="maintenance-clean"', "secondary", running)}</div>`;
  return `<section class="panel">${panelTitle("Local storage", pill(formatBytes(total)))}<div class="storage-summary">${items}</div>${hint(cleanupHint(s))}${actionError(s, "storage-folder")}${formMessage(s.maintenanceMessage)}${actions}</section>`;
}

export function statusView(s: State): string {
  return agentPanel(s) + updatesPanel(s) + controlsPanel(s) + storagePanel(s);
}

export function openPairing(ctx: Ctx): void {
  const url = ctx.s.status?.onboarding?.pairUrl;
  if (url) openExternal(ctx, url);
}

export async function copyPairing(ctx: Ctx): Promise<void> {
  const url = ctx.s.status?.onboarding?.pairUrl;
  if (!url) return;
  try {
    await ctx.copy(url);
  } catch {
    return; // a refused clipboard changes nothing on the page
  }
  ctx.s.copied = true;
  ctx.render();
  ctx.later(() => {
    ctx.s.copied = false;
    ctx.render();
  }, COPY_FEEDBACK_MS);
}

/** Asks the agent to restart; an agent that cannot be reached is started by the shell instead,
 * since nothing listens for the request. The busy panel stays until the agent answers or the
 * wait gives up. */
export async function restartAgent(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  if (s.restarting || s.restartPending) return;
  s.restarting = true;
  s.restartPending = true;
  s.restartMessage = null;
  ctx.render();
  try {
    await (s.error && s.agentDown ? bridge.startAgent() : api.requestRestart());
    ctx.later(() => void waitForAgent(ctx), AGENT_RETURN_DELAY_MS);
  } catch (error) {
    s.restartPending = false;
    s.restartMessage = errorText(error);
  } finally {
    s.restarting = false;
    ctx.render();
  }
}

export function maintenanceMessage(dryRun: boolean, result: { removed?: unknown; reclaimedBytes?: unknown; errors?: unknown }): string {
  const removed = Number(result.removed) || 0;
  const size = formatBytes(result.reclaimedBytes);
  if (dryRun) return `${removed} items can be removed, recovering approximately ${size}.`;
  const errors = Array.isArray(result.errors) && result.errors.length ? ` (${result.errors.length} errors)` : "";
  return `Removed ${removed} items and recovered ${size}${errors}.`;
}

/** "Clean now" first asks; Cancel or the answer hand the focus back to "Clean now". */
export function askClean(ctx: Ctx, asking: boolean): void {
  if (ctx.s.maintenanceRunning) return;
  ctx.s.cleanConfirming = asking;
  ctx.render();
  focusOn(ctx, asking ? '[data-action="maintenance-clean-confirm"]' : '[data-action="maintenance-clean"]');
}

export async function runMaintenance(ctx: Ctx, dryRun: boolean): Promise<void> {
  const { s } = ctx;
  if (s.maintenanceRunning) return;
  const confirmed = s.cleanConfirming;
  s.cleanConfirming = false;
  s.maintenanceRunning = true;
  s.maintenanceMessage = null;
  ctx.render();
  if (confirmed) focusOn(ctx, '[data-action="maintenance-clean"]');
  try {
    s.maintenanceMessage = maintenanceMessage(dryRun, await api.runMaintenance(dryRun));
    // The storage figures changed; show the current ones.
    s.status = await api.readStatus();
  } catch (error) {
    s.maintenanceMessage = errorText(error);
  } finally {
    s.maintenanceRunning = false;
    ctx.render();
  }
}

export function openStorageFolder(ctx: Ctx, kind: string): void {
  void desktopAction(ctx, "storage-folder", bridge.openStorageFolder(kind));
}
