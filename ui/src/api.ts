// The agent's HTTP API on the loopback interface. Each call rejects with one short text and
// never touches the page state; callers decide where the text shows.

import type { AgentConfig, AgentStatus, Job, LogExcerpt, MaintenanceResult, Printer } from "./types";

/** The agent's API on the page's own origin: the shell passes these requests to the agent, on
 * connections it has checked, and the page itself never reaches the network. */
export const AGENT_BASE_URL = "/agent";
/** Set by the shell's relay on its own failures only; an answer of the agent never has it. */
export const RELAY_HEADER = "X-Norvanta-Relay";
export const OTHER_USER_TEXT = "Port 49210 is held by a program of another user";
const JOB_PAGE = "?page=1&pageSize=20";
const JSON_TYPE = "application/json";
const ACCEPT_JSON = { Accept: JSON_TYPE };
const SEND_JSON = { Accept: JSON_TYPE, "Content-Type": JSON_TYPE };

/** An agent that takes the connection and never answers would otherwise hold the page on its
 * last answer for good: reads end after 10 s, requests that change something after 30 s. */
export const READ_LIMIT_MS = 10_000;
export const CHANGE_LIMIT_MS = 30_000;

export const noAnswerText = (limitMs: number) => `The agent did not answer within ${limitMs / 1000} s`;

/** The request never reached an agent: nothing listens on the port. The text is the webview's
 * own, kept for support. */
export class AgentUnreachable extends Error {}

let changesInFlight = 0;
let onChangesInFlight: (() => void) | null = null;

/** How many requests that change something have not ended yet. */
export const changesPending = () => changesInFlight;
/** Called whenever that number changes. */
export function watchChanges(listener: (() => void) | null): void {
  onChangesInFlight = listener;
}

/** The program on the agent port is not this user's: the shell sent it nothing. */
export class AgentHeldByOtherUser extends Error {}

/** The relay's own failure, told by its header alone; an agent's answer passes as it is. */
async function relayFailure(response: Response): Promise<Error | null> {
  const kind = response.headers.get(RELAY_HEADER);
  if (!kind) return null;
  if (kind === "other-user") return new AgentHeldByOtherUser(OTHER_USER_TEXT);
  const text = (await response.text().catch(() => "")) || `The shell could not reach the agent (${kind})`;
  return kind === "unreachable" ? new AgentUnreachable(text) : new Error(text);
}

/** One request, its answer read by `use`, all within the time limit. Our own text names the
 * limit; the webviews' abort messages differ. */
async function exchange<T>(path: string, init: RequestInit, use: (response: Response) => Promise<T>): Promise<T> {
  const changes = (init.method ?? "GET") !== "GET";
  const limit = changes ? CHANGE_LIMIT_MS : READ_LIMIT_MS;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limit);
  if (changes) {
    changesInFlight++;
    onChangesInFlight?.();
  }
  try {
    let response: Response;
    try {
      response = await fetch(AGENT_BASE_URL + path, { ...init, signal: abort.signal });
    } catch (error) {
      // A rejection without an HTTP status: no agent took the request.
      throw abort.signal.aborted ? error : new AgentUnreachable(error instanceof Error ? error.message : String(error));
    }
    const failed = await relayFailure(response);
    if (failed) throw failed;
    const result = await use(response);
    // An answer cut off by the limit may still have been read as "no body".
    if (abort.signal.aborted) throw abort.signal.reason;
    return result;
  } catch (error) {
    throw abort.signal.aborted ? new Error(noAnswerText(limit)) : error;
  } finally {
    clearTimeout(timer);
    if (changes) {
      changesInFlight--;
      onChangesInFlight?.();
    }
  }
}

/** The status code, then the agent's own reason when its answer carries a JSON `error` text:
 * "Save failed with 400: agent_port must be a port number from 1 to 65535". */
async function failureText(failure: string, response: Response): Promise<string> {
  const answer = (await response.json().catch(() => null)) as { error?: unknown } | null;
  const reason = answer?.error;
  return `${failure} ${response.status}${typeof reason === "string" && reason ? `: ${reason}` : ""}`;
}

function request<T = void>(path: string, failure: string, init: RequestInit = {}, use?: (r: Response) => Promise<T>): Promise<T> {
  return exchange(path, init, async (response) => {
    if (!response.ok) throw new Error(await failureText(failure, response));
    return use ? use(response) : (undefined as T);
  });
}

/** The last answer of each read, as text and as read. Polls bring the same answer again and
 * again: it is then neither parsed nor drawn again, since the page gets the same records. The
 * page never changes a record it was given. */
const lastAnswers = new Map<string, { text: string; value: unknown }>();

function getJson<T>(path: string, failure: string, method = "GET"): Promise<T> {
  return request(path, failure, { method, headers: ACCEPT_JSON }, async (r) => {
    const text = await r.text();
    const key = `${method} ${path}`;
    const last = lastAnswers.get(key);
    if (last?.text === text) return last.value as T;
    const value = JSON.parse(text) as T;
    lastAnswers.set(key, { text, value });
    return value;
  });
}

/** Entries that are not records are skipped, so one bad entry cannot stop the list's view. */
function records<T>(list: unknown): T[] {
  return Array.isArray(list) ? list.filter((e) => e !== null && typeof e === "object" && !Array.isArray(e)) : [];
}

const jobList = (page: unknown) => records<Job>((page as { jobs?: unknown } | null)?.jobs);
const printerList = (list: unknown) => records<Printer>(list);

export const readStatus = () => getJson<AgentStatus>("/status", "Agent returned");

export async function requestRestart(): Promise<void> {
  await request("/restart", "Restart failed with");
}

export async function runMaintenance(dryRun: boolean): Promise<MaintenanceResult> {
  const answer = await request(
    "/maintenance/run",
    "Maintenance failed with",
    { method: "POST", headers: SEND_JSON, body: JSON.stringify({ dryRun }) },
    (r) => r.json() as Promise<unknown>,
  );
  return (answer ?? {}) as MaintenanceResult;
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
  const init = { method: "POST", headers: SEND_JSON, body: JSON.stringify({ jobIds }) };
  const answer = await request("/jobs/delete-local", "Job deletion returned", init, (r) => r.json().catch(() => null));
  const deleted = (answer as { deleted?: unknown } | null)?.deleted;
  return Array.isArray(deleted) ? (deleted as string[]) : [];
}

export const readPrinters = async () => printerList(await getJson("/getPrinters", "Printers returned"));
export const refreshPrinters = async () =>
  printerList(await getJson("/refresh/printers", "Printer refresh returned", "POST"));

export const readLogs = () => getJson<LogExcerpt>("/logs/recent?lines=180", "Logs returned");

export const svgPreviewUrl = (jobId: string) =>
  `${AGENT_BASE_URL}/svgs/${encodeURIComponent(jobId)}/preview`;
