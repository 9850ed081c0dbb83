// One delegated listener per event type on the root; markup names its action in data-action.

import { pollTick, readStatus } from "./poll";
import * as preview from "./preview";
import { VIEWS, type Ctx, type View } from "./state";
import { checkForUpdate, installUpdate } from "./update";
import { confirmDelete, loadJobs, openPdf, revealJobFile, selectJob, setDeleteConfirming } from "./views/jobs";
import { copyLogs, loadLogs, openLogsFolder } from "./views/logs";
import { loadPrinters } from "./views/printers";
import { editConfig, loadConfig, saveConfig } from "./views/settings";
import { copyPairing, openPairing, openStorageFolder, restartAgent, runMaintenance } from "./views/status";

type Handler = (ctx: Ctx, data: DOMStringMap) => unknown;

const ACTIONS: Record<string, Handler> = {
  "open-pairing": (ctx) => openPairing(ctx),
  "copy-pairing": (ctx) => copyPairing(ctx),
  refresh: (ctx) => readStatus(ctx),
  restart: (ctx) => restartAgent(ctx),
  "check-updates": (ctx) => checkForUpdate(ctx, true),
  "install-update": (ctx) => installUpdate(ctx),
  "maintenance-analyze": (ctx) => runMaintenance(ctx, true),
  "maintenance-clean": (ctx) => runMaintenance(ctx, false),
  "open-storage-folder": (ctx, d) => d["storageKind"] && openStorageFolder(ctx, d["storageKind"]),
  "load-settings": (ctx) => loadConfig(ctx),
  "load-jobs": (ctx) => loadJobs(ctx, { refresh: true }),
  "load-printers": (ctx) => loadPrinters(ctx, { refresh: true }),
  "load-logs": (ctx) => loadLogs(ctx),
  "copy-logs": (ctx) => copyLogs(ctx),
  "open-logs-folder": (ctx) => openLogsFolder(ctx),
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
  if (view === "settings" && !s.config) void loadConfig(ctx);
  else if (view === "jobs" && !s.jobs.length) void loadJobs(ctx);
  else if (view === "printers" && !s.printers.length) void loadPrinters(ctx);
  else if (view === "logs" && !s.logs) void loadLogs(ctx);
  void pollTick(ctx, true);
}

export function onClick(ctx: Ctx, event: Event): void {
  const target = (event.target as Element).closest?.<HTMLElement>("[data-action],[data-view]");
  if (!target) return;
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
  win.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && ctx.s.preview) preview.closePreview(ctx);
  });
}

/** Regaining sight of the page polls at once. */
export function bindWindow(ctx: Ctx, win: Window = window): void {
  win.addEventListener("focus", () => void pollTick(ctx, true));
  win.addEventListener("resize", () => preview.layoutPreview(ctx));
  win.document.addEventListener("visibilitychange", () => {
    if (!win.document.hidden) void pollTick(ctx, true);
  });
}
