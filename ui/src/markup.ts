// Small markup builders. Callers pass texts already escaped where they come from outside.

import { escapeHtml, formatDate } from "./format";
import type { ActionKind, State } from "./state";

/** An unavailable or busy button keeps its place in the Tab order and its focus: it is
 * `aria-disabled`, and the click listener ignores it. */
export const off = (disabled: boolean) => (disabled ? ' aria-disabled="true"' : "");

/** `attrs` is trusted markup; `label` is escaped here. */
export function button(label: string, attrs: string, cls = "", disabled = false): string {
  const c = cls ? ` class="${cls}"` : "";
  return `<button type="button"${c} ${attrs}${off(disabled)}>${escapeHtml(label)}</button>`;
}

/** A list's heading takes the focus when the focused row or control goes (`tabindex="-1"`). */
export function panelTitle(heading: string, right = "", focusable = false): string {
  return `<div class="panel-title"><h2${focusable ? ' tabindex="-1"' : ""}>${escapeHtml(heading)}</h2>${right}</div>`;
}

export function simplePanel(cls: string, heading: string, text: unknown): string {
  return `<section class="panel ${cls}"><h2>${escapeHtml(heading)}</h2><p>${escapeHtml(text)}</p></section>`;
}

/** One line; a text too long for it ends in an ellipsis and shows whole as the tooltip. */
export const pill = (text: unknown) => `<span class="pill" title="${escapeHtml(text)}">${escapeHtml(text)}</span>`;
export const hint = (text: unknown) => `<p class="hint">${escapeHtml(text)}</p>`;
export const errorLine = (text: unknown) => `<p class="error-text">${escapeHtml(text)}</p>`;

/** A flow's message; messages about failures take the error colour. */
export function formMessage(text: string | null, failure = false): string {
  if (!text) return "";
  const cls = failure || text.includes("failed") ? "form-message error-text" : "form-message";
  return `<p class="${cls}">${escapeHtml(text)}</p>`;
}

/** The text of a failed desktop action of this kind, as an error line. */
export const actionError = (s: State, kind: ActionKind) => (s.actionErrors[kind] ? errorLine(s.actionErrors[kind]) : "");

/** A list's age while it cannot be refreshed. */
export const staleNote = (at: number | null) => `<p class="hint stale-note">Last updated ${at === null ? "never" : escapeHtml(formatDate(at))}</p>`;
