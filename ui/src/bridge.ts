// Typed access to the shell's command bridge. The shell injects `window.__NORVANTA__` before any
// page script runs; a call resolves with the JSON result or rejects with the error text.

import type { DownloadEvent, UpdateHandle } from "./types";

export interface AutomaticCheck {
  update: UpdateHandle | null;
  /** When the check ran (ms since the epoch). */
  checkedAt: number;
}

export interface NativeBridge {
  invoke(name: string, args?: object): Promise<unknown>;
  channel(callback: (event: unknown) => void): number;
}

declare global {
  interface Window {
    __NORVANTA__?: NativeBridge;
  }
}

function native(): NativeBridge {
  const bridge = window.__NORVANTA__;
  if (!bridge) throw new Error("Native bridge unavailable");
  return bridge;
}

/** One bridge call; a missing bridge becomes a rejection, never a throw. */
export function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  try {
    return native().invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export const appVersion = () => invoke<string>("application.version");
export const updateMode = () => invoke<string>("application_update_mode");
export const openUrl = (url: string) => invoke("open_url", { url });
export const openStorageFolder = (kind: string) => invoke("open_storage_folder", { kind });
export const openLogsFolder = () => invoke("open_logs_folder");
/** Writes the support report into the user's Downloads folder; answers the file's path. */
export const saveSupportReport = () => invoke<string>("save_support_report");
export const revealJobFile = (jobId: string, kind: string) => invoke("reveal_job_file", { jobId, kind });
/** Opens the job's local file with the desktop's default application. */
export const openJobFile = (jobId: string, kind: string) => invoke("open_job_file", { jobId, kind });
export const prepareForAppUpdate = () => invoke("prepare_for_app_update");
export const recoverAfterFailedUpdate = () => invoke("recover_after_failed_update");
/** The shell runs its agent start sequence again, for an agent that is not running. */
export const startAgent = () => invoke("start_agent");

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 600_000;

/** The automatic check: the shell may answer with the result of a check it ran itself while no
 * page existed, and never runs its own alongside the page's. */
export const automaticCheck = () => invoke<AutomaticCheck>("updater.automatic_check");

/** The state this page reported before the shell released its view, handed over once. */
export const takeState = () => invoke<unknown>("page.take_state");
export const reportState = (state: unknown, busy: boolean) => invoke("page.report_state", { state, busy });

export const checkUpdate = () =>
  invoke<UpdateHandle | null>("updater.check", { timeout: UPDATE_CHECK_TIMEOUT_MS });

/** Downloads and verifies the release; progress events arrive on a channel of their own. */
export function downloadUpdate(rid: number, onEvent: (event: DownloadEvent) => void): Promise<unknown> {
  try {
    const channel = native().channel((event) => onEvent(event as DownloadEvent));
    return invoke("updater.download", { rid, onEvent: channel, timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
  } catch (error) {
    return Promise.reject(error);
  }
}

export const installUpdate = (rid: number) => invoke("updater.install", { rid });
export const releaseUpdate = (rid: number) => invoke("resources.close", { rid });
export const restartApp = () => invoke("process.restart");
