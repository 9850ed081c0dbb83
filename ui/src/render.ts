// Draws the whole page from the state, then patches the live page to match: elements that stay
// are kept, so focus, caret, selection, scroll positions and a press in progress survive.

import morphdom from "morphdom";
import { escapeHtml, formatUptime, icon } from "./format";
import { layoutPreview, previewDialog } from "./preview";
import { block, draw, drawn, PageParts, REGION, sameFrame } from "./regions";

export { forgetRegion } from "./regions";
import type { Ctx, State, View } from "./state";
import { jobsRegions } from "./views/jobs";
import { logsView, noteLogScroll, restoreLogScroll } from "./views/logs";
import { printersRegions } from "./views/printers";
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

/** The one polite live region: what the busy panel says and the flows' messages, each in its
 * own line so that a change reads out only the line that changed. */
function liveRegion(s: State): string {
  const busy = busyPanel(s) ? (s.configSaving ? "Saving settings" : "Restarting agent") : "";
  const lines = [busy, s.restartMessage, s.configMessage, s.updateMessage, s.maintenanceMessage];
  return `<div class="sr-only" role="status">${lines.map((l) => `<p>${escapeHtml(l ?? "")}</p>`).join("")}</div>`;
}

const TABS: [View, string][] = [
  ["status", "Status"],
  ["printers", "Printers"],
  ["jobs", "Jobs"],
  ["logs", "Logs"],
];

function tabs(current: View): string {
  const active = (v: View) => (v === current ? ' class="active" aria-current="page"' : "");
  const named = TABS.map(([v, label]) => `<button type="button"${active(v)} data-view="${v}">${label}</button>`).join("");
  return `<nav class="tabs" aria-label="Agent views" data-key="tabs"${REGION}>${named}<button type="button"${active("settings")} data-view="settings" title="Settings" aria-label="Settings">${icon("settings")}</button></nav>`;
}

function currentView(s: State, windows: boolean, page: PageParts): void {
  switch (s.view) {
    case "printers":
      return printersRegions(s, windows, page);
    case "jobs":
      return jobsRegions(s, page);
    case "logs":
      return block(page, "view", "view", logsView(s));
    case "settings":
      return block(page, "view", "view", settingsView(s, windows));
    default:
      return block(page, "view", "view", statusView(s));
  }
}

function head(s: State): string {
  const h = headerValues(s);
  const hintText = s.status ? controlHint(s) : "";
  return `<header><div><p class="eyebrow">Norvanta Labels</p><h1><span>${escapeHtml(h.title)}</span><span class="tenant">${escapeHtml(h.tenant)}</span></h1></div><span class="status ${h.statusClass}" role="status" title="${escapeHtml(h.badge)}">${escapeHtml(h.badge)}</span></header><section class="panel summary two-columns"><div><span>Version</span><strong title="${escapeHtml(s.appVersion)}">${escapeHtml(s.appVersion)}</strong></div><div><span>Uptime</span><strong>${formatUptime(s.status?.agent?.uptime)}</strong></div></section>${hintText ? `<p class="hint control-hint">${escapeHtml(hintText)}</p>` : ""}${busyPanel(s)}${liveRegion(s)}`;
}

export function pageParts(s: State, windows: boolean, page: PageParts): void {
  // Behind the open preview the page is inert: no focus, no clicks, nothing read out.
  page.add(`<div class="shell${s.view === "logs" ? " logs-view" : ""}"${s.preview ? " inert" : ""}>`);
  block(page, "head", "head", head(s));
  page.region("tabs", tabs(s.view));
  currentView(s, windows, page);
  page.add("</div>");
  page.region("preview", previewDialog(s));
}

export function pageMarkup(s: State, windows: boolean): string {
  return draw((page) => pageParts(s, windows, page));
}

/** What an element is among its siblings: its own key (a job or printer row carries its id, so
 * its nodes move with it when rows come and go above it), its control identity when it has
 * one, else its tag and class. The page frame and the preview keep theirs across views (their
 * class changes). */
function siblingName(el: Element, top: boolean): string {
  const id =
    el.getAttribute("data-key") ??
    el.getAttribute("data-action") ?? el.getAttribute("data-view") ?? el.getAttribute("name") ?? el.getAttribute("data-job-select");
  if (id !== null) return `${el.tagName}=${id}`;
  return `${el.tagName}.${(top ? el.classList[0] : el.getAttribute("class")) ?? ""}`;
}

/** Every element gets a key: its parent's key, its sibling name and how many earlier siblings
 * share that name. The differ then matches elements by place and kind, and an element that
 * appears or goes (an error line, the busy panel) is put in or taken out without moving or
 * rebuilding its neighbours, which would cost them their focus. Keys are taken before anything
 * changes and kept for the whole patch. */
function keyer(roots: Set<Node>) {
  const keys = new Map<Node, string>();
  const names = new Map<Element, string>();
  const nameOf = (el: Element, top: boolean): string => {
    let name = names.get(el);
    if (name === undefined) names.set(el, (name = siblingName(el, top)));
    return name;
  };
  const key = (node: Node): string | undefined => {
    if (node.nodeType !== Node.ELEMENT_NODE) return undefined;
    let k = keys.get(node);
    if (k !== undefined) return k;
    const el = node as Element;
    const parent = el.parentNode;
    const top = !parent || roots.has(parent);
    const name = nameOf(el, top);
    let n = 0;
    for (let sib = el.previousElementSibling; sib; sib = sib.previousElementSibling) {
      if (nameOf(sib, top) === name) n++;
    }
    k = `${top ? "" : key(parent!)}/${name}#${n}`;
    keys.set(node, k);
    return k;
  };
  return key;
}

