import { describe, expect, it } from "vitest";
import { busyPanel, controlHint, headerValues, pageMarkup } from "../src/render";
import { initialState, type State } from "../src/state";
import type { AgentStatus } from "../src/types";

function state(patch: Partial<State> = {}): State {
  return Object.assign(initialState(), patch);
}

function draw(s: State, windows = false): HTMLElement {
  const root = document.createElement("main");
  root.innerHTML = pageMarkup(s, windows);
  return root;
}

/** Busy and unavailable buttons are aria-disabled, so they keep their focus. */
const isOff = (b: Element) => b.getAttribute("aria-disabled") === "true";

const texts = (root: HTMLElement, selector: string) =>
  [...root.querySelectorAll(selector)].map((e) => e.textContent?.trim());

describe("header", () => {
  it.each<[string, Partial<State>, string, string, string, string]>([
    ["no status yet", {}, "offline", "OFFLINE", "Agent", "Not available"],
    ["failed read", { error: "Load failed" }, "offline", "OFFLINE", "Agent", "Not available"],
    ["active agent", { status: { agent: { state: "ACTIVE", name: "Desk", tenantName: "Acme" } } }, "ok", "ACTIVE", "Desk", "Acme"],
    ["other state is amber", { status: { agent: { state: "PAUSED", tenantId: "t-9" } } }, "warn", "PAUSED", "Agent", "t-9"],
    ["status without state", { status: { agent: {} } }, "warn", "OFFLINE", "Agent", "Not available"],
    ["error beside an old status", { error: "x", status: { agent: { state: "ACTIVE" } } }, "offline", "ACTIVE", "Agent", "Not available"],
  ])("%s", (_name, patch, cls, badge, title, tenant) => {
    expect(headerValues(state(patch))).toEqual({ statusClass: cls, badge, title, tenant });
    const root = draw(state(patch));
    expect(root.querySelector(".status")!.className).toBe(`status ${cls}`);
    expect(root.querySelector("h1")!.textContent).toBe(title + tenant);
  });

  it("shows version and uptime side by side", () => {
    const root = draw(state({ appVersion: "2.4.15", status: { agent: { uptime: 5400 } } }));
    expect(texts(root, ".summary strong")).toEqual(["2.4.15", "1h 30m"]);
    expect(texts(root, ".summary span")).toEqual(["Version", "Uptime"]);
    expect(root.querySelector(".eyebrow")!.textContent).toBe("Norvanta Labels");
  });
});

describe("control hint", () => {
  it.each<[string, AgentStatus | null, string]>([
    ["no status", null, ""],
    ["no control record", { agent: { state: "ACTIVE", lifecycleState: "STOPPING" } }, ""],
    ["stalled with reason", { agent: { control: { stalled: true, reason: "licence" } } }, "Disabled from server. Reason: licence."],
    ["stalled without reason", { agent: { control: { stalled: true } } }, "Disabled from server."],
    ["lifecycle differs", { agent: { state: "ACTIVE", lifecycleState: "DRAINING", control: { stalled: false } } }, "Process state: DRAINING"],
    ["lifecycle equal", { agent: { state: "ACTIVE", lifecycleState: "ACTIVE", control: {} } }, ""],
  ])("%s", (_name, status, hint) => {
    const s = state({ status });
    expect(controlHint(s)).toBe(hint);
    expect(draw(s).querySelector(".control-hint")?.textContent ?? "").toBe(hint);
  });
});

describe("busy panel", () => {
  it.each<[string, Partial<State>, string]>([
    ["idle", {}, ""],
    ["saving wins", { configSaving: true, restartPending: true }, "Saving settingsWriting local config."],
    ["restart pending", { restartPending: true }, "Restarting agentWaiting for the local service to come back online."],
    ["restart running", { restarting: true }, "Restarting agentWaiting for the local service to come back online."],
  ])("%s", (_name, patch, text) => {
    const holder = document.createElement("div");
    holder.innerHTML = busyPanel(state(patch));
    expect(holder.textContent).toBe(text);
  });
});

