// The agent's HTTP API on the loopback interface. Each call rejects with one short text and
// never touches the page state; callers decide where the text shows.

import type { AgentConfig, AgentStatus, Job, LogExcerpt, MaintenanceResult, Printer } from "./types";

export const AGENT_BASE_URL = "http://127.0.0.1:49210";
const JOB_PAGE = "?page=1&pageSize=20";
const JSON_TYPE = "application/json";
const ACCEPT_JSON = { Accept: JSON_TYPE };
const SEND_JSON = { Accept: JSON_TYPE, "Content-Type": JSON_TYPE };

async function request(path: string, failure: string, init: RequestInit = {}): Promise<Response> {
  const response = await fetch(AGENT_BASE_URL + path, init);
  if (!response.ok) throw new Error(`${failure} ${response.status}`);
  return response;
}

async function getJson<T>(path: string, failure: string, method = "GET"): Promise<T> {
  return (await request(path, failure, { method, headers: ACCEPT_JSON })).json() as Promise<T>;
}

function jobList(page: unknown): Job[] {
  const jobs = (page as { jobs?: unknown } | null)?.jobs;
  return Array.isArray(jobs) ? (jobs as Job[]) : [];
}

function printerList(list: unknown): Printer[] {
  return Array.isArray(list) ? (list as Printer[]) : [];
}

export const readStatus = () => getJson<AgentStatus>("/status", "Agent returned");

export async function requestRestart(): Promise<void> {
  await request("/restart", "Restart failed with");
}

export async function runMaintenance(dryRun: boolean): Promise<MaintenanceResult> {
  const response = await request("/maintenance/run", "Maintenance failed with", {
    method: "POST",
    headers: SEND_JSON,
    body: JSON.stringify({ dryRun }),
  });
  return ((await response.json()) ?? {}) as MaintenanceResult;
}

export const readConfig = () => getJson<AgentConfig>("/retrieveConfig", "Config returned");

export const CONFIG_KEYS = [
  "agent_name",
  "agent_port",
  "label_server",
  "cups_path",
  "loglevel",
  "velkor_issuer",
  "velkor_app_id",
  "velkor_client_id",
  "velkor_client_secret",
] as const;

/** The nine keys the agent accepts, in its order; empty, absent or zero values go as "". */
export function saveBody(config: AgentConfig): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  for (const key of CONFIG_KEYS) {
    const value = config[key];
    const empty = value == null || value === "" || value === 0;
    body[key] = empty ? (key === "loglevel" ? "info" : "") : value;
  }
  return body;
}

export async function saveConfig(config: AgentConfig): Promise<void> {
  await request("/changeServerSettings", "Save failed with", {
    method: "POST",
    headers: { Accept: "text/plain", "Content-Type": JSON_TYPE },
    body: JSON.stringify(saveBody(config)),
  });
}

export const readJobs = async () => jobList(await getJson("/jobs" + JOB_PAGE, "Jobs returned"));
export const refreshJobs = async () =>
  jobList(await getJson("/refresh/jobs" + JOB_PAGE, "Job refresh returned", "POST"));

export async function deleteLocalJobs(jobIds: string[]): Promise<string[]> {
  const response = await fetch(AGENT_BASE_URL + "/jobs/delete-local", {
    method: "POST",
    headers: SEND_JSON,
    body: JSON.stringify({ jobIds }),
  });
  // The agent explains a refusal in a JSON `error`; anything else falls back to the status.
  const answer = (await response.json().catch(() => null)) as { error?: unknown; deleted?: unknown } | null;
  if (!response.ok) {
    const reason = answer?.error;
    throw new Error(typeof reason === "string" && reason ? reason : `Job deletion returned ${response.status}`);
  }
  return Array.isArray(answer?.deleted) ? (answer.deleted as string[]) : [];
}

export const readPrinters = async () => printerList(await getJson("/getPrinters", "Printers returned"));
export const refreshPrinters = async () =>
  printerList(await getJson("/refresh/printers", "Printer refresh returned", "POST"));

export const readLogs = () => getJson<LogExcerpt>("/logs/recent?lines=180", "Logs returned");

export const pdfUrl = (jobId: string) => `${AGENT_BASE_URL}/pdfs/${encodeURIComponent(jobId)}`;
export const svgPreviewUrl = (jobId: string) =>
  `${AGENT_BASE_URL}/svgs/${encodeURIComponent(jobId)}/preview`;
