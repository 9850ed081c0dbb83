import { afterEach, describe, expect, it, vi } from "vitest";
import * as api from "../src/api";
import { fakeAgent } from "./helpers";

afterEach(() => vi.unstubAllGlobals());

const JSON_ACCEPT = { Accept: "application/json" };
const JSON_SEND = { Accept: "application/json", "Content-Type": "application/json" };

describe("requests", () => {
  it.each<[string, () => Promise<unknown>, string, string, Record<string, string>, string | undefined]>([
    ["read status", () => api.readStatus(), "GET", "/status", JSON_ACCEPT, undefined],
    ["request restart", () => api.requestRestart(), "GET", "/restart", {}, undefined],
    ["dry run", () => api.runMaintenance(true), "POST", "/maintenance/run", JSON_SEND, '{"dryRun":true}'],
    ["clean-up", () => api.runMaintenance(false), "POST", "/maintenance/run", JSON_SEND, '{"dryRun":false}'],
    ["read configuration", () => api.readConfig(), "GET", "/retrieveConfig", JSON_ACCEPT, undefined],
    ["read jobs", () => api.readJobs(), "GET", "/jobs?page=1&pageSize=20", JSON_ACCEPT, undefined],
    ["refresh jobs", () => api.refreshJobs(), "POST", "/refresh/jobs?page=1&pageSize=20", JSON_ACCEPT, undefined],
    ["delete local jobs", () => api.deleteLocalJobs(["a", "b"]), "POST", "/jobs/delete-local", JSON_SEND, '{"jobIds":["a","b"]}'],
    ["read printers", () => api.readPrinters(), "GET", "/getPrinters", JSON_ACCEPT, undefined],
    ["refresh printers", () => api.refreshPrinters(), "POST", "/refresh/printers", JSON_ACCEPT, undefined],
    ["read logs", () => api.readLogs(), "GET", "/logs/recent?lines=180", JSON_ACCEPT, undefined],
  ])("%s", async (_name, call, method, path, headers, body) => {
    const agent = fakeAgent({ [`${method} ${path}`]: { body: {} } });
    await call();
    expect(agent.calls).toEqual([{ method, path, headers, body }]);
    expect(agent.fetch.mock.calls[0]![0]).toBe(`/agent${path}`);
  });

  it("saves with a text answer accepted and the nine keys", async () => {
    const agent = fakeAgent({ "POST /changeServerSettings": { raw: "OK" } });
    await api.saveConfig({ agent_name: "n", loglevel: "warn" });
    const call = agent.calls[0]!;
    expect(call.headers).toEqual({ Accept: "text/plain", "Content-Type": "application/json" });
    expect(Object.keys(JSON.parse(call.body!))).toEqual([...api.CONFIG_KEYS]);
  });
});

describe("repeated answers", () => {
  it("the same answer again gives the same records, a changed one new records", async () => {
    let jobs = [{ _id: "a", state: "done" }, { _id: "b", state: "queued" }];
    fakeAgent({ "GET /jobs?page=1&pageSize=20": () => ({ body: { jobs } }) });
    const first = await api.readJobs();
    const again = await api.readJobs();
    expect(again[0]).toBe(first[0]);
    expect(again[1]).toBe(first[1]);
    jobs = [{ _id: "a", state: "done" }, { _id: "b", state: "done" }];
    const changed = await api.readJobs();
    expect(changed).toEqual(jobs);
    expect(changed[1]).not.toBe(first[1]);
  });

  it("a read and a refresh of the same list are remembered apart, and a bad answer still fails", async () => {
    const body = { jobs: [{ _id: "a" }] };
    let raw: string | undefined;
    fakeAgent({
      "GET /jobs?page=1&pageSize=20": () => (raw ? { raw } : { body }),
      "POST /refresh/jobs?page=1&pageSize=20": { body },
    });
    const read = await api.readJobs();
    const refreshed = await api.refreshJobs();
    expect(refreshed).toEqual(read);
    raw = "{not json";
    await expect(api.readJobs()).rejects.toThrow();
    raw = undefined;
    expect(await api.readJobs()).toEqual(read);
  });
});

