import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { switchView } from "../src/events";
import { bindEvents } from "../src/events";
import { pollTick, readStatus, waitForAgent } from "../src/poll";
import { checkForUpdate, installUpdate } from "../src/update";
import { confirmDelete, loadJobs } from "../src/views/jobs";
import { loadPrinters } from "../src/views/printers";
import { saveConfig } from "../src/views/settings";
import { AGENT_GONE, CLEAN_QUESTION, copyPairing, restartAgent, runMaintenance } from "../src/views/status";
import { fakeAgent, fakeBridge, makeCtx, settle, text, type TestCtx } from "./helpers";

const ACTIVE = { agent: { state: "ACTIVE", name: "Desk", uptime: 60 } };
const DOWN = new TypeError("Load failed");

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__NORVANTA__;
});

function click(ctx: TestCtx, selector: string): void {
  const el = ctx.root.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`nothing matches ${selector}`);
  el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
}

describe("status reading", () => {
  it("the same answer again draws nothing; a changed answer or a failure draws", async () => {
    let answer: Error | { body: unknown } = { body: ACTIVE };
    fakeAgent({ "GET /status": () => answer });
    const ctx = makeCtx();
    await readStatus(ctx);
    const drawn = ctx.renders;
    await readStatus(ctx);
    expect(ctx.renders).toBe(drawn);
    answer = { body: { agent: { ...ACTIVE.agent, uptime: 3600 } } };
    await readStatus(ctx);
    expect(ctx.renders).toBe(drawn + 1);
    expect(text(ctx)).toContain("1h 0m");
    answer = DOWN;
    await readStatus(ctx);
    expect(ctx.renders).toBe(drawn + 2);
    expect(ctx.s.status).toBeNull();
  });

  it("stores the status and clears the error", async () => {
    fakeAgent({ "GET /status": { body: ACTIVE } });
    const ctx = makeCtx();
    ctx.s.error = "old";
    await readStatus(ctx);
    expect([ctx.s.status, ctx.s.error, ctx.s.loading]).toEqual([ACTIVE, null, false]);
    expect(ctx.root.querySelector(".status")!.textContent).toBe("ACTIVE");
  });

  it("a stopped agent shows OFFLINE, the error panel and 0m uptime", async () => {
    fakeAgent({ "GET /status": DOWN });
    const ctx = makeCtx();
    ctx.s.status = ACTIVE;
    await readStatus(ctx);
    expect(ctx.s.status).toBeNull();
    expect(ctx.root.querySelector(".status.offline")!.textContent).toBe("OFFLINE");
    expect(ctx.root.querySelector(".panel.error")!.textContent).toBe("The local agent is not running.Load failed");
    expect(text(ctx)).toContain("Uptime0m");
  });

  it("a status answer while the user types renders, and the field keeps its text and caret", async () => {
    fakeAgent({ "GET /status": DOWN });
    const ctx = makeCtx();
    Object.assign(ctx.s, { view: "settings", config: { agent_name: "Desk" } });
    bindEvents(ctx);
    ctx.render();
    const field = ctx.root.querySelector<HTMLInputElement>('input[name="agent_name"]')!;
    field.focus();
    field.value = "Desk 2";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.setSelectionRange(4, 4);
    await readStatus(ctx);
    expect(ctx.root.querySelector(".status")!.textContent).toBe("OFFLINE");
    expect([document.activeElement, field.value, field.selectionStart]).toEqual([field, "Desk 2", 4]);
  });

  it("the first answer after a restart reloads the settings view", async () => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE }, "GET /retrieveConfig": { body: { agent_name: "fresh" } } });
    const ctx = makeCtx();
    Object.assign(ctx.s, { restartPending: true, view: "settings", config: { agent_name: "edited" } });
    await readStatus(ctx);
    await settle();
    expect(ctx.s.restartPending).toBe(false);
    expect(ctx.s.configMessage).toBe("Agent restarted.");
    expect(ctx.s.config).toEqual({ agent_name: "fresh" });
    expect(agent.paths()).toEqual(["GET /status", "GET /retrieveConfig"]);
  });
});

describe("polling", () => {
  let now = 100_000;
  beforeEach(() => {
    now = 100_000;
  });

  it.each<[string, boolean, boolean, boolean]>([
    ["hidden or unfocused window", false, false, false],
    ["preview open", true, true, false],
    ["visible, focused, no preview", true, false, true],
  ])("%s", async (_name, visible, previewOpen, polls) => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE } });
    const ctx = makeCtx({ canPoll: () => visible });
    if (previewOpen) ctx.s.preview = { jobId: "j", title: "t", zoom: 1, x: 0, y: 0 };
    await pollTick(ctx, true);
    expect(agent.calls.length > 0).toBe(polls);
  });

  it("one poll at a time", async () => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE } });
    const ctx = makeCtx();
    const first = pollTick(ctx);
    await pollTick(ctx);
    await first;
    expect(agent.paths()).toEqual(["GET /status"]);
    expect(ctx.v.pollInFlight).toBe(false);
  });

  it("refreshes the view's list at most every 10 s unless forced", async () => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE }, "GET /jobs?page=1&pageSize=20": { body: { jobs: [] } } });
    const ctx = makeCtx({ now: () => now });
    ctx.s.view = "jobs";
    await pollTick(ctx);
    expect(agent.paths()).toEqual(["GET /status", "GET /jobs?page=1&pageSize=20"]);
    now += 5000;
    await pollTick(ctx);
    expect(agent.paths()).toHaveLength(3);
    await pollTick(ctx, true);
    expect(agent.paths()).toHaveLength(5);
    now += 10_000;
    await pollTick(ctx);
    expect(agent.paths()).toHaveLength(7);
  });

  it.each([
    ["printers", "GET /getPrinters"],
    ["logs", "GET /logs/recent?lines=180"],
    ["status", undefined],
    ["settings", undefined],
  ] as const)("the %s view refreshes %s", async (view, path) => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE }, "GET /getPrinters": { body: [] }, "GET /logs/recent?lines=180": { body: {} } });
    const ctx = makeCtx();
    ctx.s.view = view;
    await pollTick(ctx);
    expect(agent.paths()).toEqual(path ? ["GET /status", path] : ["GET /status"]);
  });

  it("a failed list refresh still clears pollInFlight", async () => {
    fakeAgent({ "GET /status": { body: ACTIVE }, "GET /getPrinters": { status: 500 } });
    const ctx = makeCtx();
    ctx.s.view = "printers";
    await pollTick(ctx);
    expect(ctx.v.pollInFlight).toBe(false);
    expect(ctx.s.printersError).toBe("Printers returned 500");
  });
});

