// The local print jobs: list, files, selection and three-step deletion.

import * as api from "../api";
import * as bridge from "../bridge";
import { errorText, escapeHtml, formatDate, icon } from "../format";
import { actionError, button, errorLine, off, panelTitle, simplePanel, staleNote } from "../markup";
import { desktopAction, focusOn, quietReadChangedNothing, type Ctx, type State } from "../state";
import { block, draw, REGION, type PageParts } from "../regions";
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

function fileButton(label: string, attrs: string, content: string, stale: boolean): string {
  return `<button type="button" class="secondary compact icon-button" ${attrs} title="${label}" aria-label="${label}"${off(stale)}>${content}</button>`;
}

function jobRow(s: State, job: Job, stale: boolean): string {
  const id = String(job._id ?? "");
  const eid = escapeHtml(id);
  // Names that tell one row's controls from the next row's: "Open PDF of Shelf label (demo-0007)".
  const of = escapeHtml(`${jobName(job) || "print job"} (${id || "unknown"})`);
  const select = isDeletable(job)
    ? `<input type="checkbox" class="job-select" data-job-select="${eid}" aria-label="Select ${of}"${s.selectedJobIds.has(id) ? " checked" : ""}${stale ? " disabled" : ""}>`
    : '<span class="job-select"></span>';
  const thumb =
    job.svg_available && !s.brokenPreviews.has(id)
      ? `<button type="button" class="thumb" data-action="open-preview" data-job-id="${eid}" title="Open preview" aria-label="Open preview of ${of}"${off(stale)}><img class="job-preview" src="${escapeHtml(api.svgPreviewUrl(id))}" loading="lazy" alt=""></button>`
      : '<div class="job-preview job-preview-empty">No preview</div>';
  const line = `${job.state || "unknown"} · ${job.printer || "no printer"} · Copies ${jobCopies(job)}`;
  const name = jobName(job) || "Unknown template";
  const date = job.date ? formatDate(job.date) : "";
  // Each line is cut to one line; the whole text is its tooltip.
  const details = [
    `<strong title="${escapeHtml(name)}">${escapeHtml(name)}</strong>`,
    `<span title="${eid}">${escapeHtml(id || "unknown")}</span>`,
    `<span title="${escapeHtml(line)}">${escapeHtml(line)}</span>`,
    date ? `<span>${escapeHtml(date)}</span>` : "",
    job.reason ? `<span class="error-text" title="${escapeHtml(job.reason)}">${escapeHtml(job.reason)}</span>` : "",
  ].join("");
  const pdf = !!job.pdf_path;
  const folder = (kind: string) => `${icon("folder")}<span class="file-badge">${kind.toUpperCase()}</span>`;
  const actions = [
    pdf ? fileButton(`Open PDF of ${of}`, `data-action="open-pdf" data-job-id="${eid}"`, icon("pdf"), stale) : "",
    pdf ? fileButton(`Show PDF of ${of} in folder`, `data-action="reveal-job-file" data-job-id="${eid}" data-file-kind="pdf"`, folder("pdf"), stale) : "",
    job.svg_available
      ? fileButton(`Show SVG of ${of} in folder`, `data-action="reveal-job-file" data-job-id="${eid}" data-file-kind="svg"`, folder("svg"), stale)
      : "",
  ].join("");
  return `<div class="data-row job-row" data-key="job:${eid}"${REGION}>${select}${thumb}<div class="job-details">${details}</div><div class="job-actions">${actions}</div></div>`;
}

/** The list cannot be refreshed: the agent is away or its last read failed. */
export const jobsStale = (s: State) => !!(s.error || s.jobsError);

export function jobsView(s: State): string {
  return draw((page) => jobsRegions(s, page));
}

