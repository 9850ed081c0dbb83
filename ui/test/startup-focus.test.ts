// Its own file: every start-up leaves listeners on the window, so one start per file.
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

describe("start-up listeners", () => {
  it("focus and becoming visible poll at once; a hidden window does not", async () => {
    document.body.innerHTML = '<main id="app"></main>';
    fakeBridge({ "application.version": "1", application_update_mode: "automatic", "updater.check": null });
    const agent = fakeAgent({ "GET /status": { body: { agent: {} } } });
    await import("../src/main");
    await settle();
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(agent.calls).toHaveLength(2);
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(agent.calls).toHaveLength(3);
    vi.mocked(document.hasFocus).mockReturnValue(false);
    vi.advanceTimersByTime(5000);
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(agent.calls).toHaveLength(3);
  });
});
