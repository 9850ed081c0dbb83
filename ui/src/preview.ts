// The print preview dialog: fit to the viewport, zoom, pan with the pointer, reset.

import { svgPreviewUrl } from "./api";
import { escapeHtml } from "./format";
import { REGION } from "./regions";
import { focusOn, type Ctx, type State } from "./state";

export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 8;
export const ZOOM_STEP = 1.25;
export const WHEEL_STEP = 1.12;
/** Room left around a fitted drawing, in CSS pixels. */
const FIT_MARGIN = 48;

export const clampZoom = (zoom: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
export const zoomLabel = (zoom: number) => `${Math.round(zoom * 100)}%`;
export const previewTransform = (x: number, y: number) => `translate(calc(-50% + ${x}px), calc(-50% + ${y}px))`;

function control(text: string, label: string, action: string): string {
  return `<button type="button" class="secondary" data-action="${action}" title="${label}" aria-label="${label}">${text}</button>`;
}

export function previewDialog(s: State): string {
  const p = s.preview;
  if (!p) return "";
  const title = escapeHtml(p.title);
  const drawing = s.brokenPreviews.has(p.jobId)
    ? '<p class="preview-missing">No preview</p>'
    : `<img class="preview-image" src="${escapeHtml(svgPreviewUrl(p.jobId))}" alt="${title}" draggable="false" style="transform:${previewTransform(p.x, p.y)}">`;
  return `<div class="preview-backdrop" data-key="preview"${REGION}><div class="preview-dialog" role="dialog" aria-modal="true" aria-labelledby="preview-title"><div class="preview-header"><div><strong id="preview-title" title="${title}">${title}</strong><span class="preview-zoom">${zoomLabel(p.zoom)}</span></div><div>${control("−", "Zoom out", "preview-zoom-out")}${control("↺", "Reset view", "preview-reset")}${control("+", "Zoom in", "preview-zoom-in")}${control("×", "Close preview", "close-preview")}</div></div><div class="preview-viewport">${drawing}</div></div></div>`;
}

/** The dialog takes the focus when it opens; the page behind it is inert and does not scroll. */
export function openPreview(ctx: Ctx, jobId: string): void {
  const job = ctx.s.jobs.find((j) => String(j._id ?? "") === jobId);
  const title = job?.template_name || job?.template_id || "Print preview";
  ctx.s.preview = { jobId, title, zoom: 1, x: 0, y: 0 };
  ctx.render();
  focusOn(ctx, '[data-action="close-preview"]');
}

/** Closing gives the focus back to the thumbnail that opened the preview. */
export function closePreview(ctx: Ctx): void {
  const id = ctx.s.preview?.jobId;
  ctx.s.preview = null;
  ctx.v.dragState = null;
  ctx.render();
  if (id !== undefined) focusOn(ctx, `[data-action="open-preview"][data-job-id="${CSS.escape(id)}"]`);
}

/** Pixels the drawing moves per arrow key. */
export const PAN_STEP = 40;
const PAN: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

/** Keys while the preview is open: Escape closes, Tab stays inside, the arrows pan. */
export function onDialogKey(ctx: Ctx, e: KeyboardEvent): void {
  const p = ctx.s.preview;
  if (!p) return;
  if (e.key === "Escape") {
    e.preventDefault();
    closePreview(ctx);
    return;
  }
  const pan = PAN[e.key];
  if (pan && !e.altKey && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    p.x += pan[0] * PAN_STEP;
    p.y += pan[1] * PAN_STEP;
    layoutPreview(ctx);
    return;
  }
  if (e.key !== "Tab") return;
  const controls = [...ctx.root.querySelectorAll<HTMLElement>(".preview-dialog button")];
  if (!controls.length) return;
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : at === controls.length - 1 ? 0 : at + 1;
  e.preventDefault();
  controls[next]!.focus();
}

/** Sizes and places the image from the state without rebuilding the markup. */
export function layoutPreview(ctx: Ctx): void {
  const p = ctx.s.preview;
  const viewport = ctx.root.querySelector<HTMLElement>(".preview-viewport");
  const image = viewport?.querySelector<HTMLImageElement>(".preview-image");
  if (!p || !viewport || !image) return;
  const label = ctx.root.querySelector(".preview-zoom");
  if (label) label.textContent = zoomLabel(p.zoom);
  image.style.transform = previewTransform(p.x, p.y);
  const { naturalWidth: w, naturalHeight: h } = image;
  if (!(w > 0 && h > 0)) return;
  const fit = Math.min((viewport.clientWidth - FIT_MARGIN) / w, (viewport.clientHeight - FIT_MARGIN) / h);
  image.style.width = `${w * fit * p.zoom}px`;
  image.style.height = `${h * fit * p.zoom}px`;
}

export function zoomPreview(ctx: Ctx, factor: number): void {
  const p = ctx.s.preview;
  if (!p) return;
  p.zoom = clampZoom(p.zoom * factor);
  layoutPreview(ctx);
}

export function resetPreview(ctx: Ctx): void {
  const p = ctx.s.preview;
  if (!p) return;
  Object.assign(p, { zoom: 1, x: 0, y: 0 });
  layoutPreview(ctx);
}

export function onWheel(ctx: Ctx, event: WheelEvent): void {
  if (!ctx.s.preview || !(event.target as Element).closest?.(".preview-viewport")) return;
  event.preventDefault();
  zoomPreview(ctx, event.deltaY < 0 ? WHEEL_STEP : 1 / WHEEL_STEP);
}

export function onPointerDown(ctx: Ctx, event: PointerEvent): void {
  const viewport = (event.target as Element).closest?.<HTMLElement>(".preview-viewport");
  const p = ctx.s.preview;
  if (!p || !viewport || event.button !== 0) return;
  ctx.v.dragState = { pointerId: event.pointerId, startX: event.clientX, startY: event.clientY, x: p.x, y: p.y };
  viewport.setPointerCapture?.(event.pointerId);
  viewport.classList.add("dragging");
}

export function onPointerMove(ctx: Ctx, event: PointerEvent): void {
  const drag = ctx.v.dragState;
  const p = ctx.s.preview;
  if (!drag || !p || drag.pointerId !== event.pointerId) return;
  p.x = drag.x + event.clientX - drag.startX;
  p.y = drag.y + event.clientY - drag.startY;
  layoutPreview(ctx);
}

export function onPointerEnd(ctx: Ctx, event: PointerEvent): void {
  const drag = ctx.v.dragState;
  if (!drag || drag.pointerId !== event.pointerId) return;
  ctx.v.dragState = null;
  ctx.root.querySelector(".preview-viewport")?.classList.remove("dragging");
}
