// The printers the agent sees, with the server's routing shown read-only.

import * as api from "../api";
import { errorText, escapeHtml } from "../format";
import { button, errorLine, panelTitle, simplePanel } from "../markup";
import type { Ctx, State } from "../state";
import type { Printer } from "../types";

export type Dot = "online" | "busy" | "error" | "unknown";

export interface PrinterLook {
  present: boolean;
  routed: boolean;
  dot: Dot;
  label: string;
}

const yes = (v: unknown) => v === true || v === 1;

export function classifyPrinter(printer: Printer): PrinterLook {
  const present = yes(printer.active);
  const routed = yes(printer.serverEnabled);
  const status = printer.status == null ? (present ? "unknown" : "offline") : String(printer.status).toLowerCase();
  let dot: Dot = "unknown";
  if (!present || ["offline", "error", "failed"].includes(status)) dot = "error";
  else if (["printing", "busy", "processing", "pending"].includes(status)) dot = "busy";
  else if (["free", "idle", "online", "ready"].includes(status)) dot = "online";
  const label = !present ? "Unavailable" : status === "free" ? "Idle" : status;
  return { present, routed, dot, label };
}

function printerRow(printer: Printer, windows: boolean): string {
  const look = classifyPrinter(printer);
  const state = look.routed ? "on" : "off";
  const who = escapeHtml(printer.name || "printer");
  const seen = look.present ? (windows ? "Detected by Windows" : "Detected by the system") : "Not currently detected";
  const mac = printer.macAddress ? `<span>${escapeHtml(printer.macAddress)}</span>` : "";
  return `<div class="data-row printer-row" data-key="printer:${escapeHtml(printer.name ?? "")}"><div class="printer-details"><div class="printer-title"><span class="printer-status-dot ${look.dot}" aria-hidden="true"></span><strong>${escapeHtml(printer.name || "unknown")}</strong><span class="printer-status-label">${escapeHtml(look.label)}</span></div><span>${seen}</span>${mac}</div><div class="printer-routing-state ${state}" role="status" aria-label="Remote jobs ${look.routed ? "enabled" : "disabled"} by server for ${who}" title="Change this setting in the web app"><span class="track"><span class="knob"></span></span>${look.routed ? "Enabled" : "Disabled"}</div></div>`;
}

export function printersView(s: State, windows: boolean): string {
  if (s.printersLoading && !s.printers.length) {
    return simplePanel("muted-panel", "Loading printers", "Reading local printer table.");
  }
  const refresh = button(s.printersLoading ? "Loading" : "Refresh", 'data-action="load-printers"', "secondary compact", s.printersLoading);
  const rows = s.printers.length
    ? `<div class="data-list">${s.printers.map((p) => printerRow(p, windows)).join("")}</div>`
    : "<p>No local printers.</p>";
  return `<section class="panel">${panelTitle("Local printers", refresh, true)}<p class="printer-help">Remote jobs are controlled in the web app. Their server status is shown here as read-only.</p>${s.printersError ? errorLine(s.printersError) : ""}${rows}</section>`;
}

export async function loadPrinters(ctx: Ctx, { quiet = false, refresh = false } = {}): Promise<void> {
  const { s } = ctx;
  if (s.printersLoading) return;
  s.printersLoading = true;
  s.printersError = null;
  if (!quiet) ctx.render();
  try {
    s.printers = await (refresh ? api.refreshPrinters() : api.readPrinters());
  } catch (error) {
    s.printersError = errorText(error);
  } finally {
    s.printersLoading = false;
    ctx.render();
  }
}
