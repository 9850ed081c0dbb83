// One delegated listener per event type on the root; markup names its action in data-action.

import { pollTick, refreshStatus } from "./poll";
import * as preview from "./preview";
import { VIEWS, type Ctx, type View } from "./state";
import { checkForUpdate, installUpdate } from "./update";
import { confirmDelete, loadJobs, openPdf, revealJobFile, selectJob, setDeleteConfirming } from "./views/jobs";
import { copyLogs, loadLogs, openLogsFolder, saveSupportReport } from "./views/logs";
import { loadPrinters } from "./views/printers";
import { editConfig, loadConfig, saveConfig } from "./views/settings";
import { askClean, copyPairing, openPairing, openStorageFolder, restartAgent, runMaintenance } from "./views/status";

type Handler = (ctx: Ctx, data: DOMStringMap) => unknown;

const ACTIONS: Record<string, Handler> = {
  "open-pairing": (ctx) => openPairing(ctx),
  "copy-pairing": (ctx) => copyPairing(ctx),
  refresh: (ctx) => refreshStatus(ctx),
  restart: (ctx) => restartAgent(ctx),
  "check-updates": (ctx) => checkForUpdate(ctx, true),
  "install-update": (ctx) => installUpdate(ctx),
  "maintenance-analyze": (ctx) => runMaintenance(ctx, true),
  "maintenance-clean": (ctx) => askClean(ctx, true),
  "maintenance-clean-cancel": (ctx) => askClean(ctx, false),
  "maintenance-clean-confirm": (ctx) => runMaintenance(ctx, false),
  "open-storage-folder": (ctx, d) => d["storageKind"] && openStorageFolder(ctx, d["storageKind"]),
  "load-settings": (ctx) => loadConfig(ctx),
  "load-jobs": (ctx) => loadJobs(ctx, { refresh: true }),
  "load-printers": (ctx) => loadPrinters(ctx, { refresh: true }),
  "load-logs": (ctx) => loadLogs(ctx),
  "copy-logs": (ctx) => copyLogs(ctx),
  "open-logs-folder": (ctx) => openLogsFolder(ctx),
  "save-support-report": (ctx) => saveSupportReport(ctx),
  "open-pdf": (ctx, d) => d["jobId"] && openPdf(ctx, d["jobId"]),
  "reveal-job-file": (ctx, d) => revealJobFile(ctx, d["jobId"] ?? "", d["fileKind"] ?? ""),
  "open-preview": (ctx, d) => d["jobId"] && preview.openPreview(ctx, d["jobId"]),
  "close-preview": (ctx) => preview.closePreview(ctx),
  "preview-zoom-in": (ctx) => preview.zoomPreview(ctx, preview.ZOOM_STEP),
  "preview-zoom-out": (ctx) => preview.zoomPreview(ctx, 1 / preview.ZOOM_STEP),
  "preview-reset": (ctx) => preview.resetPreview(ctx),
  "request-delete-local-jobs": (ctx) => setDeleteConfirming(ctx, true),
  "cancel-delete-local-jobs": (ctx) => setDeleteConfirming(ctx, false),
  "confirm-delete-local-jobs": (ctx) => confirmDelete(ctx),
};

export function switchView(ctx: Ctx, view: View): void {
  const { s } = ctx;
  s.view = view;
  ctx.v.lastViewRefreshAt = 0;
  ctx.render();
  void loadView(ctx);
  void pollTick(ctx, true);
}

/** Reads what the current view shows when it has nothing yet. */
export function loadView(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  const view = s.view;
  if (view === "settings" && !s.config) return loadConfig(ctx);
  if (view === "jobs" && !s.jobs.length) return loadJobs(ctx);
  if (view === "printers" && !s.printers.length) return loadPrinters(ctx);
  if (view === "logs" && !s.logs) return loadLogs(ctx);
  return Promise.resolve();
}

export function onClick(ctx: Ctx, event: Event): void {
  const target = (event.target as Element).closest?.<HTMLElement>("[data-action],[data-view]");
  // A busy or unavailable control keeps its focus but does nothing.
  if (!target || target.getAttribute("aria-disabled") === "true") return;
  const view = target.dataset["view"] as View | undefined;
  if (view && VIEWS.includes(view)) switchView(ctx, view);
  const action = target.dataset["action"];
  if (action) void ACTIONS[action]?.(ctx, target.dataset);
}