describe("a poll's list read", () => {
  const JOB = { _id: "a", state: "done", synced: true };
  type Case = [string, { quiet: boolean; second?: unknown; statusError?: string; firstFails?: boolean; renderMeanwhile?: boolean }, number];
  it.each<Case>([
    ["the same list again draws nothing", { quiet: true }, 0],
    ["a changed list draws", { quiet: true, second: { jobs: [{ ...JOB, state: "error" }] } }, 1],
    ["a failed read draws", { quiet: true, second: new TypeError("Load failed") }, 1],
    ["a read after a failed one draws", { quiet: true, firstFails: true }, 1],
    ["a render while it read draws again", { quiet: true, renderMeanwhile: true }, 2],
    ["with the status failing, the time of the read shows, so it draws", { quiet: true, statusError: "Agent returned 503" }, 1],
    ["a read that is not a poll draws", { quiet: false }, 2],
  ])("%s", async (_name, { quiet, second, statusError, firstFails, renderMeanwhile }, renders) => {
    let answer: unknown = firstFails ? new TypeError("Load failed") : { jobs: [JOB] };
    fakeAgent({ "GET /jobs?page=1&pageSize=20": () => (answer instanceof Error ? answer : { body: answer }) });
    const ctx = makeCtx();
    ctx.s.view = "jobs";
    await loadJobs(ctx);
    answer = firstFails ? { jobs: [JOB] } : (second ?? { jobs: [JOB] });
    ctx.s.error = statusError ?? null;
    const before = ctx.renders;
    const read = loadJobs(ctx, { quiet });
    if (renderMeanwhile) ctx.render();
    await read;
    expect(ctx.renders - before).toBe(renders);
    expect(ctx.root.querySelector('[data-action="load-jobs"]')!.textContent).toBe("Refresh");
  });
});

describe("waiting for the agent", () => {
  it("reads at most 12 times, one second apart, then ends the busy panel and says so", async () => {
    const agent = fakeAgent({ "GET /status": DOWN });
    const ctx = makeCtx();
    ctx.s.restartPending = true;
    await waitForAgent(ctx);
    for (let i = 0; i < 20 && ctx.timers.length; i++) {
      expect(ctx.timers.map((t) => t.ms)).toEqual([1000]);
      ctx.runTimers();
      await settle();
    }
    expect(agent.calls).toHaveLength(12);
    expect(ctx.root.querySelector(".busy")).toBeNull();
    expect(ctx.root.querySelector('.sr-only[role="status"]')!.textContent).toBe(AGENT_GONE);
    const restart = ctx.root.querySelector('[data-action="restart"]')!;
    expect([restart.textContent, restart.getAttribute("aria-disabled")]).toEqual(["Restart agent", null]);
    expect(text(ctx)).toContain(AGENT_GONE);
  });

  it("stops once the agent answers", async () => {
    let up = false;
    const agent = fakeAgent({ "GET /status": () => (up ? { body: ACTIVE } : DOWN) });
    const ctx = makeCtx();
    ctx.s.restartPending = true;
    await waitForAgent(ctx);
    up = true;
    ctx.runTimers();
    await settle();
    expect(ctx.timers).toHaveLength(0);
    expect(agent.calls).toHaveLength(2);
    expect(text(ctx)).not.toContain(AGENT_GONE);
  });
});

describe("restart", () => {
  it("waits 1.2 s, then reads until the agent is back", async () => {
    const agent = fakeAgent({ "GET /restart": { raw: "" }, "GET /status": { body: ACTIVE } });
    const ctx = makeCtx();
    const running = restartAgent(ctx);
    expect([ctx.s.restarting, ctx.s.restartPending]).toEqual([true, true]);
    expect(text(ctx)).toContain("Restarting agent");
    expect(ctx.root.querySelector('[data-action="restart"]')!.textContent).toBe("Restarting");
    await running;
    expect(ctx.s.restarting).toBe(false);
    expect(ctx.timers.map((t) => t.ms)).toEqual([1200]);
    expect(text(ctx)).toContain("Waiting for the local service to come back online.");
    ctx.runTimers();
    await settle();
    expect(agent.paths()).toEqual(["GET /restart", "GET /status"]);
    expect([ctx.s.restartPending, ctx.s.configMessage]).toEqual([false, "Agent restarted."]);
    expect(ctx.root.querySelector(".busy")).toBeNull();
  });

  it("a refused restart ends the wait and shows the agent's answer by the controls", async () => {
    fakeAgent({ "GET /restart": { status: 500 } });
    const ctx = makeCtx();
    ctx.s.status = ACTIVE;
    await restartAgent(ctx);
    expect([ctx.s.error, ctx.s.restartPending, ctx.s.restarting]).toEqual([null, false, false]);
    expect(ctx.timers).toHaveLength(0);
    expect(ctx.root.querySelector(".form-message.error-text")!.textContent).toBe("Restart failed with 500");
    expect(ctx.root.querySelector(".busy")).toBeNull();
  });

  it("an agent that cannot be reached: the panel says so as an alert, and Restart asks the shell to start it", async () => {
    let up = false;
    const agent = fakeAgent({ "GET /status": () => (up ? { body: ACTIVE } : DOWN) });
    const shell = fakeBridge({ start_agent: () => ((up = true), null) });
    const ctx = makeCtx();
    bindEvents(ctx);
    await readStatus(ctx);
    const panel = ctx.root.querySelector(".panel.error")!;
    expect([panel.getAttribute("role"), panel.querySelector("h2")!.textContent, panel.querySelector("p")!.textContent]).toEqual(["alert", "The local agent is not running.", "Load failed"]);
    click(ctx, '[data-action="restart"]');
    await settle();
    expect(shell.names()).toEqual(["start_agent"]);
    expect(shell.calls[0]!.args).toEqual({});
    expect(agent.paths()).toEqual(["GET /status"]);
    expect(text(ctx)).toContain("Restarting agent");
    ctx.runTimers();
    await settle();
    expect(ctx.s.configMessage).toBe("Agent restarted.");
    expect(ctx.root.querySelector('[role="alert"]')).toBeNull();
  });

  it("an agent that answers with an HTTP failure is not taken for a stopped one", async () => {
    fakeAgent({ "GET /status": { status: 500 }, "GET /restart": { raw: "" } });
    const shell = fakeBridge({ start_agent: null });
    const ctx = makeCtx();
    await readStatus(ctx);
    expect(ctx.root.querySelector(".panel.error h2")!.textContent).toBe("Agent unavailable");
    expect(ctx.root.querySelector('[role="alert"]')).toBeNull();
    await restartAgent(ctx);
    expect(shell.names()).toEqual([]);
  });

  it("a start that the shell refuses ends the wait with its text", async () => {
    fakeAgent({ "GET /status": DOWN });
    fakeBridge({ start_agent: new Error("Another program uses port 49210") });
    const ctx = makeCtx();
    await readStatus(ctx);
    await restartAgent(ctx);
    expect([ctx.s.restartPending, ctx.s.restartMessage]).toEqual([false, "Another program uses port 49210"]);
    expect(ctx.timers).toHaveLength(0);
  });
});

