import type { AgentConfig, AgentStatus, Job, LogExcerpt, Printer, UpdateHandle } from "./types";

export const STATUS_POLL_INTERVAL_MS = 5000;
export const VIEW_REFRESH_INTERVAL_MS = 10000;
export const UPDATE_CHECK_INTERVAL_MS = 43_200_000;
export const LOG_FOLLOW_THRESHOLD_PX = 48;
/** Wait before the first status read after a restart request or a save. */
export const AGENT_RETURN_DELAY_MS = 1200;
export const AGENT_RETURN_ATTEMPTS = 12;
export const AGENT_GONE = "The agent did not come back. Check the logs folder.";
export const AGENT_RETURN_SPACING_MS = 1000;
export const COPY_FEEDBACK_MS = 1800;

export type View = "status" | "printers" | "jobs" | "logs" | "settings";
export const VIEWS: readonly View[] = ["status", "printers", "jobs", "logs", "settings"];

export interface Preview {
  jobId: string;
  title: string;
  zoom: number;
  x: number;
  y: number;
}

/** Where a failed desktop action's text shows; it clears when that action next succeeds. */
export type ActionKind = "link" | "storage-folder" | "logs-folder" | "job-file" | "support-report";

export interface State {
  loading: boolean;
  /** The Refresh of the controls is reading the status. */
  refreshing: boolean;
  error: string | null;
  /** The last status read reached no agent at all (not an HTTP failure, not a time-out). */
  agentDown: boolean;
  /** The program on the agent port is another user's; the shell sends it nothing. */
  agentHeld: boolean;
  /** The wait after a restart or a save ended without an answer. */
  restartMessage: string | null;
  status: AgentStatus | null;
  config: AgentConfig | null;
  configError: string | null;
  configLoading: boolean;
  configSaving: boolean;
  configMessage: string | null;
  restartPending: boolean;
  restarting: boolean;
  jobs: Job[];
  jobsLoading: boolean;
  jobsError: string | null;
  /** When the list was last read successfully (ms), for the stale mark during an outage. */
  jobsUpdatedAt: number | null;
  printers: Printer[];
  printersLoading: boolean;
  printersError: string | null;
  printersUpdatedAt: number | null;
  logs: LogExcerpt | null;
  logsLoading: boolean;
  logsError: string | null;
  logCopied: boolean;
  /** A support report is being made (it may take up to 30 s). */
  supportReportSaving: boolean;
  /** Where the last support report went. */
  supportReportPath: string | null;
  view: View;
  copied: boolean;
  updateChecking: boolean;
  updateInstalling: boolean;
  updateMode: string;
  updateMessage: string | null;
  appVersion: string;
  availableAppVersion: string | null;
  lastUpdateCheckAt: string | null;
  maintenanceRunning: boolean;
  maintenanceMessage: string | null;
  cleanConfirming: boolean;
  actionErrors: Partial<Record<ActionKind, string>>;
  /** Jobs whose preview image failed to load: they show "No preview". */
  brokenPreviews: Set<string>;
  selectedJobIds: Set<string>;
  jobsDeleting: boolean;
  jobsDeleteConfirming: boolean;
  preview: Preview | null;
}

export interface DragState {
  pointerId: number;
  startX: number;
  startY: number;
  x: number;
  y: number;
}

/** Page variables that are not drawn. */
export interface PageVars {
  pendingUpdate: UpdateHandle | null;
  pollInFlight: boolean;
  lastViewRefreshAt: number;
  dragState: DragState | null;
  /** The page's zoom (CSS `zoom` on the root), 0.5 to 2; not kept across starts. */
  zoom: number;
  /** How many renders ran so far. */
  renders: number;
  /** The settings fields hold text the user typed since the agent's configuration was read. */
  configEdited: boolean;
}

export function initialState(): State {
  return {
    loading: true,
    refreshing: false,
    error: null,
    agentDown: false,
    agentHeld: false,
    restartMessage: null,
    status: null,
    config: null,
    configError: null,
    configLoading: false,
    configSaving: false,
    configMessage: null,
    restartPending: false,
    restarting: false,
    jobs: [],
    jobsLoading: false,
    jobsError: null,
    jobsUpdatedAt: null,
    printers: [],
    printersLoading: false,
    printersError: null,
    printersUpdatedAt: null,
    logs: null,
    logsLoading: false,
    logsError: null,
    logCopied: false,
    supportReportSaving: false,
    supportReportPath: null,
    view: "status",
    copied: false,
    updateChecking: false,
    updateInstalling: false,
    updateMode: "automatic",
    updateMessage: null,
    appVersion: "unknown",
    availableAppVersion: null,
    lastUpdateCheckAt: null,
    maintenanceRunning: false,
    maintenanceMessage: null,
    cleanConfirming: false,
    actionErrors: {},
    brokenPreviews: new Set(),
    selectedJobIds: new Set(),
    jobsDeleting: false,
    jobsDeleteConfirming: false,
    preview: null,
  };
}

export function initialVars(): PageVars {
  return { pendingUpdate: null, pollInFlight: false, lastViewRefreshAt: 0, dragState: null, zoom: 1, renders: 0, configEdited: false };
}

/** What the flows need from the page around them; tests pass their own. */
export interface Env {
  /** The window is visible and has the focus. */
  canPoll(): boolean;
  now(): number;
  later(fn: () => void, ms: number): void;
  copy(text: string): Promise<void>;
  /** The webview runs on Windows: hides the CUPS path and names the printer source. */
  windows: boolean;
}

export interface Ctx extends Env {
  s: State;
  v: PageVars;
  root: HTMLElement;
  render(): void;
  /** A restarting agent answers again: the view that shows its settings reads them anew. */
  agentReturned(): void;
}

/** Puts the focus on the first element matching `css`, after a render drew it. */
export function focusOn(ctx: Ctx, css: string): void {
  ctx.root.querySelector<HTMLElement>(css)?.focus();
}

/** Runs a desktop action; its failure shows until the same kind of action next succeeds. */
export function desktopAction(ctx: Ctx, kind: ActionKind, call: Promise<unknown>): Promise<void> {
  const errors = ctx.s.actionErrors;
  return call.then(
    () => {
      if (errors[kind] === undefined) return;
      delete errors[kind];
      ctx.render();
    },
    (error: unknown) => {
      errors[kind] = error instanceof Error ? error.message : String(error);
      ctx.render();
    },
  );
}

/** Whether a quiet read of a list, which drew nothing when it started, brought nothing to draw:
 * the same records in the same order, no failure before or after, and no render while it read
 * (one would have shown the list as loading). With the agent's status failing, the list shows
 * the time of its last read, which has just changed. */
export function quietReadChangedNothing(
  ctx: Ctx,
  before: { records: readonly object[]; error: string | null; renders: number },
  records: readonly object[],
  error: string | null,
): boolean {
  return (
    ctx.s.error === null &&
    before.error === null &&
    error === null &&
    ctx.v.renders === before.renders &&
    records.length === before.records.length &&
    records.every((record, i) => record === before.records[i])
  );
}
