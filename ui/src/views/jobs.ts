// The local print jobs: list, files, selection and three-step deletion.

import * as api from "../api";
import * as bridge from "../bridge";
import { errorText, escapeHtml, formatDate, icon } from "../format";
import { button, errorLine, panelTitle, simplePanel } from "../markup";
import { openExternal } from "../poll";
import type { Ctx, State } from "../state";
import type { Job } from "../types";

const DELETABLE_STATES = ["done", "error", "print_error"];

/** Only finished jobs that the server already has may leave local storage. */
export function isDeletable(job: Job): boolean {
  const state = String(job.state ?? "").toLowerCase();
  return DELETABLE_STATES.includes(state) && (job.synced === true || job.synced === 1);
}

export function jobCopies(job: Job): number {
  const copies = Number(job.requested_copies ?? job.copies ?? 1);
  return Number.isFinite(copies) ? Math.max(1, copies) : 1;
}

export const jobName = (job: Job) => job.template_name || job.template_id || "";

export function deleteQuestion(count: number): string {
  return `Delete ${count} local job${count === 1 ? "" : "s"}?`;
}

function fileButton(label: string, attrs: string, content: string): string {
  return `<button type="button" class="secondary compact icon-button" ${attrs} title="${label}" aria-label="${label}">${content}</button>`;
}

function jobRow(s: State, job: Job): string {
  const id = String(job._id ?? "");
  const eid = escapeHtml(id);
  const select = isDeletable(job)
    ? `<input type="checkbox" class="job-select" data-job-select="${eid}" aria-label="Select local job ${eid}"${s.selectedJobIds.has(id) ? " checked" : ""}>`
    : '<span class="job-select"></span>';
  const thumb = job.svg_available
    ? `<button type="button" class="thumb" data-action="open-preview" data-job-id="${eid}" title="Open preview"><img class="job-preview" src="${escapeHtml(api.svgPreviewUrl(id))}" loading="lazy" alt="Preview of ${escapeHtml(jobName(job) || "print job")}"></button>`
    : '<div class="job-preview job-preview-empty">No preview</div>';
  const line = `${job.state || "unknown"} · ${job.printer || "no printer"} · Copies ${jobCopies(job)}`;
  const details = [
    `<strong>${escapeHtml(jobName(job) || "Unknown template")}</strong>`,
    `<span>${escapeHtml(id || "unknown")}</span>`,
    `<span>${escapeHtml(line)}</span>`,
    job.date ? `<span>${escapeHtml(formatDate(job.date))}</span>` : "",
    job.reason ? `<span class="error-text">${escapeHtml(job.reason)}</span>` : "",
  ].join("");
  const pdf = !!job.pdf_path;
  const folder = (kind: string) => `${icon("folder")}<span class="file-badge">${kind.toUpperCase()}</span>`;
  const actions = [
    pdf ? fileButton("Open PDF", `data-action="open-pdf" data-job-id="${eid}"`, icon("pdf")) : "",
    pdf ? fileButton("Show PDF in folder", `data-action="reveal-job-file" data-job-id="${eid}" data-file-kind="pdf"`, folder("pdf")) : "",
    job.svg_available
      ? fileButton("Show SVG in folder", `data-action="reveal-job-file" data-job-id="${eid}" data-file-kind="svg"`, folder("svg"))
      : "",
  ].join("");
  return `<div class="data-row job-row" data-key="job:${eid}">${select}${thumb}<div class="job-details">${details}</div><div class="job-actions">${actions}</div></div>`;
}

export function jobsView(s: State): string {
  if (s.jobsLoading && !s.jobs.length) return simplePanel("muted-panel", "Loading jobs", "Reading local print jobs.");
  const count = s.selectedJobIds.size;
  let actions = "";
  if (s.jobsDeleteConfirming) {
    actions = `<span class="delete-confirmation">${deleteQuestion(count)}</span>${button("Cancel", 'data-action="cancel-delete-local-jobs"', "secondary compact")}${button("Confirm delete", 'data-action="confirm-delete-local-jobs"', "danger compact")}`;
  } else if (count) {
    actions = button(s.jobsDeleting ? "Deleting" : `Delete (${count})`, 'data-action="request-delete-local-jobs"', "danger compact", s.jobsDeleting);
  }
  actions += button(s.jobsLoading ? "Loading" : "Refresh", 'data-action="load-jobs"', "secondary compact", s.jobsLoading);
  const rows = s.jobs.length
    ? `<div class="data-list">${s.jobs.map((job) => jobRow(s, job)).join("")}</div>`
    : "<p>No local jobs.</p>";
  return `<section class="panel">${panelTitle("Local jobs", `<div class="panel-actions">${actions}</div>`, true)}${s.jobsError ? errorLine(s.jobsError) : ""}${rows}</section>`;
}

export async function loadJobs(ctx: Ctx, { quiet = false, refresh = false } = {}): Promise<void> {
  const { s } = ctx;
  if (s.jobsLoading) return;
  s.jobsLoading = true;
  s.jobsError = null;
  if (!quiet) ctx.render();
  try {
    s.jobs = await (refresh ? api.refreshJobs() : api.readJobs());
    const present = new Set(s.jobs.map((job) => String(job._id ?? "")));
    s.selectedJobIds = new Set([...s.selectedJobIds].filter((id) => present.has(id)));
  } catch (error) {
    s.jobsError = errorText(error);
  } finally {
    s.jobsLoading = false;
    ctx.render();
  }
}

export function selectJob(ctx: Ctx, jobId: string, selected: boolean): void {
  const { s } = ctx;
  if (selected) s.selectedJobIds.add(jobId);
  else s.selectedJobIds.delete(jobId);
  s.jobsDeleteConfirming = false;
  ctx.render();
}

export function setDeleteConfirming(ctx: Ctx, confirming: boolean): void {
  ctx.s.jobsDeleteConfirming = confirming;
  ctx.render();
}

export async function confirmDelete(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  const ids = [...s.selectedJobIds];
  if (!ids.length || s.jobsDeleting) return;
  s.jobsDeleting = true;
  s.jobsDeleteConfirming = false;
  s.jobsError = null;
  ctx.render();
  try {
    await api.deleteLocalJobs(ids);
    s.selectedJobIds = new Set();
    await loadJobs(ctx);
  } catch (error) {
    s.jobsError = errorText(error);
  } finally {
    s.jobsDeleting = false;
    ctx.render();
  }
}

export function openPdf(ctx: Ctx, jobId: string): void {
  openExternal(ctx, api.pdfUrl(jobId));
}

export function revealJobFile(ctx: Ctx, jobId: string, kind: string): void {
  if (!jobId || (kind !== "pdf" && kind !== "svg")) return;
  bridge.revealJobFile(jobId, kind).catch((error: unknown) => {
    ctx.s.jobsError = errorText(error);
    ctx.render();
  });
}