const FIELDS = "input:not([type=checkbox]),select,textarea";
const FOCUSABLE = "button,input,select,textarea,[tabindex]";

interface FocusNote {
  active: HTMLElement;
  /** The rows after the focused element's row, nearest first. */
  following: Element[];
  control: string | null;
}

function noteFocus(root: HTMLElement): FocusNote | null {
  const active = document.activeElement as HTMLElement | null;
  if (!active || !root.contains(active)) return null;
  const following: Element[] = [];
  for (let row = active.closest("[data-key]")?.nextElementSibling; row; row = row.nextElementSibling) following.push(row);
  const control = active.getAttribute("data-action") ?? (active.hasAttribute("data-job-select") ? "job-select" : null);
  return { active, following, control };
}

/** A moved element gets its focus back. When the focused element went, the focus goes to the
 * same control of the next row that stayed, else to the list's heading: never to the page's
 * body, where the next Tab would start from the top. */
function restoreFocus(root: HTMLElement, note: FocusNote | null): void {
  if (!note || document.activeElement === note.active) return;
  if (note.active.isConnected) {
    note.active.focus({ preventScroll: true });
    return;
  }
  const row = note.following.find((r) => r.isConnected);
  const same = note.control === "job-select" ? "[data-job-select]" : note.control ? `[data-action="${note.control}"]` : FOCUSABLE;
  const next = row?.querySelector<HTMLElement>(same) ?? row?.querySelector<HTMLElement>(FOCUSABLE);
  (next ?? root.querySelector<HTMLElement>("h2[tabindex]"))?.focus({ preventScroll: true });
}

/** The differ's settings for one patch; `roots` are the parents of the two trees' tops. */
function morphOptions(roots: Set<Node>) {
  const key = keyer(roots);
  // The differ appends a new or moved element at the end of its parent; put it instead right
  // after the sibling placed last, and leave it where it is when it is already there.
  const placed = new Map<Node, Node>();
  return {
    getNodeKey: key,
    onBeforeElUpdated: (from: HTMLElement, to: HTMLElement) => {
      if (from.parentNode) placed.set(from.parentNode, from);
      // A part whose markup did not change is left alone, unless it holds a field whose text
      // may differ from its markup (an edit that a reload must undo). The differ would also
      // clear and set again every option's choice.
      return !(from.isEqualNode(to) && !from.matches(FIELDS) && !from.querySelector(FIELDS));
    },
    addChild: (parent: Node, child: Node) => {
      const last = placed.get(parent);
      let at = last ? last.nextSibling : parent.firstChild;
      while (at && !(at instanceof Element)) at = at.nextSibling;
      if (at !== child) parent.insertBefore(child, at);
      placed.set(parent, child);
    },
  };
}

/** Patches `root` to hold `markup`. */
export function patch(root: HTMLElement, markup: string): void {
  const next = document.createElement("template");
  next.innerHTML = `<main>${markup}</main>`;
  const target = next.content.firstElementChild as HTMLElement;
  const focus = noteFocus(root);
  morphdom(root, target, { childrenOnly: true, ...morphOptions(new Set<Node>([root, target])) });
  restoreFocus(root, focus);
}

/** Patches each live region element to hold its new markup; the markup of all of them is
 * parsed at once, since each parse has a cost of its own. */
function patchRegions(live: Element[], markup: string[]): void {
  const next = document.createElement("template");
  next.innerHTML = markup.join("");
  const targets = [...next.content.children];
  live.forEach((element, i) => {
    const target = targets[i];
    if (target) morphdom(element, target, morphOptions(new Set<Node>([element.parentNode!, next.content])));
  });
}

/** Draws the page and patches what changed: nothing when every region's markup is as before,
 * the changed regions alone when the frame is the same, else the whole page. */
function update(root: HTMLElement, s: State, windows: boolean): void {
  const last = drawn.get(root);
  const page = new PageParts(last?.rows);
  pageParts(s, windows, page);
  drawn.set(root, { frame: page.frame, keys: page.keys, html: page.html, rows: page.kept });
  if (!last || !sameFrame(last.frame, page.frame)) {
    patch(root, page.markup());
    return;
  }
  const changed: number[] = [];
  page.html.forEach((html, i) => {
    if (html !== last.html[i]) changed.push(i);
  });
  if (!changed.length) return;
  const live = root.querySelectorAll("[data-r]");
  const focus = noteFocus(root);
  const elements = changed.map((i) => live[i]).filter((e): e is Element => !!e);
  if (elements.length === changed.length) patchRegions(elements, changed.map((i) => page.html[i]!));
  else patch(root, page.markup());
  restoreFocus(root, focus);
}

export function render(ctx: Ctx): void {
  ctx.v.renders++;
  // The page behind the open preview does not scroll.
  const html = ctx.root.ownerDocument.documentElement;
  if (html.classList.contains("modal") !== !!ctx.s.preview) html.classList.toggle("modal", !!ctx.s.preview);
  const logs = ctx.s.view === "logs";
  const noted = logs ? noteLogScroll(ctx.root) : null;
  update(ctx.root, ctx.s, ctx.windows);
  if (logs) restoreLogScroll(ctx.root, noted);
  // The kept preview image keeps the size it was given, but a patch resets its style.
  if (ctx.s.preview) layoutPreview(ctx);
}
