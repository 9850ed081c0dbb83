// The print preview dialog: fit to the viewport, zoom, pan with the pointer, reset.

import { svgPreviewUrl } from "./api";
import { escapeHtml } from "./format";
import type { Ctx, State } from "./state";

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
  return `<div class="preview-backdrop" role="dialog" aria-modal="true" aria-label="Print preview"><div class="preview-dialog"><div class="preview-header"><div><strong>${title}</strong><span class="preview-zoom">${zoomLabel(p.zoom)}</span></div><div>${control("−", "Zoom out", "preview-zoom-out")}${control("↺", "Reset view", "preview-reset")}${control("+", "Zoom in", "preview-zoom-in")}${control("×", "Close preview", "close-preview")}</div></div><div class="preview-viewport"><img class="preview-image" src="${escapeHtml(svgPreviewUrl(p.jobId))}" alt="${title}" draggable="false" style="transform:${previewTransform(p.x, p.y)}"></div></div></div>`;
}

export function openPreview(ctx: Ctx, jobId: string): void {
  const job = ctx.s.jobs.find((j) => String(j._id ?? "") === jobId);
  const title = job?.template_name || job?.template_id || "Print preview";
  ctx.s.preview = { jobId, title, zoom: 1, x: 0, y: 0 };
  ctx.render();
}

export function closePreview(ctx: Ctx): void {
  ctx.s.preview = null;
  ctx.v.dragState = null;
  ctx.render();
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