describe("screen readers", () => {
  // One polite region carries the busy panel and the flows' messages; the badge is a status.
  it.each<[string, Partial<State>, string[]]>([
    ["quiet", {}, []],
    ["restarting", { restartPending: true }, ["Restarting agent"]],
    ["saved", { configMessage: "Saved. Restarting agent...", configSaving: true }, ["Saving settings", "Saved. Restarting agent..."]],
    ["gone", { restartMessage: "The agent did not come back. Check the logs folder." }, ["The agent did not come back. Check the logs folder."]],
    ["update and maintenance", { updateMessage: "Version 2.5.0 is ready to install.", maintenanceMessage: "Removed 1 items and recovered 1 B." }, ["Version 2.5.0 is ready to install.", "Removed 1 items and recovered 1 B."]],
  ])("live region: %s", (_name, patch, lines) => {
    const root = draw(state(patch));
    const regions = root.querySelectorAll('.sr-only[role="status"]');
    expect(regions).toHaveLength(1);
    expect(texts(root, '.sr-only[role="status"] p').filter(Boolean)).toEqual(lines);
    expect(root.querySelector("header .status")!.getAttribute("role")).toBe("status");
  });
});

describe("tabs", () => {
  it("has five views in one row with the current one active", () => {
    const root = draw(state({ view: "jobs" }));
    const nav = root.querySelector("nav.tabs")!;
    expect(nav.getAttribute("aria-label")).toBe("Agent views");
    const buttons = [...nav.querySelectorAll("button")];
    expect(buttons.map((b) => b.dataset["view"])).toEqual(["status", "printers", "jobs", "logs", "settings"]);
    expect(buttons.map((b) => b.textContent)).toEqual(["Status", "Printers", "Jobs", "Logs", ""]);
    expect(buttons[4]!.title).toBe("Settings");
    expect(buttons[4]!.getAttribute("aria-label")).toBe("Settings");
    expect(buttons[4]!.querySelector(".button-icon.i-settings")).not.toBeNull();
    expect(nav.querySelectorAll(".active")).toHaveLength(1);
    expect(buttons[2]!.classList.contains("active")).toBe(true);
    expect(buttons.map((b) => b.getAttribute("aria-current"))).toEqual([null, null, "page", null, null]);
  });

  it("the logs view makes the frame a column", () => {
    expect(draw(state({ view: "logs" })).querySelector(".shell")!.className).toBe("shell logs-view");
    expect(draw(state()).querySelector(".shell")!.className).toBe("shell");
  });
});