describe("settings", () => {
  it("editing stores text without a render; Reload discards the edit", async () => {
    fakeAgent({ "GET /retrieveConfig": { body: { agent_name: "Desk", agent_port: 49210, loglevel: "info" } } });
    const ctx = makeCtx();
    bindEvents(ctx);
    switchView(ctx, "settings");
    await settle();
    const field = ctx.root.querySelector<HTMLInputElement>('[name="agent_port"]')!;
    field.value = "8080";
    const before = ctx.renders;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    expect(ctx.s.config!["agent_port"]).toBe("8080");
    expect(ctx.renders).toBe(before);
    click(ctx, '[data-action="load-settings"]');
    expect(ctx.root.querySelector('[data-action="load-settings"]')!.textContent).toBe("Reloading");
    await settle();
    expect(ctx.s.config!["agent_port"]).toBe(49210);
  });

  it("a successful save sets the restart wait", async () => {
    const agent = fakeAgent({ "POST /changeServerSettings": { raw: "ok" }, "GET /status": { body: ACTIVE } });
    const ctx = makeCtx();
    Object.assign(ctx.s, { view: "settings", config: { agent_name: "Desk" }, configError: "old" });
    bindEvents(ctx);
    ctx.render();
    ctx.root.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    expect(ctx.s.configSaving).toBe(true);
    expect(text(ctx)).toContain("Saving settingsWriting local config.");
    await settle();
    expect([ctx.s.configSaving, ctx.s.restartPending, ctx.s.configMessage, ctx.s.configError]).toEqual([false, true, "Saved. Restarting agent...", null]);
    expect(ctx.timers.map((t) => t.ms)).toEqual([1200]);
    expect(text(ctx)).toContain("Restarting agent");
    expect(JSON.parse(agent.calls[0]!.body!)["agent_name"]).toBe("Desk");
  });

  it.each([
    ["agent answers 500", { status: 500 }, "Save failed with 500"],
    ["agent down", DOWN, "Load failed"],
  ])("a failed save: %s", async (_name, answer, message) => {
    fakeAgent({ "POST /changeServerSettings": answer });
    const ctx = makeCtx();
    Object.assign(ctx.s, { view: "settings", config: {} });
    await saveConfig(ctx);
    expect([ctx.s.configError, ctx.s.restartPending, ctx.s.configSaving]).toEqual([message, false, false]);
    expect(ctx.timers).toHaveLength(0);
    expect(ctx.root.querySelector(".form-message.error-text")!.textContent).toBe(message);
  });

  it("nothing is saved without a config", async () => {
    const agent = fakeAgent({});
    await saveConfig(makeCtx());
    expect(agent.calls).toHaveLength(0);
  });
});

