import type { AgentConfig, AgentStatus, Job, LogExcerpt, Printer, UpdateHandle } from "./types";

export const STATUS_POLL_INTERVAL_MS = 5000;
export const VIEW_REFRESH_INTERVAL_MS = 10000;
export const UPDATE_CHECK_INTERVAL_MS = 43_200_000;
export const LOG_FOLLOW_THRESHOLD_PX = 48;
/** Wait before the first status read after a restart request or a save. */
export const AGENT_RETURN_DELAY_MS = 1200;
export const AGENT_RETURN_ATTEMPTS = 12;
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

export interface State {
  loading: boolean;
  error: string | null;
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
  printers: Printer[];
  printersLoading: boolean;
  printersError: string | null;
  logs: LogExcerpt | null;
  logsLoading: boolean;
  logsError: string | null;
  logCopied: boolean;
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
}

export function initialState(): State {
  return {
    loading: true,
    error: null,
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
    printers: [],
    printersLoading: false,
    printersError: null,
    logs: null,
    logsLoading: false,
    logsError: null,
    logCopied: false,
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
    selectedJobIds: new Set(),
    jobsDeleting: false,
    jobsDeleteConfirming: false,
    preview: null,
  };
}

export function initialVars(): PageVars {
  return { pendingUpdate: null, pollInFlight: false, lastViewRefreshAt: 0, dragState: null };
}

/** What the flows need from the page around them; tests pass their own. */
export interface Env {
  /** The window is visible and has the focus. */
  canPoll(): boolean;
  now(): number;
  later(fn: () => void, ms: number): void;
  confirm(question: string): boolean;
  copy(text: string): Promise<void>;
  /** The webview runs on Windows: hides the CUPS path and names the printer source. */
  windows: boolean;
}

export interface Ctx extends Env {
  s: State;
  v: PageVars;
  root: HTMLElement;
  render(): void;
}