describe("status view", () => {
  it.each<[string, Partial<State>, string, string]>([
    ["loading", {}, "Loading", "Reading local agent status."],
    ["unavailable", { error: "Agent returned 500", loading: false }, "Agent unavailable", "Agent returned 500"],
    ["not running", { error: "Load failed", agentDown: true, loading: false }, "The local agent is not running.", "Load failed"],
    ["no pairing", { status: { agent: {}, onboarding: { status: "PAIRED" } } }, "No pairing request", "The agent is not exposing an onboarding link right now."],
  ])("agent panel: %s", (_name, patch, heading, text) => {
    const panel = draw(state(patch)).querySelector(".view > .panel")!;
    expect(texts(panel as HTMLElement, "h2")).toEqual([heading]);
    expect(panel.querySelector("p")!.textContent).toBe(text);
  });

  it("pairing panel", () => {
    const root = draw(
      state({ status: { agent: {}, onboarding: { pairUrl: "https://x/pair", status: "PENDING", pairCode: "ABCD-12", expiresAt: "soon" } } }),
    );
    expect(texts(root, ".pair-code")).toEqual(["ABCD-12"]);
    expect(root.textContent).toContain("Pair this device");
    expect(root.textContent).toContain("Expires soon");
    expect(texts(root, '[data-action="open-pairing"], [data-action="copy-pairing"]')).toEqual(["Open onboarding", "Copy link"]);
    const copied = draw(state({ copied: true, status: { agent: {}, onboarding: { pairUrl: "u" } } }));
    expect(texts(copied, ".pair-code")).toEqual(["No code"]);
    expect(copied.textContent).toContain("Expires No expiry");
    expect(texts(copied, '[data-action="copy-pairing"]')).toEqual(["Copied"]);
  });

  it("storage without maintenance", () => {
    const root = draw(state({ status: { agent: {} } }));
    const panel = [...root.querySelectorAll(".panel")].find((p) => p.textContent?.includes("Local storage"))!;
    expect(panel.querySelector(".pill")!.textContent).toBe("0 B");
    expect(panel.querySelectorAll(".storage-item")).toHaveLength(0);
    expect(panel.textContent).toContain("Last cleanup: Never. Jobs are retained for 30 days; logs for 14 days.");
  });

  it("storage items keep the agent's order and sum up", () => {
    const root = draw(
      state({
        status: {
          agent: {},
          maintenance: {
            storage: { pdfs: 1024, logs: 512, cache: 512 },
            lastRun: { finishedAt: "yesterday" },
            policy: { jobDays: 7, logDays: 0 },
          },
        },
      }),
    );
    expect(texts(root, ".storage-kind")).toEqual(["pdfs", "logs", "cache"]);
    expect(texts(root, ".storage-size")).toEqual(["1.0 KB", "512 B", "512 B"]);
    const open = [...root.querySelectorAll<HTMLElement>(".storage-open")];
    expect(open.map((b) => [b.dataset["action"], b.dataset["storageKind"], b.title, b.textContent])).toEqual([
      ["open-storage-folder", "pdfs", "Open pdfs folder", "Open"],
      ["open-storage-folder", "logs", "Open logs folder", "Open"],
      ["open-storage-folder", "cache", "Open cache folder", "Open"],
    ]);
    expect(root.textContent).toContain("2.0 KB");
    expect(root.textContent).toContain("Last cleanup: yesterday. Jobs are retained for 7 days; logs for 14 days.");
  });

  it.each<[string, Partial<State>, string[], boolean[]]>([
    ["idle", { loading: false }, ["Refresh", "Restart agent", "Analyze", "Clean now"], [false, false, false, false]],
    ["busy", { loading: true, restarting: true, maintenanceRunning: true }, ["Refresh", "Restarting", "Analyze", "Working"], [true, true, true, true]],
    ["refreshing", { loading: false, refreshing: true }, ["Refreshing", "Restart agent", "Analyze", "Clean now"], [true, false, false, false]],
    ["asking to clean", { loading: false, cleanConfirming: true }, ["Refresh", "Restart agent", "Cancel", "Clean now"], [false, false, false, false]],
  ])("controls and maintenance buttons: %s", (_name, patch, labels, disabled) => {
    const root = draw(state(patch));
    const buttons = [...root.querySelectorAll<HTMLButtonElement>('[data-action="refresh"],[data-action="restart"],[data-action^="maintenance-"]')];
    expect(buttons.map((b) => b.textContent)).toEqual(labels);
    expect(buttons.map(isOff)).toEqual(disabled);
    expect(buttons.some((b) => b.disabled)).toBe(false);
  });

  it.each([
    ["Removed 2 items and recovered 1.0 KB.", "form-message"],
    ["Maintenance failed: Load failed", "form-message error-text"],
    ["Unsupported storage folder", "form-message"],
  ])("maintenance message %s", (message, cls) => {
    const root = draw(state({ maintenanceMessage: message }));
    expect(root.querySelector(".form-message")!.className).toBe(cls);
  });
});

