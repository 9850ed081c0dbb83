// The printers the agent sees, with the server's routing shown read-only.

import * as api from "../api";
import { errorText, escapeHtml } from "../format";
import { button, errorLine, panelTitle, simplePanel, staleNote } from "../markup";
import { quietReadChangedNothing, type Ctx, type State } from "../state";
import { block, draw, REGION, type PageParts } from "../regions";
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
  const name = escapeHtml(printer.name || "unknown");
  const seen = look.present ? (windows ? "Detected by Windows" : "Detected by the system") : "Not currently detected";
  const mac = printer.macAddress ? `<span>${escapeHtml(printer.macAddress)}</span>` : "";
  return `<div class="data-row printer-row" data-key="printer:${escapeHtml(printer.name ?? "")}"${REGION}><div class="printer-details"><div class="printer-title"><span class="printer-status-dot ${look.dot}" aria-hidden="true"></span><strong title="${name}">${name}</strong><span class="printer-status-label">${escapeHtml(look.label)}</span></div><span>${seen}</span>${mac}</div><div class="printer-routing-state ${state}" role="status" aria-label="Remote jobs ${look.routed ? "enabled" : "disabled"} by server for ${who}" title="Change this setting in the web app"><span class="track"><span class="knob"></span></span>${look.routed ? "Enabled" : "Disabled"}</div></div>`;
}

export function printersView(s: State, windows: boolean): string {
  return draw((page) => printersRegions(s, windows, page));
}

export function printersRegions(s: State, windows: boolean, page: PageParts): void {
  if (s.printersLoading && !s.printers.length && !s.printersUpdatedAt) {
    block(page, "view", "view", simplePanel("muted-panel", "Loading printers", "Reading local printer table."));
    return;
  }
  const stale = !!(s.error || s.printersError);
  const refresh = button(s.printersLoading ? "Loading" : "Refresh", 'data-action="load-printers"', "secondary compact", s.printersLoading);
  // A failed read is never shown as an empty list.
  const empty = s.printersError || s.printersUpdatedAt === null ? "" : "<p>No local printers.</p>";
  const note = stale && (s.printers.length || s.printersUpdatedAt !== null) ? staleNote(s.printersUpdatedAt) : "";
  page.add('<section class="panel">');
  block(page, "panel-head", "printers-head", `${panelTitle("Local printers", refresh, true)}<p class="printer-help">Remote jobs are controlled in the web app. Their server status is shown here as read-only.</p>${s.printersError ? errorLine(s.printersError) : ""}${note}${s.printers.length ? "" : empty}`);
  if (s.printers.length) {
    page.add(`<div class="data-list${stale ? " stale" : ""}" data-key="printers">`);
    for (const printer of s.printers) {
      page.row(printer, `p${+windows}`, () => `printer:${printer.name ?? ""}`, () => printerRow(printer, windows));
    }
    page.add("</div>");
  }
  page.add("</section>");
}

export async function loadPrinters(ctx: Ctx, { quiet = false, refresh = false } = {}): Promise<void> {
  const { s } = ctx;
  if (s.printersLoading) return;
  const before = { records: s.printers, error: s.printersError, renders: ctx.v.renders };
  s.printersLoading = true;
  s.printersError = null;
  if (!quiet) ctx.render();
  try {
    s.printers = await (refresh ? api.refreshPrinters() : api.readPrinters());
    s.printersUpdatedAt = ctx.now();
  } catch (error) {
    s.printersError = errorText(error);
  } finally {
    s.printersLoading = false;
    // A poll that brought the same list leaves the page as drawn.
    if (!quiet || !quietReadChangedNothing(ctx, before, s.printers, s.printersError)) ctx.render();
  }
}