export function jobsRegions(s: State, page: PageParts): void {
  if (s.jobsLoading && !s.jobs.length && !s.jobsUpdatedAt) {
    block(page, "view", "view", simplePanel("muted-panel", "Loading jobs", "Reading local print jobs."));
    return;
  }
  const stale = jobsStale(s);
  const count = s.selectedJobIds.size;
  let actions = "";
  if (s.jobsDeleteConfirming) {
    actions = `<span class="delete-confirmation">${deleteQuestion(count)}</span>${button("Cancel", 'data-action="cancel-delete-local-jobs"', "secondary compact")}${button("Confirm delete", 'data-action="confirm-delete-local-jobs"', "danger compact", stale)}`;
  } else if (count || s.jobsDeleting) {
    actions = button(s.jobsDeleting ? "Deleting" : `Delete (${count})`, 'data-action="request-delete-local-jobs"', "danger compact", s.jobsDeleting || stale);
  }
  actions += button(s.jobsLoading ? "Loading" : "Refresh", 'data-action="load-jobs"', "secondary compact", s.jobsLoading);
  // A failed read is never shown as an empty list.
  const empty = s.jobsError || s.jobsUpdatedAt === null ? "" : "<p>No local jobs.</p>";
  const note = stale && (s.jobs.length || s.jobsUpdatedAt !== null) ? staleNote(s.jobsUpdatedAt) : "";
  page.add('<section class="panel">');
  block(page, "panel-head", "jobs-head", `${panelTitle("Local jobs", `<div class="panel-actions">${actions}</div>`, true)}${s.jobsError ? errorLine(s.jobsError) : ""}${actionError(s, "job-file")}${actionError(s, "link")}${note}${s.jobs.length ? "" : empty}`);
  if (s.jobs.length) {
    page.add(`<div class="data-list${stale ? " stale" : ""}" data-key="jobs">`);
    for (const job of s.jobs) {
      const id = String(job._id ?? "");
      // Everything the row shows: the job, its selection, the stale mark and a failed preview.
      const marks = `j${+stale}${+s.selectedJobIds.has(id)}${+s.brokenPreviews.has(id)}`;
      page.row(job, marks, () => `job:${id}`, () => jobRow(s, job, stale));
    }
    page.add("</div>");
  }
  page.add("</section>");
}

export async function loadJobs(ctx: Ctx, { quiet = false, refresh = false } = {}): Promise<void> {
  const { s } = ctx;
  if (s.jobsLoading) return;
  const before = { records: s.jobs, error: s.jobsError, renders: ctx.v.renders };
  s.jobsLoading = true;
  s.jobsError = null;
  if (!quiet) ctx.render();
  try {
    s.jobs = await (refresh ? api.refreshJobs() : api.readJobs());
    s.jobsUpdatedAt = ctx.now();
    const present = new Set(s.jobs.map((job) => String(job._id ?? "")));
    s.selectedJobIds = new Set([...s.selectedJobIds].filter((id) => present.has(id)));
  } catch (error) {
    s.jobsError = errorText(error);
  } finally {
    s.jobsLoading = false;
    // A poll that brought the same list leaves the page as drawn.
    if (!quiet || !quietReadChangedNothing(ctx, before, s.jobs, s.jobsError)) ctx.render();
  }
}

export function selectJob(ctx: Ctx, jobId: string, selected: boolean): void {
  const { s } = ctx;
  if (selected) s.selectedJobIds.add(jobId);
  else s.selectedJobIds.delete(jobId);
  s.jobsDeleteConfirming = false;
  ctx.render();
}

/** "Delete (n)" hands the focus to "Confirm delete"; "Cancel" hands it back to the list. */
export function setDeleteConfirming(ctx: Ctx, confirming: boolean): void {
  const { s } = ctx;
  if (confirming && (jobsStale(s) || !s.selectedJobIds.size)) return;
  s.jobsDeleteConfirming = confirming;
  ctx.render();
  const first = [...s.selectedJobIds][0];
  if (confirming) focusOn(ctx, '[data-action="confirm-delete-local-jobs"]');
  else if (first !== undefined) focusOn(ctx, `[data-job-select="${CSS.escape(first)}"]`);
}

export async function confirmDelete(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  const ids = [...s.selectedJobIds];
  if (!ids.length || s.jobsDeleting || jobsStale(s)) return;
  s.jobsDeleting = true;
  s.jobsDeleteConfirming = false;
  s.jobsError = null;
  ctx.render();
  // The confirmation went; the focus goes back to the list.
  focusOn(ctx, ".panel-title h2");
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

/** The job's local PDF, the file "Show PDF in folder" reveals, in the default application. */
export function openPdf(ctx: Ctx, jobId: string): void {
  if (!jobId) return;
  void desktopAction(ctx, "job-file", bridge.openJobFile(jobId, "pdf"));
}

export function revealJobFile(ctx: Ctx, jobId: string, kind: string): void {
  if (!jobId || (kind !== "pdf" && kind !== "svg")) return;
  void desktopAction(ctx, "job-file", bridge.revealJobFile(jobId, kind));
}
