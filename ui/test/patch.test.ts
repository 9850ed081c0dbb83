import { afterEach, describe, expect, it, vi } from "vitest";
import { bindEvents } from "../src/events";
import { readStatus } from "../src/poll";
import { pageMarkup } from "../src/render";
import type { Job } from "../src/types";
import { fakeAgent, makeCtx, type TestCtx } from "./helpers";

const ACTIVE = { agent: { state: "ACTIVE", name: "Desk", uptime: 60 } };

afterEach(() => {
  vi.unstubAllGlobals();
});

function jobs(n: number): Job[] {
  return Array.from({ length: n }, (_, i) => ({
    _id: `job-${i}`,
    state: "done",
    synced: true,
    pdf_path: "x.pdf",
    svg_available: true,
    template_name: `Label ${i}`,
    printer: "Zebra",
  }));
}

/** Every node that a render changed, added or removed, as the records' targets. */
async function changes(ctx: TestCtx, change: () => void): Promise<Node[]> {
  const seen: MutationRecord[] = [];
  const observer = new MutationObserver((records) => seen.push(...records));
  observer.observe(ctx.root, { subtree: true, childList: true, attributes: true, characterData: true });
  change();
  ctx.render();
  await Promise.resolve();
  seen.push(...observer.takeRecords());
  observer.disconnect();
  return seen.map((r) => r.target);
}

function jobsPage(): TestCtx {
  const ctx = makeCtx();
  Object.assign(ctx.s, { status: ACTIVE, loading: false, view: "jobs", jobs: jobs(20) });
  ctx.render();
  return ctx;
}

const q = (ctx: TestCtx, selector: string) => ctx.root.querySelector<HTMLElement>(selector)!;

