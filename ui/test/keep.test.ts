import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeAgent, fakeBridge, settle } from "./helpers";

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  document.body.innerHTML = '<main id="app"></main>';
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__NORVANTA__;
  document.body.replaceChildren();
  document.documentElement.style.removeProperty("zoom");
});

const SHELL = { "application.version": "2.4.15", application_update_mode: "automatic", "updater.automatic_check": { update: null, checkedAt: 0 }, "page.report_state": null };

function hide(hidden: boolean) {
  vi.spyOn(document, "hidden", "get").mockReturnValue(hidden);
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("the page's state across a release of its view", () => {
  it("a new page takes the kept state before its first render: view, typed settings, selection, zoom", async () => {
    let rendersBeforeTake = -1;
    const kept = { view: "settings", selectedJobIds: ["j1"], scrollX: 0, scrollY: 0, zoom: 1.2, config: { agent_name: "typed before the hide", velkor_client_secret: "s3cret" } };
    const shell = fakeBridge({
      ...SHELL,
      "page.take_state": () => {
        rendersBeforeTake = document.querySelectorAll("#app *").length;
        return kept;
      },
    });
    const agent = fakeAgent({ "GET /status": { body: { agent: { state: "ACTIVE", uptime: 1 } } }, "GET /retrieveConfig": { body: { agent_name: "from the agent" } } });
    await import("../src/main");
    await settle();
    expect(rendersBeforeTake).toBe(0);
    const root = document.querySelector("#app")!;
    expect(root.querySelector<HTMLInputElement>('input[name="agent_name"]')!.value).toBe("typed before the hide");
    expect(root.querySelector<HTMLInputElement>('input[name="velkor_client_secret"]')!.value).toBe("s3cret");
    // The typed settings are not read over by the agent's.
    expect(agent.paths()).not.toContain("GET /retrieveConfig");
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("1.2");
    expect(shell.names()[0]).toBe("page.take_state");
  });

  it.each([
    ["nothing kept", null],
    ["a state that is not one", "garbage"],
    ["an unknown view", { view: "nowhere", zoom: "big" }],
  ])("%s: the page starts as a fresh one", async (_name, kept) => {
    fakeBridge({ ...SHELL, "page.take_state": kept });
    fakeAgent({ "GET /status": { body: { agent: { state: "ACTIVE", uptime: 1 } } } });
    await import("../src/main");
    await settle();
    expect(document.querySelector('[aria-selected="true"], .tabs .active')?.textContent ?? "Status").toMatch(/Status/);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("");
  });

  it("reports its state on every hide, idle when nothing is under way", async () => {
    const shell = fakeBridge({ ...SHELL, "page.take_state": null });
    fakeAgent({ "GET /status": { body: { agent: { state: "ACTIVE", uptime: 1 } } } });
    await import("../src/main");
    await settle();
    // Pages of earlier cases listen on the same document: count per hide, not in all.
    const count = () => shell.calls.filter((c) => c.name === "page.report_state").length;
    hide(true);
    const once = count();
    expect(once).toBeGreaterThan(0);
    hide(false);
    expect(count()).toBe(once);
    hide(true);
    expect(count()).toBe(2 * once);
    const reports = shell.calls.filter((c) => c.name === "page.report_state");
    expect(reports.at(-1)!.args).toMatchObject({ busy: false, state: { view: "status", selectedJobIds: [], zoom: 1, config: null } });
  });

  it("reports busy while a change is on its way to the agent and idle once it ended", async () => {
    const shell = fakeBridge({ ...SHELL, "page.take_state": null });
    fakeAgent({ "GET /status": { body: { agent: { state: "ACTIVE", uptime: 1 } } } });
    const api = await import("../src/api");
    await import("../src/main");
    await settle();
    let answer: (v: Response) => void = () => undefined;
    vi.stubGlobal("fetch", vi.fn(() => new Promise<Response>((r) => (answer = r))));
    const pending = api.runMaintenance(true).catch(() => undefined);
    await settle();
    const busy = shell.calls.filter((c) => c.name === "page.report_state").map((c) => c.args["busy"]);
    expect(busy).toEqual([true]);
    answer(new Response("{}", { status: 200 }));
    await pending;
    await settle();
    const after = shell.calls.filter((c) => c.name === "page.report_state").map((c) => c.args["busy"]);
    expect(after.at(-1)).toBe(false);
  });
});