describe("jobs", () => {
  const jobs = [
    { _id: "a", state: "done", synced: true },
    { _id: "b", state: "error", synced: 1 },
    { _id: "c", state: "printing", synced: true },
  ];

  async function jobsCtx(routes: Parameters<typeof fakeAgent>[0]) {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE }, "GET /jobs?page=1&pageSize=20": { body: { jobs } }, ...routes });
    const ctx = makeCtx();
    bindEvents(ctx);
    switchView(ctx, "jobs");
    await settle();
    return { agent, ctx };
  }

  function tick(ctx: TestCtx, id: string, checked: boolean) {
    const box = ctx.root.querySelector<HTMLInputElement>(`[data-job-select="${id}"]`)!;
    box.checked = checked;
    box.dispatchEvent(new Event("change", { bubbles: true }));
  }

  it("selects only deletable jobs and deletes in three steps", async () => {
    const { agent, ctx } = await jobsCtx({ "POST /jobs/delete-local": { body: { deleted: ["a", "b"] } } });
    expect(ctx.root.querySelectorAll("[data-job-select]")).toHaveLength(2);
    tick(ctx, "a", true);
    tick(ctx, "b", true);
    expect(ctx.root.querySelector('[data-action="request-delete-local-jobs"]')!.textContent).toBe("Delete (2)");
    const focused = () => document.activeElement as HTMLElement;
    click(ctx, '[data-action="request-delete-local-jobs"]');
    expect(ctx.root.querySelector(".delete-confirmation")!.textContent).toBe("Delete 2 local jobs?");
    // The focus follows the question: to "Confirm delete", and with Cancel back to the list.
    expect(focused().dataset["action"]).toBe("confirm-delete-local-jobs");
    click(ctx, '[data-action="cancel-delete-local-jobs"]');
    expect(ctx.s.jobsDeleteConfirming).toBe(false);
    expect(focused().dataset["jobSelect"]).toBe("a");
    click(ctx, '[data-action="request-delete-local-jobs"]');
    tick(ctx, "b", false);
    expect(ctx.s.jobsDeleteConfirming).toBe(false);
    tick(ctx, "b", true);
    click(ctx, '[data-action="request-delete-local-jobs"]');
    click(ctx, '[data-action="confirm-delete-local-jobs"]');
    expect([ctx.s.jobsDeleting, ctx.s.jobsDeleteConfirming]).toEqual([true, false]);
    expect(focused().textContent).toBe("Local jobs");
    await settle();
    expect(focused().textContent).toBe("Local jobs");
    // The view's first reads (the switch and its forced poll) may both read the list.
    const jobCalls = agent.calls.filter((c) => c.path !== "/status").slice(-2);
    expect(jobCalls.map((c) => `${c.method} ${c.path}`)).toEqual(["POST /jobs/delete-local", "GET /jobs?page=1&pageSize=20"]);
    expect(JSON.parse(jobCalls[0]!.body!)).toEqual({ jobIds: ["a", "b"] });
    expect([ctx.s.selectedJobIds.size, ctx.s.jobsDeleting]).toEqual([0, false]);
  });

  it("a refused deletion keeps the selection and shows the agent's text", async () => {
    const { ctx } = await jobsCtx({ "POST /jobs/delete-local": { status: 409, body: { error: "Job a is in use" } } });
    tick(ctx, "a", true);
    await confirmDelete(ctx);
    expect(ctx.s.jobsError).toBe("Job deletion returned 409: Job a is in use");
    expect([...ctx.s.selectedJobIds]).toEqual(["a"]);
    expect(ctx.root.querySelector(".error-text")!.textContent).toBe("Job deletion returned 409: Job a is in use");
  });

  it("nothing selected: confirm does nothing", async () => {
    const { agent, ctx } = await jobsCtx({});
    const before = agent.calls.length;
    await confirmDelete(ctx);
    expect(agent.calls).toHaveLength(before);
  });

  it("a reload without a selected job drops it", async () => {
    let list = jobs;
    fakeAgent({ "POST /refresh/jobs?page=1&pageSize=20": () => ({ body: { jobs: list } }) });
    const ctx = makeCtx();
    ctx.s.jobs = jobs;
    ctx.s.selectedJobIds = new Set(["a", "b"]);
    list = [jobs[1]!];
    await loadJobs(ctx, { refresh: true });
    expect([...ctx.s.selectedJobIds]).toEqual(["b"]);
  });

  it("a failed load keeps the list", async () => {
    fakeAgent({ "GET /jobs?page=1&pageSize=20": { status: 502 } });
    const ctx = makeCtx();
    ctx.s.jobs = jobs;
    await loadJobs(ctx);
    expect([ctx.s.jobs, ctx.s.jobsError]).toEqual([jobs, "Jobs returned 502"]);
  });

  it("file buttons call the shell; a refusal shows above the list until the next one works", async () => {
    let refuse = true;
    const shell = fakeBridge({ reveal_job_file: () => (refuse ? new Error("PDF file not found") : null), open_job_file: null });
    const { ctx } = await jobsCtx({});
    ctx.s.jobs = [{ _id: "a/b", pdf_path: "x", svg_available: true }];
    ctx.render();
    click(ctx, '[data-action="open-pdf"]');
    click(ctx, '[data-file-kind="pdf"]');
    await settle();
    expect(shell.calls).toEqual([
      { name: "open_job_file", args: { jobId: "a/b", kind: "pdf" } },
      { name: "reveal_job_file", args: { jobId: "a/b", kind: "pdf" } },
    ]);
    expect(ctx.root.querySelector(".error-text")!.textContent).toBe("PDF file not found");
    refuse = false;
    click(ctx, '[data-file-kind="pdf"]');
    await settle();
    expect(ctx.root.querySelector(".error-text")).toBeNull();
  });

  it("while the agent is away the list is marked stale and its actions do nothing", async () => {
    const { agent, ctx } = await jobsCtx({ "GET /status": DOWN });
    const list = ctx.root.querySelector(".data-list")!;
    expect(list.classList.contains("stale")).toBe(true);
    expect(ctx.root.querySelector(".stale-note")!.textContent).toMatch(/^Last updated /);
    expect(ctx.root.querySelector<HTMLInputElement>('[data-job-select="a"]')!.disabled).toBe(true);
    ctx.s.selectedJobIds.add("a");
    ctx.render();
    const del = ctx.root.querySelector('[data-action="request-delete-local-jobs"]')!;
    expect(del.getAttribute("aria-disabled")).toBe("true");
    click(ctx, '[data-action="request-delete-local-jobs"]');
    expect(ctx.s.jobsDeleteConfirming).toBe(false);
    await confirmDelete(ctx);
    expect(agent.paths()).not.toContain("POST /jobs/delete-local");
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a failed first read", { "GET /jobs?page=1&pageSize=20": { status: 500 } }, "Jobs returned 500"],
    ["an agent that is not there", { "GET /jobs?page=1&pageSize=20": DOWN, "GET /status": DOWN }, "Load failed"],
  ])("%s never reads as an empty list", async (_name, routes, shown) => {
    const { ctx } = await jobsCtx(routes as Parameters<typeof fakeAgent>[0]);
    expect(text(ctx)).toContain(shown);
    expect(text(ctx)).not.toContain("No local jobs.");
  });
});