export function bindEvents(ctx: Ctx, win: Window = window): void {
  const root = ctx.root;
  root.addEventListener("click", (e) => onClick(ctx, e));
  root.addEventListener("input", (e) => {
    const field = e.target as HTMLInputElement | HTMLSelectElement;
    if ((field.tagName === "INPUT" || field.tagName === "SELECT") && field.name) editConfig(ctx, field.name, field.value);
  });
  root.addEventListener("change", (e) => {
    const box = e.target as HTMLInputElement;
    const id = box.dataset?.["jobSelect"];
    if (id !== undefined) selectJob(ctx, id, box.checked);
  });
  root.addEventListener("submit", (e) => {
    const form = e.target as HTMLFormElement;
    if (form.dataset?.["form"] !== "settings") return;
    e.preventDefault();
    void saveConfig(ctx);
  });
  root.addEventListener("wheel", (e) => preview.onWheel(ctx, e), { passive: false });
  root.addEventListener(
    "load",
    (e) => {
      if ((e.target as Element).classList?.contains("preview-image")) preview.layoutPreview(ctx);
    },
    true,
  );
  root.addEventListener("pointerdown", (e) => preview.onPointerDown(ctx, e));
  root.addEventListener("pointermove", (e) => preview.onPointerMove(ctx, e));
  root.addEventListener("pointerup", (e) => preview.onPointerEnd(ctx, e));
  root.addEventListener("pointercancel", (e) => preview.onPointerEnd(ctx, e));
  // A preview image that fails shows "No preview" rather than the engine's broken image.
  root.addEventListener(
    "error",
    (e) => {
      const image = e.target as Element;
      if (image.tagName !== "IMG") return;
      const id = image.closest<HTMLElement>("[data-job-id]")?.dataset["jobId"] ?? ctx.s.preview?.jobId;
      if (id === undefined || ctx.s.brokenPreviews.has(id)) return;
      ctx.s.brokenPreviews.add(id);
      ctx.render();
    },
    true,
  );
  win.addEventListener("keydown", (e) => onKey(ctx, e));
}

export const PAGE_ZOOM_MIN = 0.5;
export const PAGE_ZOOM_MAX = 2;

/** Ctrl+Plus, Ctrl+Minus and Ctrl+0 zoom the whole page in 10 % steps; the engine's own zoom
 * keys are off, so both platforms behave alike. */
export function zoomPage(ctx: Ctx, step: number): void {
  const zoom = step === 0 ? 1 : Math.round((ctx.v.zoom + step) * 10) / 10;
  ctx.v.zoom = Math.min(PAGE_ZOOM_MAX, Math.max(PAGE_ZOOM_MIN, zoom));
  const html = ctx.root.ownerDocument.documentElement;
  html.style.setProperty("zoom", ctx.v.zoom === 1 ? "" : String(ctx.v.zoom));
}

const ZOOM_KEYS: Record<string, number> = { "+": 1, "=": 1, "-": -1, _: -1, "0": 0 };

export function onKey(ctx: Ctx, e: KeyboardEvent): void {
  const open = !!ctx.s.preview;
  const zoom = e.ctrlKey || e.metaKey ? ZOOM_KEYS[e.key] : undefined;
  if (zoom !== undefined) {
    e.preventDefault();
    if (!open) zoomPage(ctx, zoom / 10);
    else if (zoom === 0) preview.resetPreview(ctx);
    else preview.zoomPreview(ctx, zoom > 0 ? preview.ZOOM_STEP : 1 / preview.ZOOM_STEP);
    return;
  }
  if (open) preview.onDialogKey(ctx, e);
}

/** Regaining sight of the page polls at once. */
export function bindWindow(ctx: Ctx, win: Window = window): void {
  win.addEventListener("focus", () => void pollTick(ctx, true));
  win.addEventListener("resize", () => preview.layoutPreview(ctx));
  win.document.addEventListener("visibilitychange", () => {
    if (!win.document.hidden) void pollTick(ctx, true);
  });
}