describe("error texts", () => {
  it.each<[string, () => Promise<unknown>, string, string]>([
    ["status", () => api.readStatus(), "GET /status", "Agent returned 503"],
    ["restart", () => api.requestRestart(), "GET /restart", "Restart failed with 503"],
    ["maintenance", () => api.runMaintenance(true), "POST /maintenance/run", "Maintenance failed with 503"],
    ["config", () => api.readConfig(), "GET /retrieveConfig", "Config returned 503"],
    ["save", () => api.saveConfig({}), "POST /changeServerSettings", "Save failed with 503"],
    ["jobs", () => api.readJobs(), "GET /jobs?page=1&pageSize=20", "Jobs returned 503"],
    ["job refresh", () => api.refreshJobs(), "POST /refresh/jobs?page=1&pageSize=20", "Job refresh returned 503"],
    ["deletion", () => api.deleteLocalJobs(["x"]), "POST /jobs/delete-local", "Job deletion returned 503"],
    ["printers", () => api.readPrinters(), "GET /getPrinters", "Printers returned 503"],
    ["printer refresh", () => api.refreshPrinters(), "POST /refresh/printers", "Printer refresh returned 503"],
    ["logs", () => api.readLogs(), "GET /logs/recent?lines=180", "Logs returned 503"],
  ])("%s answered 503", async (_name, call, route, message) => {
    fakeAgent({ [route]: { status: 503, raw: "Service Unavailable" } });
    await expect(call()).rejects.toThrow(new Error(message));
  });

  it("a stopped agent gives the webview's own network error, marked as unreachable", async () => {
    fakeAgent({ "GET /status": new TypeError("Could not connect to 127.0.0.1: Connection refused") });
    const failure = api.readStatus();
    await expect(failure).rejects.toThrow("Could not connect to 127.0.0.1: Connection refused");
    await expect(failure).rejects.toBeInstanceOf(api.AgentUnreachable);
  });

  // The shell's relay says what failed by its header alone; the agent's own answers pass as they are.
  it.each([
    ["nothing listens", "unreachable", "The local agent could not be reached", api.AgentUnreachable],
    ["another user's program", "other-user", "Port 49210 is held by a program of another user", api.AgentHeldByOtherUser],
    ["a broken answer", "bad-answer", "The agent's answer was cut off", Error],
  ])("the relay's failure: %s", async (_name, kind, message, type) => {
    fakeAgent({ "GET /status": { status: 502, raw: kind === "other-user" ? "anything" : message, headers: { "X-Norvanta-Relay": kind } } });
    const failure = api.readStatus();
    await expect(failure).rejects.toThrow(message);
    await expect(failure).rejects.toBeInstanceOf(type);
  });

  it("an agent's own 502 is the agent's answer", async () => {
    fakeAgent({ "GET /status": { status: 502, raw: "bad gateway" } });
    const failure = api.readStatus();
    await expect(failure).rejects.toThrow(new Error("Agent returned 502"));
    await expect(failure).rejects.not.toBeInstanceOf(api.AgentUnreachable);
  });

  it("an HTTP failure is not taken for an unreachable agent", async () => {
    fakeAgent({ "GET /status": { status: 500 } });
    await expect(api.readStatus()).rejects.not.toBeInstanceOf(api.AgentUnreachable);
  });

  // The agent's own reason follows the status-code text; without one, the status-code text alone.
  it.each<[string, () => Promise<unknown>, string, { status: number; body?: unknown; raw?: string }, string]>([
    ["save with a reason", () => api.saveConfig({}), "POST /changeServerSettings", { status: 400, body: { error: "agent_port must be a port number from 1 to 65535" } }, "Save failed with 400: agent_port must be a port number from 1 to 65535"],
    ["maintenance with a reason", () => api.runMaintenance(false), "POST /maintenance/run", { status: 409, body: { error: "A clean-up is already running" } }, "Maintenance failed with 409: A clean-up is already running"],
    ["restart with an empty reason", () => api.requestRestart(), "GET /restart", { status: 500, body: { error: "" } }, "Restart failed with 500"],
    ["jobs with a plain-text body", () => api.readJobs(), "GET /jobs?page=1&pageSize=20", { status: 502, raw: "Bad gateway" }, "Jobs returned 502"],
  ])("%s", async (_name, call, route, answer, message) => {
    fakeAgent({ [route]: answer });
    await expect(call()).rejects.toThrow(new Error(message));
  });

  it.each<[string, { status: number; body?: unknown; raw?: string }, string]>([
    ["409 with a JSON error", { status: 409, body: { error: "Job 7 is still printing" } }, "Job deletion returned 409: Job 7 is still printing"],
    ["500 with an HTML body", { status: 500, raw: "<html><body>Internal error</body></html>" }, "Job deletion returned 500"],
    ["400 with JSON but no error text", { status: 400, body: { error: 12 } }, "Job deletion returned 400"],
  ])("deletion %s", async (_name, answer, message) => {
    fakeAgent({ "POST /jobs/delete-local": answer });
    await expect(api.deleteLocalJobs(["7"])).rejects.toThrow(new Error(message));
  });
});