describe("preview", () => {
  it("opens, zooms without a render, stops polling, and Escape anywhere closes it", async () => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE } });
    const ctx = makeCtx();
    ctx.s.view = "jobs";
    ctx.s.jobs = [{ _id: "j1", template_id: "tpl", svg_available: true }];
    bindEvents(ctx);
    ctx.render();
    click(ctx, '[data-action="open-preview"]');
    expect(ctx.s.preview).toEqual({ jobId: "j1", title: "tpl", zoom: 1, x: 0, y: 0 });
    const dialog = ctx.root.querySelector(".preview-dialog")!;
    expect([dialog.getAttribute("role"), dialog.getAttribute("aria-modal"), ctx.root.querySelector("#preview-title")!.textContent]).toEqual(["dialog", "true", "tpl"]);
    // The focus moves into the dialog; the page behind it is inert and does not scroll.
    expect(document.activeElement).toBe(ctx.root.querySelector('[data-action="close-preview"]'));
    expect(ctx.root.querySelector(".shell")!.hasAttribute("inert")).toBe(true);
    expect(document.documentElement.classList.contains("modal")).toBe(true);
    expect([...ctx.root.querySelectorAll(".preview-header button")].map((b) => b.getAttribute("title"))).toEqual([
      "Zoom out",
      "Reset view",
      "Zoom in",
      "Close preview",
    ]);
    const renders = ctx.renders;
    for (let i = 0; i < 10; i++) click(ctx, '[data-action="preview-zoom-in"]');
    expect(ctx.root.querySelector(".preview-zoom")!.textContent).toBe("800%");
    click(ctx, '[data-action="preview-reset"]');
    expect(ctx.root.querySelector(".preview-zoom")!.textContent).toBe("100%");
    expect(ctx.renders).toBe(renders);
    await pollTick(ctx, true);
    expect(agent.calls).toHaveLength(0);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(ctx.s.preview).toBeNull();
    expect(ctx.root.querySelector(".preview-backdrop")).toBeNull();
    // The focus goes back to the thumbnail that opened it.
    expect(document.activeElement).toBe(ctx.root.querySelector('[data-action="open-preview"]'));
    expect(ctx.root.querySelector(".shell")!.hasAttribute("inert")).toBe(false);
    expect(document.documentElement.classList.contains("modal")).toBe(false);
    await pollTick(ctx, true);
    expect(agent.paths()[0]).toBe("GET /status");
  });

  it("keys: Tab stays inside, the arrows pan, Ctrl+Plus and Ctrl+Minus zoom the drawing, × gives the focus back", () => {
    const ctx = makeCtx();
    ctx.s.view = "jobs";
    ctx.s.jobs = [{ _id: "j1", template_id: "tpl", svg_available: true }];
    bindEvents(ctx);
    ctx.render();
    click(ctx, '[data-action="open-preview"]');
    const key = (k: string, extra: KeyboardEventInit = {}) => {
      const e = new KeyboardEvent("keydown", { key: k, cancelable: true, ...extra });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const controls = [...ctx.root.querySelectorAll<HTMLElement>(".preview-header button")];
    const focused = () => controls.indexOf(document.activeElement as HTMLElement);
    expect(focused()).toBe(3);
    expect(key("Tab")).toBe(true);
    expect(focused()).toBe(0);
    expect(key("Tab", { shiftKey: true })).toBe(true);
    expect(focused()).toBe(3);
    key("ArrowRight");
    key("ArrowRight");
    key("ArrowUp");
    expect([ctx.s.preview!.x, ctx.s.preview!.y]).toEqual([80, -40]);
    expect(key("=", { ctrlKey: true })).toBe(true);
    expect(ctx.s.preview!.zoom).toBeCloseTo(1.25);
    key("-", { ctrlKey: true });
    expect(ctx.s.preview!.zoom).toBeCloseTo(1);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("");
    click(ctx, '[data-action="close-preview"]');
    expect(document.activeElement).toBe(ctx.root.querySelector('[data-action="open-preview"]'));
  });

  it("a preview image that fails shows No preview, in the row and in the dialog", () => {
    const ctx = makeCtx();
    ctx.s.view = "jobs";
    ctx.s.jobs = [{ _id: "j1", template_id: "tpl", svg_available: true }];
    bindEvents(ctx);
    ctx.render();
    click(ctx, '[data-action="open-preview"]');
    ctx.root.querySelector(".preview-image")!.dispatchEvent(new Event("error"));
    expect(ctx.root.querySelector(".preview-missing")!.textContent).toBe("No preview");
    expect(ctx.root.querySelector(".job-preview-empty")!.textContent).toBe("No preview");
  });

  it("a wheel turn zooms by 1.12 and pointer drags pan", () => {
    const ctx = makeCtx();
    ctx.s.jobs = [];
    bindEvents(ctx);
    ctx.s.preview = { jobId: "j", title: "Print preview", zoom: 1, x: 0, y: 0 };
    ctx.render();
    const viewport = ctx.root.querySelector<HTMLElement>(".preview-viewport")!;
    const up = new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true });
    viewport.dispatchEvent(up);
    expect(up.defaultPrevented).toBe(true);
    expect(ctx.s.preview.zoom).toBeCloseTo(1.12);
    viewport.dispatchEvent(new WheelEvent("wheel", { deltaY: 100, bubbles: true, cancelable: true }));
    expect(ctx.s.preview.zoom).toBeCloseTo(1);
    const pointer = (type: string, x: number, y: number, pointerId = 1) =>
      viewport.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, clientY: y, pointerId, button: 0 }));
    pointer("pointerdown", 10, 10);
    expect(viewport.classList.contains("dragging")).toBe(true);
    pointer("pointermove", 40, 5);
    pointer("pointermove", 99, 99, 2);
    expect([ctx.s.preview.x, ctx.s.preview.y]).toEqual([30, -5]);
    expect(ctx.root.querySelector<HTMLElement>(".preview-image")!.style.transform).toBe(
      "translate(calc(-50% + 30px), calc(-50% + -5px))",
    );
    pointer("pointerup", 40, 5);
    expect(viewport.classList.contains("dragging")).toBe(false);
    expect(ctx.v.dragState).toBeNull();
  });
});

describe("maintenance", () => {
  it.each([
    ["dry run", ["maintenance-analyze"], true, { removed: 3, reclaimedBytes: 1536 }, "3 items can be removed, recovering approximately 1.5 KB."],
    ["clean-up with errors", ["maintenance-clean", "maintenance-clean-confirm"], false, { removed: 5, reclaimedBytes: 10240, errors: ["x", "y"] }, "Removed 5 items and recovered 10 KB (2 errors)."],
    ["clean-up without errors", ["maintenance-clean", "maintenance-clean-confirm"], false, { removed: 5, reclaimedBytes: 10240, errors: [] }, "Removed 5 items and recovered 10 KB."],
  ])("%s", async (_name, actions, dryRun, result, message) => {
    const fresh = { agent: {}, maintenance: { storage: { pdfs: 1 } } };
    const agent = fakeAgent({ "POST /maintenance/run": { body: result }, "GET /status": { body: fresh } });
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.render();
    for (const action of actions) click(ctx, `[data-action="${action}"]`);
    const busy = ctx.root.querySelector('[data-action="maintenance-clean"]')!;
    expect([busy.textContent, busy.getAttribute("aria-disabled")]).toEqual(["Working", "true"]);
    // The focus stays on a button that stays (Analyze), or goes back to "Clean now".
    expect(document.activeElement).toBe(dryRun ? document.body : busy);
    await settle();
    expect(JSON.parse(agent.calls[0]!.body!)).toEqual({ dryRun });
    expect(ctx.s.maintenanceMessage).toBe(message);
    expect(ctx.s.status).toEqual(fresh);
    expect(ctx.s.maintenanceRunning).toBe(false);
  });

  it("Clean now asks in the page; Cancel sends nothing and gives the focus back", async () => {
    const agent = fakeAgent({});
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.s.maintenanceMessage = "earlier";
    ctx.render();
    click(ctx, '[data-action="maintenance-clean"]');
    expect(ctx.root.querySelector(".clean-question")!.textContent).toBe(CLEAN_QUESTION);
    expect(document.activeElement).toBe(ctx.root.querySelector('[data-action="maintenance-clean-confirm"]'));
    click(ctx, '[data-action="maintenance-clean-cancel"]');
    expect(ctx.root.querySelector(".clean-question")).toBeNull();
    expect(document.activeElement).toBe(ctx.root.querySelector('[data-action="maintenance-clean"]'));
    await settle();
    expect(agent.calls).toHaveLength(0);
    expect(ctx.s.maintenanceMessage).toBe("earlier");
  });

  it("a failure shows the agent's text once, in the error colour", async () => {
    fakeAgent({ "POST /maintenance/run": { status: 503, body: { error: "Storage is busy" } } });
    const ctx = makeCtx();
    await runMaintenance(ctx, true);
    expect(ctx.s.maintenanceMessage).toBe("Maintenance failed with 503: Storage is busy");
    expect(ctx.root.querySelector(".form-message.error-text")).not.toBeNull();
  });

  it("a refused storage folder shows the shell's text in the storage panel until one opens", async () => {
    let refuse = true;
    const shell = fakeBridge({ open_storage_folder: () => (refuse ? new Error("Unsupported storage folder") : null) });
    const ctx = makeCtx();
    ctx.s.status = { agent: {}, maintenance: { storage: { odd: 1 } } };
    bindEvents(ctx);
    ctx.render();
    click(ctx, '[data-action="open-storage-folder"]');
    await settle();
    expect(shell.calls).toEqual([{ name: "open_storage_folder", args: { kind: "odd" } }]);
    expect(text(ctx)).toContain("Unsupported storage folder");
    refuse = false;
    click(ctx, '[data-action="open-storage-folder"]');
    await settle();
    expect(text(ctx)).not.toContain("Unsupported storage folder");
  });
});