describe("renders patch the page", () => {
  it.each(["status", "printers", "jobs", "logs", "settings"] as const)("a render of the %s view that changes nothing touches no node", async (view) => {
    const ctx = makeCtx();
    Object.assign(ctx.s, {
      status: ACTIVE,
      loading: false,
      view,
      jobs: jobs(3),
      printers: [{ name: "Zebra", active: true, status: "idle" }],
      logs: { file: "agent.log", data: "one\ntwo" },
      config: { agent_name: "Desk", loglevel: "info" },
    });
    ctx.render();
    expect(await changes(ctx, () => undefined)).toEqual([]);
  });

  /** The markup each render parsed, one entry per parse. */
  function parses(run: () => void): HTMLTemplateElement[] {
    const made: HTMLTemplateElement[] = [];
    const create = document.createElement.bind(document);
    const spy = vi.spyOn(document, "createElement").mockImplementation((tag: string, options?: ElementCreationOptions) => {
      const element = create(tag, options);
      if (tag === "template") made.push(element as HTMLTemplateElement);
      return element;
    });
    try {
      run();
    } finally {
      spy.mockRestore();
    }
    return made;
  }

  it("a poll that brings equal data in new objects parses nothing", () => {
    const ctx = jobsPage();
    const parsed = parses(() => {
      ctx.s.jobs = structuredClone(ctx.s.jobs);
      ctx.s.status = structuredClone(ACTIVE);
      ctx.render();
    });
    expect(parsed).toEqual([]);
  });

  it.each<[string, (ctx: TestCtx) => void, string[]]>([
    ["one job's state", (ctx) => (ctx.s.jobs = ctx.s.jobs.map((job, i) => (i === 7 ? { ...job, state: "error" } : { ...job }))), ["job:job-7"]],
    ["one job's selection", (ctx) => ctx.s.selectedJobIds.add("job-3"), ["jobs-head", "job:job-3"]],
    ["the badge", (ctx) => (ctx.s.status = { agent: { ...ACTIVE.agent, state: "PAUSED" } }), ["head"]],
  ])("a change of %s parses only its regions, in one parse", (_name, change, regions) => {
    const ctx = jobsPage();
    const parsed = parses(() => {
      change(ctx);
      ctx.render();
    });
    expect(parsed).toHaveLength(1);
    expect([...parsed[0]!.content.children].map((e) => e.getAttribute("data-key"))).toEqual(regions);
  });

  it("a render that changes one job's state touches that row only", async () => {
    const ctx = jobsPage();
    const rows = [...ctx.root.querySelectorAll(".job-row")];
    const touched = await changes(ctx, () => {
      ctx.s.jobs = ctx.s.jobs.map((job, i) => (i === 7 ? { ...job, state: "error" } : job));
    });
    expect(touched.length).toBeGreaterThan(0);
    for (const node of touched) expect(rows[7]!.contains(node)).toBe(true);
    expect([...ctx.root.querySelectorAll(".job-row")]).toEqual(rows);
    expect(rows[7]!.textContent).toContain("error · Zebra");
  });

  // Lines and panels that come and go between other elements must not move or rebuild those.
  it.each<[string, (ctx: TestCtx) => void, string]>([
    ["the busy panel appears above the tabs", (ctx) => (ctx.s.restartPending = true), '[data-view="jobs"]'],
    ["an error line appears above the job list", (ctx) => (ctx.s.jobsError = "Jobs returned 500"), '[data-action="open-pdf"][data-job-id="job-3"]'],
    ["the control hint appears above the tabs", (ctx) => (ctx.s.status = { agent: { ...ACTIVE.agent, control: { stalled: true, reason: "x" } } }), '[data-action="load-jobs"]'],
    ["the selection bar appears before Refresh", (ctx) => ctx.s.selectedJobIds.add("job-1"), '[data-action="load-jobs"]'],
    ["a job goes from the top of the list", (ctx) => (ctx.s.jobs = ctx.s.jobs.slice(1)), '[data-view="logs"]'],
  ])("%s: the focused control keeps the focus and every row stays", async (_name, change, selector) => {
    const ctx = jobsPage();
    const focused = q(ctx, selector);
    focused.focus();
    const list = q(ctx, ".data-list");
    change(ctx);
    ctx.render();
    expect(q(ctx, selector)).toBe(focused);
    expect(document.activeElement).toBe(focused);
    expect(q(ctx, ".data-list")).toBe(list);
  });

  // Rows are keyed by id: a row's nodes move with the job, so a focused button stays on its job.
  it.each<[string, (jobs: Job[]) => Job[]]>([
    ["a new job arrives at the top", (list) => [{ ...list[0]!, _id: "new", template_name: "New" }, ...list]],
    ["two jobs arrive at the top", (list) => [{ ...list[0]!, _id: "n1" }, { ...list[0]!, _id: "n2" }, ...list]],
    ["the list is reversed", (list) => [...list].reverse()],
    ["the job above goes", (list) => list.filter((j) => j._id !== "job-4")],
  ])("%s: the focused Open PDF button stays with its job", (_name, change) => {
    const ctx = jobsPage();
    const button = q(ctx, '[data-action="open-pdf"][data-job-id="job-5"]');
    button.focus();
    ctx.s.jobs = change(ctx.s.jobs);
    ctx.render();
    expect(document.activeElement).toBe(button);
    expect(button.isConnected && button.dataset["jobId"]).toBe("job-5");
    expect(button.closest(".job-row")!.textContent).toContain("Label 5");
  });

  it.each<[string, string, (jobs: Job[]) => Job[], string]>([
    ["the focused job goes: the next row's same button", "job-5", (list) => list.filter((j) => j._id !== "job-5"), '[data-action="open-pdf"][data-job-id="job-6"]'],
    ["the last job goes: the list's heading", "job-19", (list) => list.filter((j) => j._id !== "job-19"), "h2"],
    ["every job goes: the list's heading", "job-5", () => [], "h2"],
  ])("%s", (_name, focused, change, expected) => {
    const ctx = jobsPage();
    q(ctx, `[data-action="open-pdf"][data-job-id="${focused}"]`).focus();
    ctx.s.jobs = change(ctx.s.jobs);
    ctx.render();
    expect(document.activeElement).toBe(q(ctx, expected));
  });

  it("the whole markup matches a fresh draw after any sequence of changes", () => {
    const ctx = jobsPage();
    const steps: ((c: TestCtx) => void)[] = [
      (c) => (c.s.jobsError = "bad"),
      (c) => c.s.selectedJobIds.add("job-2"),
      (c) => (c.s.jobsDeleteConfirming = true),
      (c) => (c.s.jobs = c.s.jobs.slice(0, 4).reverse()),
      (c) => (c.s.restartPending = true),
      (c) => (c.s.jobsError = null),
      (c) => (c.s.view = "logs"),
      (c) => (c.s.logs = { data: "a" }),
      (c) => (c.s.view = "settings"),
      (c) => (c.s.config = { agent_name: "x" }),
      (c) => (c.s.view = "status"),
    ];
    for (const step of steps) {
      step(ctx);
      ctx.render();
      const fresh = document.createElement("main");
      fresh.innerHTML = pageMarkup(ctx.s, false);
      // Attribute order may differ; equality of nodes ignores it.
      expect(ctx.root.isEqualNode(fresh), ctx.root.innerHTML).toBe(true);
    }
  });

  it("switching views keeps the pressed tab", async () => {
    fakeAgent({ "GET /status": { body: ACTIVE }, "GET /jobs?page=1&pageSize=20": { body: { jobs: [] } } });
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.render();
    const tab = q(ctx, '[data-view="logs"]');
    tab.focus();
    tab.click();
    expect(ctx.s.view).toBe("logs");
    expect(q(ctx, '[data-view="logs"]')).toBe(tab);
    expect(document.activeElement).toBe(tab);
  });

  it("a poll answer drawn between press and click leaves the pressed button, so the click acts", async () => {
    fakeAgent({ "GET /status": { body: ACTIVE }, "GET /jobs?page=1&pageSize=20": { body: { jobs: [] } } });
    const ctx = makeCtx();
    bindEvents(ctx);
    ctx.render();
    const tab = q(ctx, '[data-view="jobs"]');
    tab.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
    await readStatus(ctx);
    expect(q(ctx, ".status").textContent).toBe("ACTIVE");
    tab.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0 }));
    tab.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(ctx.s.view).toBe("jobs");
  });

  it("a render while the user types keeps the field, its text and its caret", () => {
    const ctx = makeCtx();
    bindEvents(ctx);
    Object.assign(ctx.s, { status: ACTIVE, loading: false, view: "settings", config: { agent_name: "Desk" } });
    ctx.render();
    const field = q(ctx, 'input[name="agent_name"]') as HTMLInputElement;
    field.focus();
    field.value = "Desk two";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.setSelectionRange(2, 4);
    ctx.s.status = { agent: { ...ACTIVE.agent, state: "STALLED" } };
    ctx.render();
    expect(q(ctx, 'input[name="agent_name"]')).toBe(field);
    expect([field.value, field.selectionStart, field.selectionEnd, document.activeElement]).toEqual(["Desk two", 2, 4, field]);
    expect(q(ctx, ".status").textContent).toBe("STALLED");
  });

  it.each([
    ["a text field", 'input[name="agent_name"]', "edited", "Desk"],
    ["the log level", 'select[name="loglevel"]', "debug", "info"],
  ])("a reload puts the agent's value back into %s", (_name, selector, edit, agentValue) => {
    const ctx = makeCtx();
    bindEvents(ctx);
    Object.assign(ctx.s, { view: "settings", config: { agent_name: "Desk", loglevel: "info" } });
    ctx.render();
    const field = q(ctx, selector) as HTMLInputElement | HTMLSelectElement;
    field.value = edit;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    ctx.s.config = { agent_name: "Desk", loglevel: "info" };
    ctx.render();
    expect(field.value).toBe(agentValue);
  });
});
