// Rebuilds the whole page from the state in one assignment.

import { escapeHtml, formatUptime, icon } from "./format";
import { previewDialog } from "./preview";
import type { Ctx, State, View } from "./state";
import { jobsView } from "./views/jobs";
import { logsView, noteLogScroll, restoreLogScroll } from "./views/logs";
import { printersView } from "./views/printers";
import { settingsView } from "./views/settings";
import { statusView } from "./views/status";

export interface Header {
  statusClass: "ok" | "warn" | "offline";
  badge: string;
  title: string;
  tenant: string;
}

export function headerValues(s: State): Header {
  const agent = s.status?.agent;
  const state = agent?.state;
  return {
    statusClass: s.error || !s.status ? "offline" : state === "ACTIVE" ? "ok" : "warn",
    badge: (s.status && state) || "OFFLINE",
    title: agent?.name || "Agent",
    tenant: agent?.tenantName || agent?.tenantId || "Not available",
  };
}

/** Why the agent is held back, when the server or its own life cycle says so. */
export function controlHint(s: State): string {
  const agent = s.status?.agent;
  const control = agent?.control;
  if (!agent || !control) return "";
  if (control.stalled === true) return `Disabled from server.${control.reason ? ` Reason: ${control.reason}.` : ""}`;
  if (agent.lifecycleState && agent.lifecycleState !== agent.state) return `Process state: ${agent.lifecycleState}`;
  return "";
}

export function busyPanel(s: State): string {
  const panel = (h: string, p: string) => `<section class="panel busy"><h2>${h}</h2><p>${p}</p></section>`;
  if (s.configSaving) return panel("Saving settings", "Writing local config.");
  if (s.restartPending || s.restarting) return panel("Restarting agent", "Waiting for the local service to come back online.");
  return "";
}

const TABS: [View, string][] = [
  ["status", "Status"],
  ["printers", "Printers"],
  ["jobs", "Jobs"],
  ["logs", "Logs"],
];

function tabs(current: View): string {
  const active = (v: View) => (v === current ? ' class="active"' : "");
  const named = TABS.map(([v, label]) => `<button type="button"${active(v)} data-view="${v}">${label}</button>`).join("");
  return `<nav class="tabs" aria-label="Agent views">${named}<button type="button"${active("settings")} data-view="settings" title="Settings" aria-label="Settings">${icon("settings")}</button></nav>`;
}

function currentView(s: State, windows: boolean): string {
  switch (s.view) {
    case "printers":
      return printersView(s, windows);
    case "jobs":
      return jobsView(s);
    case "logs":
      return logsView(s);
    case "settings":
      return settingsView(s, windows);
    default:
      return statusView(s);
  }
}

export function pageMarkup(s: State, windows: boolean): string {
  const h = headerValues(s);
  const hintText = s.status ? controlHint(s) : "";
  return `<div class="shell${s.view === "logs" ? " logs-view" : ""}"><header><div><p class="eyebrow">Norvanta Labels</p><h1><span>${escapeHtml(h.title)}</span><span class="tenant">${escapeHtml(h.tenant)}</span></h1></div><span class="status ${h.statusClass}">${escapeHtml(h.badge)}</span></header><section class="panel summary two-columns"><div><span>Version</span><strong>${escapeHtml(s.appVersion)}</strong></div><div><span>Uptime</span><strong>${formatUptime(s.status?.agent?.uptime)}</strong></div></section>${hintText ? `<p class="hint control-hint">${escapeHtml(hintText)}</p>` : ""}${busyPanel(s)}${tabs(s.view)}${currentView(s, windows)}</div>${previewDialog(s)}`;
}

export function render(ctx: Ctx): void {
  const logs = ctx.s.view === "logs";
  const noted = logs ? noteLogScroll(ctx.root) : null;
  ctx.root.innerHTML = pageMarkup(ctx.s, ctx.windows);
  if (logs) restoreLogScroll(ctx.root, noted);
}