describe("pairing", () => {
  const status = { agent: {}, onboarding: { pairUrl: "https://server/pair?c=1", pairCode: "12" } };

  it("copy shows Copied for 1.8 s", async () => {
    const copied: string[] = [];
    const ctx = makeCtx({ copy: async (t) => void copied.push(t) });
    ctx.s.status = status;
    await copyPairing(ctx);
    expect(copied).toEqual(["https://server/pair?c=1"]);
    expect(ctx.root.querySelector('[data-action="copy-pairing"]')!.textContent).toBe("Copied");
    expect(ctx.timers.map((t) => t.ms)).toEqual([1800]);
    ctx.runTimers();
    expect(ctx.root.querySelector('[data-action="copy-pairing"]')!.textContent).toBe("Copy link");
  });

  it("a refused clipboard changes nothing", async () => {
    const ctx = makeCtx({ copy: () => Promise.reject(new Error("denied")) });
    ctx.s.status = status;
    await copyPairing(ctx);
    expect([ctx.s.copied, ctx.renders, ctx.timers.length]).toEqual([false, 0, 0]);
  });

  it("a refused link shows in the pairing panel, and the agent is not shown as away", async () => {
    let refuse = true;
    fakeBridge({ open_url: () => (refuse ? new Error("Unsupported URL") : null) });
    fakeAgent({ "GET /status": { body: status } });
    const ctx = makeCtx();
    ctx.s.status = status;
    bindEvents(ctx);
    ctx.render();
    click(ctx, '[data-action="open-pairing"]');
    await settle();
    expect(ctx.root.querySelector(".error-text")!.textContent).toBe("Unsupported URL");
    expect([ctx.root.querySelector(".panel.error"), ctx.s.error]).toEqual([null, null]);
    refuse = false;
    click(ctx, '[data-action="open-pairing"]');
    await settle();
    expect(ctx.root.querySelector(".error-text")).toBeNull();
  });
});

describe("logs", () => {
  it("copy, open folder and its refusal", async () => {
    const copied: string[] = [];
    const shell = fakeBridge({ open_logs_folder: new Error("unknown path") });
    fakeAgent({ "GET /logs/recent?lines=180": { body: { file: "/data/logs/agent.log", data: "a\nb" } } });
    const ctx = makeCtx({ copy: async (t) => void copied.push(t) });
    bindEvents(ctx);
    switchView(ctx, "logs");
    await settle();
    expect(ctx.root.querySelector(".hint")?.textContent).toBe("/data/logs/agent.log");
    click(ctx, '[data-action="copy-logs"]');
    await settle();
    expect(copied).toEqual(["a\nb"]);
    expect(ctx.root.querySelector('[data-action="copy-logs"]')!.textContent).toBe("Copied");
    click(ctx, '[data-action="open-logs-folder"]');
    await settle();
    expect(shell.names()).toEqual(["open_logs_folder"]);
    expect(ctx.root.querySelector(".error-text")!.textContent).toBe("unknown path");
    expect(ctx.s.logsError).toBeNull();
  });
});

describe("view switch", () => {
  it.each([
    ["jobs", "GET /jobs?page=1&pageSize=20"],
    ["printers", "GET /getPrinters"],
    ["logs", "GET /logs/recent?lines=180"],
    ["settings", "GET /retrieveConfig"],
  ] as const)("the first visit of %s loads it, then polls", async (view, path) => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE }, [path]: { body: view === "printers" ? [] : {} } });
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.render();
    ctx.v.lastViewRefreshAt = 5;
    click(ctx, `[data-view="${view}"]`);
    expect(ctx.s.view).toBe(view);
    await settle();
    expect(agent.paths()[0]).toBe(path);
    expect(agent.paths()).toContain("GET /status");
  });

  it("a view with data does not load again on the switch", async () => {
    const agent = fakeAgent({ "GET /status": { body: ACTIVE }, "GET /getPrinters": { body: [] } });
    const ctx = makeCtx();
    ctx.s.printers = [{ name: "p" }];
    switchView(ctx, "printers");
    await settle();
    // the forced poll still refreshes the list quietly
    expect(agent.paths()).toEqual(["GET /status", "GET /getPrinters"]);
  });
});