describe("answers", () => {
  it.each<[string, unknown, unknown[]]>([
    ["a page with jobs", { jobs: [{ _id: "1" }] }, [{ _id: "1" }]],
    ["a page without jobs", { total: 0 }, []],
    ["jobs that are not a list", { jobs: "none" }, []],
    ["a null page", null, []],
  ])("job page: %s", async (_name, page, jobs) => {
    fakeAgent({ "GET /jobs?page=1&pageSize=20": { body: page } });
    await expect(api.readJobs()).resolves.toEqual(jobs);
  });

  it.each<[string, unknown, string[]]>([
    ["deleted list", { deleted: ["a"] }, ["a"]],
    ["no deleted list", {}, []],
  ])("deletion: %s", async (_name, body, deleted) => {
    fakeAgent({ "POST /jobs/delete-local": { body } });
    await expect(api.deleteLocalJobs(["a"])).resolves.toEqual(deleted);
  });

  it("printer answers that are not a list become an empty list", async () => {
    fakeAgent({ "GET /getPrinters": { body: { printers: [] } } });
    await expect(api.readPrinters()).resolves.toEqual([]);
  });
});

describe("addresses", () => {
  it.each([
    ["plain id", "job-1", "/agent/svgs/job-1/preview"],
    ["slash and question mark", "a/b?c", "/agent/svgs/a%2Fb%3Fc/preview"],
    ["line break", "a\r\nb", "/agent/svgs/a%0D%0Ab/preview"],
  ])("%s", (_name, id, svg) => {
    expect(api.svgPreviewUrl(id)).toBe(svg);
  });
});

describe("list entries that are not records", () => {
  const BAD = [null, 7, "job", true, ["nested"]];
  const job = { _id: "a", state: "done" };
  const printer = { name: "Zebra", active: true };
  it.each<[string, string, unknown, () => Promise<unknown>, unknown]>([
    ["read jobs", "GET /jobs?page=1&pageSize=20", { jobs: [...BAD, job] }, () => api.readJobs(), [job]],
    ["refresh jobs", "POST /refresh/jobs?page=1&pageSize=20", { jobs: [job, ...BAD, job] }, () => api.refreshJobs(), [job, job]],
    ["read printers", "GET /getPrinters", [printer, ...BAD], () => api.readPrinters(), [printer]],
    ["refresh printers", "POST /refresh/printers", [...BAD], () => api.refreshPrinters(), []],
  ])("%s skips them and keeps the rest", async (_name, route, body, call, list) => {
    fakeAgent({ [route]: { body } });
    await expect(call()).resolves.toEqual(list);
  });
});

describe("an agent that never answers", () => {
  afterEach(() => vi.useRealTimers());

  /** Takes every request and never answers; like a real fetch, it gives up when aborted. */
  function silentAgent(headersOnly = false) {
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => {
        const body = new ReadableStream({
          start(controller) {
            init.signal!.addEventListener("abort", () => controller.error(new DOMException("aborted", "AbortError")));
          },
        });
        return new Promise<Response>((resolve, reject) => {
          if (headersOnly) resolve(new Response(body, { status: 200 }));
          init.signal!.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
        });
      }),
    );
  }

  it.each<[string, () => Promise<unknown>, number]>([
    ["read status", () => api.readStatus(), 10],
    // Restart and save read no body, so an answer's headers end them.
    ["request restart", () => api.requestRestart(), 10],
    ["read configuration", () => api.readConfig(), 10],
    ["read jobs", () => api.readJobs(), 10],
    ["read printers", () => api.readPrinters(), 10],
    ["read logs", () => api.readLogs(), 10],
    ["save configuration", () => api.saveConfig({}), 30],
    ["delete local jobs", () => api.deleteLocalJobs(["a"]), 30],
    ["run maintenance", () => api.runMaintenance(false), 30],
    ["refresh jobs", () => api.refreshJobs(), 30],
    ["refresh printers", () => api.refreshPrinters(), 30],
  ])("%s fails after its limit with our own text", async (_name, call, seconds) => {
    const readsBody = !["request restart", "save configuration"].includes(_name);
    for (const headersOnly of readsBody ? [false, true] : [false]) {
      vi.useFakeTimers();
      silentAgent(headersOnly);
      let outcome: unknown = "pending";
      call().then(
        () => (outcome = "resolved"),
        (e: Error) => (outcome = e.message),
      );
      await vi.advanceTimersByTimeAsync(seconds * 1000 - 1);
      expect(outcome).toBe("pending");
      await vi.advanceTimersByTimeAsync(1);
      expect(outcome, headersOnly ? "answer without a body" : "no answer").toBe(`The agent did not answer within ${seconds} s`);
      vi.useRealTimers();
    }
  });

  it("a request that fails on its own keeps the webview's text and leaves no timer", async () => {
    vi.useFakeTimers();
    fakeAgent({});
    await expect(api.readStatus()).rejects.toThrow("Load failed");
    expect(vi.getTimerCount()).toBe(0);
  });
});