describe("updates panel", () => {
  const panel = (patch: Partial<State>) =>
    [...draw(state(patch)).querySelectorAll<HTMLElement>(".panel")].find((p) => p.querySelector("h2")?.textContent === "Updates")!;

  it.each<[string, Partial<State>, string, string, string, boolean, boolean]>([
    ["nothing found yet", {}, "Automatic application checks run at startup and every 12 hours.", "Check now", "No update", false, true],
    ["version available", { availableAppVersion: "2.5.0" }, "Complete application version 2.5.0 is available.", "Check now", "Install 2.5.0", false, false],
    ["checking", { availableAppVersion: "2.5.0", updateChecking: true }, "Complete application version 2.5.0 is available.", "Checking", "Install 2.5.0", true, true],
    ["installing", { availableAppVersion: "2.5.0", updateInstalling: true }, "Complete application version 2.5.0 is available.", "Check now", "Installing", true, true],
  ])("%s", (_name, patch, paragraph, check, install, checkDisabled, installDisabled) => {
    const p = panel(patch);
    expect(p.querySelector(".pill")!.textContent).toBe("stable");
    expect(p.querySelector("p")!.textContent).toBe(paragraph);
    const c = p.querySelector<HTMLButtonElement>('[data-action="check-updates"]')!;
    const i = p.querySelector<HTMLButtonElement>('[data-action="install-update"]')!;
    expect([c.textContent, isOff(c), c.className]).toEqual([check, checkDisabled, "secondary"]);
    expect([i.textContent, isOff(i)]).toEqual([install, installDisabled]);
  });

  it.each<[string, Partial<State>, string, string[]]>([
    ["managed by policy", { updateMode: "managed", availableAppVersion: "2.5.0" }, "Updates are managed by your organisation.", []],
    ["administrator needed, nothing found", { updateMode: "administrator" }, "Automatic application checks run at startup and every 12 hours.", ["Check now"]],
    ["administrator needed, version found", { updateMode: "administrator", availableAppVersion: "2.5.0" }, "Version 2.5.0 is available. Ask your administrator to install it.", ["Check now"]],
  ])("mode: %s", (_name, patch, paragraph, buttons) => {
    const p = panel(patch);
    expect(p.querySelector("p")!.textContent).toBe(paragraph);
    expect([...p.querySelectorAll("button")].map((b) => b.textContent)).toEqual(buttons);
  });

  it.each<[string, string | null, string | null]>([
    ["never checked", null, null],
    ["up to date", "The application is up to date.", "form-message"],
    ["failed check", "Update check failed: updater not available yet", "form-message error-text"],
  ])("message: %s", (_name, message, cls) => {
    const p = panel({ updateMessage: message });
    expect(p.querySelector(".form-message")?.className ?? null).toBe(cls);
    expect(p.textContent).toContain("Last check: Never");
  });
});