describe("application update", () => {
  const handle = { rid: 7, version: "2.5.0", currentVersion: "2.4.15", rawJson: {} };

  it.each([
    ["silent, nothing found", false, null, null, null],
    ["interactive, nothing found", true, null, "The application is up to date.", null],
    ["silent, found", false, handle, "Version 2.5.0 is ready to install.", "2.5.0"],
    ["interactive, found", true, handle, "Version 2.5.0 is ready to install.", "2.5.0"],
  ])("check: %s", async (_name, interactive, found, message, version) => {
    const shell = fakeBridge({ "updater.check": found });
    const ctx = makeCtx();
    await checkForUpdate(ctx, interactive);
    expect([ctx.s.updateMessage, ctx.s.availableAppVersion, ctx.s.updateChecking]).toEqual([message, version, false]);
    expect(ctx.s.lastUpdateCheckAt).toBe(new Date(1_700_000_000_000).toISOString());
    expect(shell.calls).toEqual([interactive ? { name: "updater.check", args: { timeout: 30000 } } : { name: "updater.automatic_check", args: {} }]);
  });

  it("under the machine's policy neither a check nor an install reaches the shell", async () => {
    const shell = fakeBridge({ "updater.check": handle });
    const ctx = makeCtx();
    ctx.s.updateMode = "managed";
    ctx.v.pendingUpdate = handle;
    await checkForUpdate(ctx, true);
    await checkForUpdate(ctx, false);
    await installUpdate(ctx);
    expect(shell.calls).toEqual([]);
    expect([ctx.s.updateMessage, ctx.s.updateChecking, ctx.s.updateInstalling]).toEqual([null, false, false]);
  });

  it("a user who cannot install for all users learns of the version and is sent to an administrator", async () => {
    const shell = fakeBridge({ "updater.check": handle });
    const ctx = makeCtx();
    ctx.s.updateMode = "administrator";
    await checkForUpdate(ctx, true);
    await installUpdate(ctx);
    expect(shell.names()).toEqual(["updater.check"]);
    expect([ctx.s.availableAppVersion, ctx.s.updateMessage]).toEqual(["2.5.0", null]);
    expect(text(ctx)).toContain("Version 2.5.0 is available. Ask your administrator to install it.");
    expect(ctx.root.querySelector('[data-action="install-update"]')).toBeNull();
  });

  it("a failed check keeps the offered version and releases the old handle", async () => {
    const shell = fakeBridge({ "updater.check": new Error("updater not available yet"), "resources.close": null });
    const ctx = makeCtx();
    Object.assign(ctx.s, { availableAppVersion: "2.5.0", lastUpdateCheckAt: "earlier" });
    ctx.v.pendingUpdate = handle;
    await checkForUpdate(ctx, false);
    expect([ctx.s.updateMessage, ctx.s.availableAppVersion, ctx.s.lastUpdateCheckAt]).toEqual([
      "Update check failed: updater not available yet",
      "2.5.0",
      "earlier",
    ]);
    expect(ctx.v.pendingUpdate).toBeNull();
    expect(shell.calls[0]).toEqual({ name: "resources.close", args: { rid: 7 } });
    expect(ctx.root.querySelector(".form-message.error-text")!.textContent).toBe("Update check failed: updater not available yet");
  });

  it("an interactive check shows Checking and blocks a second one", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const shell = fakeBridge({ "updater.check": () => new Promise((r) => (answer = r)) });
    const ctx = makeCtx();
    const first = checkForUpdate(ctx, true);
    expect(ctx.root.querySelector('[data-action="check-updates"]')!.textContent).toBe("Checking");
    await checkForUpdate(ctx, true);
    await checkForUpdate(ctx, false);
    answer(null);
    await first;
    expect(shell.names()).toEqual(["updater.check"]);
  });

  it("a silent check does not end an interactive one", async () => {
    const answers: ((v: unknown) => void)[] = [];
    fakeBridge({ "updater.check": () => new Promise((r) => answers.push(r)) });
    const ctx = makeCtx();
    const silent = checkForUpdate(ctx, false);
    await settle();
    const interactive = checkForUpdate(ctx, true);
    await settle();
    answers[0]!(null);
    await silent;
    expect(ctx.s.updateChecking).toBe(true);
    answers[1]!(handle);
    await interactive;
    expect([ctx.s.updateChecking, ctx.s.updateMessage]).toEqual([false, "Version 2.5.0 is ready to install."]);
  });

  function installShell(overrides: Record<string, unknown>) {
    const messages: string[] = [];
    let ctx: TestCtx;
    const shell = fakeBridge({
      "updater.check": handle,
      "updater.download": async (args: Record<string, unknown>) => {
        await settle();
        const send = shell.channels.get(args["onEvent"] as number)!;
        for (const e of [
          { event: "Started", data: { contentLength: 1000 } },
          { event: "Progress", data: { chunkLength: 333 } },
          { event: "Progress", data: { chunkLength: 333 } },
          { event: "Progress", data: { chunkLength: 334 } },
          { event: "Finished" },
        ]) {
          send(e);
          messages.push(ctx.root.querySelector(".form-message")!.textContent!);
        }
        return null;
      },
      prepare_for_app_update: null,
      "updater.install": null,
      "process.restart": null,
      recover_after_failed_update: null,
      "resources.close": null,
      ...overrides,
    });
    ctx = makeCtx();
    ctx.v.pendingUpdate = handle;
    ctx.s.availableAppVersion = "2.5.0";
    return { shell, messages, ctx };
  }

  it("installs: download with progress, prepare, install, restart", async () => {
    const { shell, messages, ctx } = installShell({});
    const running = installUpdate(ctx);
    expect(ctx.s.updateMessage).toBe("Preparing the complete application update...");
    expect(ctx.root.querySelector('[data-action="install-update"]')!.textContent).toBe("Installing");
    await running;
    expect(messages).toEqual([
      "Downloading the complete application update...",
      "Downloading update: 33%",
      "Downloading update: 66%",
      "Downloading update: 100%",
      "Download verified. Installing and restarting...",
    ]);
    expect(shell.calls).toEqual([
      { name: "updater.download", args: { rid: 7, onEvent: 1, timeout: 600000 } },
      { name: "prepare_for_app_update", args: {} },
      { name: "updater.install", args: { rid: 7 } },
      { name: "process.restart", args: {} },
    ]);
    expect(ctx.s.updateInstalling).toBe(false);
  });

  it.each([
    ["download fails: no recovery", { "updater.download": new Error("signature mismatch") }, "Update failed: signature mismatch", 0],
    ["prepare fails: no recovery", { prepare_for_app_update: new Error("poisoned lock: another task failed inside") }, "Update failed: poisoned lock: another task failed inside", 0],
    ["install fails after prepare: one recovery", { "updater.install": new Error("installer missing") }, "Update failed: installer missing", 1],
    ["restart fails: one recovery", { "process.restart": new Error("restart refused") }, "Update failed: restart refused", 1],
    [
      "install fails and recovery fails too: still one recovery",
      { "updater.install": new Error("installer missing"), recover_after_failed_update: new Error("Agent did not start") },
      "Update failed: installer missing",
      1,
    ],
  ])("%s", async (_name, overrides, message, recoveries) => {
    const { shell, ctx } = installShell(overrides);
    await installUpdate(ctx);
    expect(shell.names().filter((n) => n === "recover_after_failed_update")).toHaveLength(recoveries);
    expect([ctx.s.updateMessage, ctx.s.updateInstalling]).toEqual([message, false]);
    if (recoveries) expect(shell.names().at(-1)).toBe("recover_after_failed_update");
  });

  it.each([
    ["the new check finds it", handle, ["updater.check", "updater.download", "prepare_for_app_update", "updater.install", "process.restart"], null],
    ["nothing any more", null, ["updater.check"], "Update failed: No application update is available."],
  ])("without a held handle it checks first: %s", async (_name, found, names, message) => {
    const { shell, ctx } = installShell({ "updater.check": found });
    ctx.v.pendingUpdate = null;
    await installUpdate(ctx);
    expect(shell.names()).toEqual(names);
    if (message) expect(ctx.s.updateMessage).toBe(message);
  });
});

