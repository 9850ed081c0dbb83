import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeAgent, fakeBridge, settle } from "./helpers";

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__NORVANTA__;
  document.body.replaceChildren();
});

describe("start-up", () => {
  it("stops at once without the root element", async () => {
    document.body.replaceChildren();
    await expect(import("../src/main")).rejects.toThrow("Missing app root");
  });

  it("reads version and mode, checks silently, polls, then keeps polling every 5 s", async () => {
    document.body.innerHTML = '<main id="app"></main>';
    const shell = fakeBridge({ "application.version": "2.4.15", application_update_mode: "automatic", "updater.check": null });
    const agent = fakeAgent({ "GET /status": { body: { agent: { state: "ACTIVE", uptime: 59 } } } });
    await import("../src/main");
    const root = document.querySelector("#app")!;
    await settle();
    expect(shell.names()).toEqual(["page.take_state", "application.version", "application_update_mode", "updater.automatic_check"]);
    expect(agent.paths()).toEqual(["GET /status"]);
    expect(root.querySelector(".summary")!.textContent).toBe("Version2.4.15Uptime0m");
    expect(root.querySelector(".status")!.className).toBe("status ok");
    vi.advanceTimersByTime(5000);
    await settle();
    expect(agent.paths()).toEqual(["GET /status", "GET /status"]);
    vi.advanceTimersByTime(43_200_000 - 5000);
    await settle();
    expect(shell.names().filter((n) => n === "updater.automatic_check")).toHaveLength(2);
  });

  it("under the machine's update policy: no check at start, none every 12 hours, no check button", async () => {
    document.body.innerHTML = '<main id="app"></main>';
    const shell = fakeBridge({ "application.version": "2.4.15", application_update_mode: "managed", "updater.check": null });
    fakeAgent({ "GET /status": { body: { agent: { state: "ACTIVE", uptime: 59 } } } });
    await import("../src/main");
    await settle();
    vi.advanceTimersByTime(2 * 43_200_000);
    await settle();
    expect(shell.names()).toEqual(["page.take_state", "application.version", "application_update_mode"]);
    const root = document.querySelector("#app")!;
    expect(root.textContent).toContain("Updates are managed by your organisation.");
    expect(root.querySelector('[data-action="check-updates"]')).toBeNull();
    expect(root.querySelector('[data-action="install-update"]')).toBeNull();
  });

  it("an agent that is not running and an updater that is not there yet", async () => {
    document.body.innerHTML = '<main id="app"></main>';
    fakeBridge({ "application.version": "2.4.15", application_update_mode: "automatic", "updater.check": new Error("updater not available yet") });
    fakeAgent({ "GET /status": new TypeError("Could not connect to 127.0.0.1: Connection refused") });
    await import("../src/main");
    await settle();
    const root = document.querySelector("#app")!;
    expect(root.querySelector(".status.offline")!.textContent).toBe("OFFLINE");
    expect(root.querySelector(".panel.error")!.textContent).toBe("The local agent is not running.Could not connect to 127.0.0.1: Connection refused");
    expect(root.textContent).toContain("Update check failed: updater not available yet");
    expect(root.textContent).toContain("Version2.4.15");
  });

  it("a failed version read leaves the version unknown and runs no check", async () => {
    document.body.innerHTML = '<main id="app"></main>';
    const shell = fakeBridge({ "application.version": new Error("no version"), application_update_mode: "automatic" });
    fakeAgent({});
    await import("../src/main");
    await settle();
    const root = document.querySelector("#app")!;
    expect(root.textContent).toContain("Update initialization failed: no version");
    expect(root.textContent).toContain("Versionunknown");
    expect(shell.names()).not.toContain("updater.automatic_check");
  });
});