describe("jobs view", () => {
  const jobs = [
    { _id: "j1", state: "DONE", synced: 1, svg_available: true, pdf_path: "/p.pdf", template_name: "Box label", printer: "Zebra", requested_copies: 0, date: "not a date", reason: "Paper out" },
    { _id: "j2", state: "printing", synced: true, template_id: "tpl-7", copies: 3 },
    {},
  ];

  it("draws rows with selection, thumbnail, details and file buttons", () => {
    const root = draw(state({ view: "jobs", jobs, selectedJobIds: new Set(["j1"]) }));
    const rows = [...root.querySelectorAll<HTMLElement>(".job-row")];
    expect(rows).toHaveLength(3);
    const [first, second, third] = rows as [HTMLElement, HTMLElement, HTMLElement];
    const box = first.querySelector<HTMLInputElement>("input.job-select")!;
    expect([box.dataset["jobSelect"], box.getAttribute("aria-label"), box.checked]).toEqual(["j1", "Select Box label (j1)", true]);
    expect(second.querySelector("input")).toBeNull();
    const img = first.querySelector<HTMLImageElement>("img.job-preview")!;
    expect(img.getAttribute("src")).toBe("/agent/svgs/j1/preview");
    // The button names the job; the image inside it adds nothing to that name.
    expect(img.getAttribute("alt")).toBe("");
    expect(img.getAttribute("loading")).toBe("lazy");
    const thumb = first.querySelector('[data-action="open-preview"]')!;
    expect([thumb.getAttribute("title"), thumb.getAttribute("aria-label")]).toEqual(["Open preview", "Open preview of Box label (j1)"]);
    expect(texts(first, ".job-details > *")).toEqual(["Box label", "j1", "DONE · Zebra · Copies 1", "not a date", "Paper out"]);
    expect(texts(second, ".job-details > *")).toEqual(["tpl-7", "j2", "printing · no printer · Copies 3"]);
    expect(texts(third, ".job-details > *")).toEqual(["Unknown template", "unknown", "unknown · no printer · Copies 1"]);
    expect(texts(second, ".job-preview-empty")).toEqual(["No preview"]);
    const actions = [...first.querySelectorAll<HTMLElement>(".job-actions button")];
    expect(actions.map((b) => [b.dataset["action"], b.dataset["fileKind"], b.getAttribute("aria-label"), b.querySelector(".file-badge")?.textContent])).toEqual([
      ["open-pdf", undefined, "Open PDF of Box label (j1)", undefined],
      ["reveal-job-file", "pdf", "Show PDF of Box label (j1) in folder", "PDF"],
      ["reveal-job-file", "svg", "Show SVG of Box label (j1) in folder", "SVG"],
    ]);
    // Lines cut to one line show their whole text as the tooltip.
    expect([...first.querySelectorAll<HTMLElement>(".job-details > [title]")].map((e) => e.title)).toEqual(["Box label", "j1", "DONE · Zebra · Copies 1", "Paper out"]);
    expect(second.querySelectorAll(".job-actions button")).toHaveLength(0);
  });

  it.each<[string, Partial<State>, string[]]>([
    ["nothing selected", {}, ["Refresh"]],
    ["two selected", { selectedJobIds: new Set(["a", "b"]) }, ["Delete (2)", "Refresh"]],
    ["confirming two", { selectedJobIds: new Set(["a", "b"]), jobsDeleteConfirming: true }, ["Delete 2 local jobs?", "Cancel", "Confirm delete", "Refresh"]],
    ["confirming one", { selectedJobIds: new Set(["a"]), jobsDeleteConfirming: true }, ["Delete 1 local job?", "Cancel", "Confirm delete", "Refresh"]],
    ["deleting", { selectedJobIds: new Set(["a"]), jobsDeleting: true }, ["Deleting", "Refresh"]],
  ])("title actions: %s", (_name, patch, labels) => {
    const root = draw(state({ view: "jobs", jobs: [{ _id: "a" }], ...patch }));
    expect(texts(root, ".panel-actions > *")).toEqual(labels);
  });

  it.each<[string, Partial<State>, string, boolean]>([
    ["loading an empty list", { jobsLoading: true }, "Loading jobs", false],
    ["empty list", { jobsUpdatedAt: 1 }, "No local jobs.", true],
    ["empty list, read failed", { jobsUpdatedAt: 1, jobsError: "Jobs returned 500" }, "Jobs returned 500", false],
    ["never read, agent away", { error: "Load failed" }, "Local jobs", false],
  ])("%s", (_name, patch, text, empty) => {
    const page = draw(state({ view: "jobs", ...patch })).textContent;
    expect(page).toContain(text);
    expect(page!.includes("No local jobs.")).toBe(empty);
  });

  it("a stale list is marked, dated and its row actions are off; Refresh stays on", () => {
    const root = draw(state({ view: "jobs", jobs, error: "Load failed", jobsUpdatedAt: Date.UTC(2026, 0, 2, 3, 4, 5), selectedJobIds: new Set(["j1"]) }));
    expect(root.querySelector(".data-list")!.className).toBe("data-list stale");
    expect(root.querySelector(".stale-note")!.textContent).toMatch(/^Last updated .*2026/);
    expect([...root.querySelectorAll(".job-actions button, .thumb")].every(isOff)).toBe(true);
    expect(root.querySelector<HTMLInputElement>("input.job-select")!.disabled).toBe(true);
    expect(isOff(root.querySelector('[data-action="request-delete-local-jobs"]')!)).toBe(true);
    expect(isOff(root.querySelector('[data-action="load-jobs"]')!)).toBe(false);
  });
});