describe("a silent check that ends during the install", () => {
  it("leaves the install's handle alone and frees only its own", async () => {
    // A shell that keeps its handles: a freed one is refused as the updater refuses it.
    const live = new Set<number>();
    let nextRid = 1;
    const checks: ((v: unknown) => void)[] = [];
    let downloaded: (v: unknown) => void = () => undefined;
    const refuse = (rid: number) => (live.has(rid) ? null : new Error(`resource id ${rid} is invalid`));
    const shell = fakeBridge({
      "updater.check": () =>
        new Promise((resolve) => checks.push(() => {
          const rid = nextRid++;
          live.add(rid);
          resolve({ rid, version: "2.5.0" });
        })),
      "updater.download": (args: Record<string, unknown>) => refuse(args["rid"] as number) ?? new Promise((r) => (downloaded = r)),
      "resources.close": (args: Record<string, unknown>) => refuse(args["rid"] as number) ?? void live.delete(args["rid"] as number),
      prepare_for_app_update: null,
      "updater.install": (args: Record<string, unknown>) => refuse(args["rid"] as number),
      "process.restart": null,
      recover_after_failed_update: null,
    });
    const ctx = makeCtx();
    // 1. The 12-hour silent check starts.
    const silent = checkForUpdate(ctx, false);
    await settle();
    // 2. The user installs; the install flow checks for itself and downloads with its handle.
    const install = installUpdate(ctx);
    await settle();
    checks[1]!(undefined);
    await settle();
    expect(shell.calls.at(-1)).toEqual({ name: "updater.download", args: expect.objectContaining({ rid: 1 }) });
    // 3. The silent check ends, with a handle of its own.
    checks[0]!(undefined);
    await silent;
    expect(shell.calls.filter((c) => c.name === "resources.close").map((c) => c.args["rid"])).toEqual([2]);
    // 4 and 5. Prepare and install with the install's handle, which is still valid.
    downloaded(null);
    await install;
    expect(shell.names().slice(-3)).toEqual(["prepare_for_app_update", "updater.install", "process.restart"]);
    expect(shell.calls.find((c) => c.name === "updater.install")!.args).toEqual({ rid: 1 });
    expect(ctx.s.updateMessage).not.toMatch(/failed/);
    expect(shell.names()).not.toContain("recover_after_failed_update");
  });
});

describe("lists with entries that are not records", () => {
  it.each<[string, string, unknown, (ctx: TestCtx) => Promise<void>, string]>([
    ["jobs", "GET /jobs?page=1&pageSize=20", { jobs: [null, 3, "x", { _id: "a", template_name: "Box" }] }, (ctx) => loadJobs(ctx), ".job-row"],
    ["printers", "GET /getPrinters", [null, { name: "Zebra", active: true }, 0, "y"], (ctx) => loadPrinters(ctx), ".printer-row"],
  ])("the %s view draws the good entries and the header keeps updating", async (view, route, body, load, row) => {
    fakeAgent({ [route]: { body }, "GET /status": { body: ACTIVE } });
    const ctx = makeCtx();
    ctx.s.view = view as "jobs" | "printers";
    await load(ctx);
    await readStatus(ctx);
    expect(ctx.root.querySelectorAll(row)).toHaveLength(1);
    expect(ctx.root.querySelector(".status")!.textContent).toBe("ACTIVE");
  });
});

describe("an agent that takes the request and never answers", () => {
  afterEach(() => vi.useRealTimers());

  it("the poll ends after 10 s with the agent shown unavailable, and the next poll runs", async () => {
    vi.useFakeTimers();
    let answer = false;
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) =>
        answer
          ? Promise.resolve(new Response(JSON.stringify(ACTIVE)))
          : new Promise((_resolve, reject) => init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
      ),
    );
    const ctx = makeCtx();
    ctx.s.status = ACTIVE;
    ctx.render();
    const tick = pollTick(ctx, true);
    await vi.advanceTimersByTimeAsync(10_000);
    await tick;
    expect(ctx.v.pollInFlight).toBe(false);
    expect(ctx.root.querySelector(".status")!.textContent).toBe("OFFLINE");
    expect(ctx.root.querySelector(".panel.error")!.textContent).toBe("Agent unavailableThe agent did not answer within 10 s");
    answer = true;
    await pollTick(ctx, true);
    expect(ctx.root.querySelector(".status")!.textContent).toBe("ACTIVE");
  });
});

describe("keyboard", () => {
  it("Ctrl+Plus and Ctrl+Minus zoom the page from 50 % to 200 % in 10 % steps; Ctrl+0 resets", () => {
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.render();
    const zoom = () => document.documentElement.style.getPropertyValue("zoom");
    const key = (k: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, cancelable: true }));
    key("+");
    key("=");
    expect(zoom()).toBe("1.2");
    for (let i = 0; i < 20; i++) key("+");
    expect(zoom()).toBe("2");
    for (let i = 0; i < 30; i++) key("-");
    expect(zoom()).toBe("0.5");
    key("0");
    expect(zoom()).toBe("");
  });

  it("a busy button keeps the focus and ignores a second press", async () => {
    let answer: (v: Response) => void = () => undefined;
    const agent = fakeAgent({ "GET /status": () => ({ body: ACTIVE }) });
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.s.loading = false;
    ctx.render();
    const refresh = ctx.root.querySelector<HTMLElement>('[data-action="refresh"]')!;
    refresh.focus();
    agent.fetch.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    click(ctx, '[data-action="refresh"]');
    expect([refresh.textContent, refresh.getAttribute("aria-disabled"), document.activeElement]).toEqual(["Refreshing", "true", refresh]);
    click(ctx, '[data-action="refresh"]');
    expect(agent.calls).toHaveLength(0);
    answer(new Response(JSON.stringify(ACTIVE)));
    await settle();
    expect([refresh.textContent, refresh.getAttribute("aria-disabled"), document.activeElement]).toEqual(["Refresh", null, refresh]);
  });
});