describe("printers view", () => {
  const printers = [
    { name: "Zebra", active: true, status: "FREE", serverEnabled: 1, macAddress: "00:11:22:33:44:55" },
    { active: 0, status: "idle" },
  ];

  it.each([
    [true, "Detected by Windows"],
    [false, "Detected by the system"],
  ])("windows host %s", (windows, detected) => {
    const root = draw(state({ view: "printers", printers }), windows);
    const [first, second] = [...root.querySelectorAll<HTMLElement>(".printer-row")] as [HTMLElement, HTMLElement];
    expect(first.querySelector(".printer-status-dot")!.className).toBe("printer-status-dot online");
    expect(texts(first, ".printer-details > *")).toEqual(["ZebraIdle", detected, "00:11:22:33:44:55"]);
    const routing = first.querySelector(".printer-routing-state")!;
    expect(routing.className).toBe("printer-routing-state on");
    expect(routing.getAttribute("role")).toBe("status");
    expect(routing.getAttribute("aria-label")).toBe("Remote jobs enabled by server for Zebra");
    expect(routing.getAttribute("title")).toBe("Change this setting in the web app");
    expect(routing.textContent).toBe("Enabled");
    expect(second.querySelector(".printer-status-dot")!.className).toBe("printer-status-dot error");
    expect(texts(second, ".printer-details > *")).toEqual(["unknownUnavailable", "Not currently detected"]);
    expect(second.querySelector(".printer-routing-state")!.getAttribute("aria-label")).toBe("Remote jobs disabled by server for printer");
    expect(root.querySelector(".printer-help")!.textContent).toBe(
      "Remote jobs are controlled in the web app. Their server status is shown here as read-only.",
    );
  });

  it.each<[string, Partial<State>, string]>([
    ["loading an empty list", { printersLoading: true }, "Loading printersReading local printer table."],
    ["empty list with error", { printersError: "Printers returned 500", printersUpdatedAt: 1 }, "Printers returned 500"],
    ["empty list", { printersUpdatedAt: 1 }, "No local printers."],
  ])("%s", (_name, patch, text) => {
    const page = draw(state({ view: "printers", ...patch })).textContent!;
    expect(page).toContain(text);
    // A failed read is never shown as an empty list.
    expect(page.includes("No local printers.")).toBe(!patch.printersError && !patch.printersLoading);
  });
});

describe("logs view", () => {
  it.each<[string, Partial<State>, string, boolean]>([
    ["no data", { logs: { file: "/var/log/agent.log" } }, "No logs loaded.", true],
    ["data", { logs: { data: "line 1\nline 2" } }, "line 1\nline 2", false],
  ])("%s", (_name, patch, output, copyDisabled) => {
    const root = draw(state({ view: "logs", ...patch }));
    expect(root.querySelector("[data-log-output]")!.textContent).toBe(output);
    expect(isOff(root.querySelector('[data-action="copy-logs"]')!)).toBe(copyDisabled);
    expect(texts(root, ".panel-actions button")).toEqual(["Copy log", "Open logs folder", "Save support report", "Refresh"]);
    // The log can be read from the keyboard: focusable and named.
    const out = root.querySelector("[data-log-output]")!;
    expect([out.getAttribute("tabindex"), out.getAttribute("role"), out.getAttribute("aria-label")]).toEqual(["0", "region", "Log output"]);
  });

  it("loading without logs", () => {
    expect(draw(state({ view: "logs", logsLoading: true })).textContent).toContain("Loading logsReading latest local log file.");
  });
});

describe("settings view", () => {
  const config = {
    agent_name: "Desk",
    agent_port: 49210,
    label_server: "https://labels.example",
    cups_path: "/usr/bin/lp",
    loglevel: "warn",
    velkor_issuer: "",
    velkor_app_id: "app-1",
    velkor_client_id: null,
    velkor_client_secret: "s",
    version: "3.1.0",
  };

  it.each([
    [false, ["Agent name", "Agent port", "Label server URL", "Cups path", "Log level", "Velkor issuer", "Velkor app ID", "Velkor client ID", "Velkor client secret"]],
    [true, ["Agent name", "Agent port", "Label server URL", "Log level", "Velkor issuer", "Velkor app ID", "Velkor client ID", "Velkor client secret"]],
  ])("windows host %s", (windows, captions) => {
    const root = draw(state({ view: "settings", config }), windows);
    expect(texts(root, ".settings-form label > span")).toEqual(captions);
    const value = (name: string) => root.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
    expect(value("agent_port").value).toBe("49210");
    expect(value("agent_port").getAttribute("inputmode")).toBe("numeric");
    expect(value("velkor_client_id").value).toBe("");
    expect(value("velkor_app_id").readOnly).toBe(true);
    expect(value("velkor_client_secret").type).toBe("password");
    expect(value("agent_name").getAttribute("autocomplete")).toBe("off");
    expect(texts(root, '[name="loglevel"] option')).toEqual(["debug", "info", "warn", "error"]);
    expect(root.querySelector<HTMLOptionElement>('[name="loglevel"] option[selected]')!.value).toBe("warn");
    expect(root.querySelector("form")!.dataset["form"]).toBe("settings");
    expect(texts(root, ".panel-title .hint")).toEqual(["3.1.0"]);
  });

  it.each<[string, Partial<State>, string]>([
    ["loading", { configLoading: true }, "Loading settingsReading local configuration."],
    ["failed", { configError: "Config returned 500" }, "Settings unavailableConfig returned 500"],
  ])("without a config: %s", (_name, patch, text) => {
    expect(draw(state({ view: "settings", ...patch })).textContent).toContain(text);
  });

  it.each<[string, Partial<State>, string[], string[]]>([
    ["idle", {}, ["Save settings", "Reload"], []],
    ["saving", { configSaving: true, configMessage: null }, ["Saving", "Reload"], []],
    ["reloading with messages", { configLoading: true, configError: "Save failed with 500", configMessage: "Agent restarted." }, ["Save settings", "Reloading"], ["form-message error-text", "form-message"]],
  ])("form state: %s", (_name, patch, labels, messages) => {
    const root = draw(state({ view: "settings", config, ...patch }));
    expect(texts(root, ".settings-form .actions button")).toEqual(labels);
    expect([...root.querySelectorAll(".form-message")].map((e) => e.className)).toEqual(messages);
  });
});

describe("hostile agent", () => {
  const payload = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>"'&`;

  it("renders every outside text as text", () => {
    const s = state({
      view: "status",
      appVersion: payload,
      error: null,
      updateMessage: payload,
      availableAppVersion: payload,
      maintenanceMessage: payload,
      status: {
        agent: { state: payload, name: payload, tenantName: payload, lifecycleState: payload, control: { stalled: true, reason: payload } },
        onboarding: { pairUrl: payload, status: payload, pairCode: payload, expiresAt: payload },
        maintenance: { storage: { [payload]: 1 }, lastRun: { finishedAt: payload } },
      },
      jobs: [{ _id: payload, state: "done", synced: true, svg_available: true, pdf_path: payload, template_name: payload, printer: payload, date: payload, reason: payload }],
      printers: [{ name: payload, active: true, status: payload, macAddress: payload }],
      logs: { file: payload, data: payload },
      config: { agent_name: payload, loglevel: payload, version: payload },
      preview: { jobId: payload, title: payload, zoom: 1, x: 0, y: 0 },
    });
    for (const view of ["status", "jobs", "printers", "logs", "settings"] as const) {
      const root = draw({ ...s, view });
      expect(root.querySelectorAll("script")).toHaveLength(0);
      expect(root.querySelectorAll("[onerror]")).toHaveLength(0);
      expect([...root.querySelectorAll("img")].every((img) => img.getAttribute("src")!.startsWith("/agent/svgs/"))).toBe(true);
      expect(root.textContent).toContain(payload);
    }
    expect(draw({ ...s, view: "settings" }).querySelector<HTMLInputElement>('[name="agent_name"]')!.value).toBe(payload);
    expect(draw({ ...s, view: "status" }).querySelector<HTMLElement>(".storage-open")!.dataset["storageKind"]).toBe(payload);
  });
});

describe("texts too long for one line", () => {
  const long = `"<${"W".repeat(400)}>"`;
  it("badges and pills carry the whole text as their tooltip", () => {
    const root = draw(state({ status: { agent: { state: long }, onboarding: { pairUrl: "https://x.example", status: long } } }));
    for (const selector of ["header .status", ".pill"]) {
      const el = root.querySelector(selector)!;
      expect([el.getAttribute("title"), el.textContent]).toEqual([long, long]);
    }
  });
});
