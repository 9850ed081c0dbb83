import { describe, expect, it } from "vitest";
import { saveBody } from "../src/api";
import { clampZoom, zoomLabel, ZOOM_STEP } from "../src/preview";
import { DownloadProgress, DOWNLOADING } from "../src/update";
import { deleteQuestion, isDeletable, jobCopies } from "../src/views/jobs";
import { followsEnd } from "../src/views/logs";
import { classifyPrinter } from "../src/views/printers";
import type { Job, Printer } from "../src/types";

describe("printer classification", () => {
  it.each<[string, Printer, string, string]>([
    ["free in capitals reads Idle, green", { active: true, status: "FREE" }, "online", "Idle"],
    ["present with active 1", { active: 1, status: "idle" }, "online", "idle"],
    ["ready", { active: true, status: "Ready" }, "online", "ready"],
    ["printing is busy", { active: true, status: "printing" }, "busy", "printing"],
    ["pending is busy", { active: true, status: "PENDING" }, "busy", "pending"],
    ["present but failed", { active: true, status: "failed" }, "error", "failed"],
    ["present but offline", { active: true, status: "offline" }, "error", "offline"],
    ["present without status", { active: true }, "unknown", "unknown"],
    ["status outside the lists", { active: true, status: "Paper Jam" }, "unknown", "paper jam"],
    ["not present whatever it says", { active: false, status: "free" }, "error", "Unavailable"],
    ["not present without status", {}, "error", "Unavailable"],
    ["active as text is not present", { active: "true" as unknown as boolean, status: "idle" }, "error", "Unavailable"],
  ])("%s", (_name, printer, dot, label) => {
    const look = classifyPrinter(printer);
    expect(look.dot).toBe(dot);
    expect(look.label).toBe(label);
  });

  it.each<[string, Printer, boolean]>([
    ["true", { serverEnabled: true }, true],
    ["1", { serverEnabled: 1 }, true],
    ["false", { serverEnabled: false }, false],
    ["absent", {}, false],
  ])("routing %s", (_name, printer, routed) => {
    expect(classifyPrinter(printer).routed).toBe(routed);
  });
});

describe("deletable jobs", () => {
  it.each<[string, Job, boolean]>([
    ["done in capitals, synced 1", { state: "DONE", synced: 1 }, true],
    ["done, not synced", { state: "done", synced: false }, false],
    ["error, synced", { state: "error", synced: true }, true],
    ["print_error, synced", { state: "Print_Error", synced: true }, true],
    ["printing, synced", { state: "printing", synced: true }, false],
    ["no state", { synced: true }, false],
    ["synced as text does not count", { state: "done", synced: "1" as unknown as number }, false],
  ])("%s", (_name, job, deletable) => {
    expect(isDeletable(job)).toBe(deletable);
  });
});

describe("copies", () => {
  it.each<[string, Job, number]>([
    ["requested 0 shows 1", { requested_copies: 0 }, 1],
    ["requested absent, copies 3", { copies: 3 }, 3],
    ["requested wins over copies", { requested_copies: 2, copies: 5 }, 2],
    ["neither", {}, 1],
    ["not a number", { requested_copies: "many" as unknown as number }, 1],
  ])("%s", (_name, job, copies) => {
    expect(jobCopies(job)).toBe(copies);
  });
});

describe("delete confirmation question", () => {
  it.each([
    [1, "Delete 1 local job?"],
    [2, "Delete 2 local jobs?"],
    [0, "Delete 0 local jobs?"],
  ])("%i jobs", (count, question) => {
    expect(deleteQuestion(count)).toBe(question);
  });
});

describe("zoom", () => {
  it.each([
    ["ten zoom-ins reach 8", ZOOM_STEP, 10, 8, "800%"],
    ["seven zoom-outs reach 0.25", 1 / ZOOM_STEP, 7, 0.25, "25%"],
    ["one zoom-in", ZOOM_STEP, 1, 1.25, "125%"],
    ["two zoom-outs", 1 / ZOOM_STEP, 2, 0.64, "64%"],
  ])("%s", (_name, factor, steps, zoom, label) => {
    let z = 1;
    for (let i = 0; i < steps; i++) z = clampZoom(z * factor);
    expect(z).toBeCloseTo(zoom, 10);
    expect(zoomLabel(z)).toBe(label);
  });

  it.each([
    [0, 0.25],
    [100, 8],
    [3, 3],
  ])("clampZoom(%d)", (input, out) => expect(clampZoom(input)).toBe(out));
});

describe("download progress", () => {
  const run = (events: Parameters<DownloadProgress["message"]>[0][]) => {
    const p = new DownloadProgress();
    return events.map((e) => p.message(e));
  };

  it.each([
    [
      "1000 bytes in 333, 333, 334",
      [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 333 } },
        { event: "Progress", data: { chunkLength: 333 } },
        { event: "Progress", data: { chunkLength: 334 } },
        { event: "Finished" },
      ],
      [DOWNLOADING, "Downloading update: 33%", "Downloading update: 66%", "Downloading update: 100%", "Download verified. Installing and restarting..."],
    ],
    [
      // In floating point 29 / 100 * 100 is 28.999999999999996: the whole part must come out exact.
      "29 and then 57 of 100 bytes",
      [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 29 } }, { event: "Progress", data: { chunkLength: 28 } }],
      [DOWNLOADING, "Downloading update: 29%", "Downloading update: 57%"],
    ],
    [
      "no total",
      [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 5000 } }, { event: "Finished" }],
      [DOWNLOADING, DOWNLOADING, "Download verified. Installing and restarting..."],
    ],
    [
      "more bytes than announced stays at 100",
      [{ event: "Started", data: { contentLength: 10 } }, { event: "Progress", data: { chunkLength: 25 } }],
      [DOWNLOADING, "Downloading update: 100%"],
    ],
  ])("%s", (_name, events, messages) => {
    expect(run(events)).toEqual(messages);
  });
});

describe("save body", () => {
  it("has the nine keys in order, empty values as empty text and loglevel info", () => {
    const body = saveBody({
      velkor_client_secret: "s3cret",
      agent_port: 0,
      agent_name: "Desk 1",
      label_server: "https://labels.example",
      cups_path: null,
      loglevel: "",
      velkor_issuer: undefined,
      velkor_app_id: "app",
      velkor_client_id: "client",
      version: "1.2.3",
      extra: "ignored",
    });
    expect(JSON.stringify(body)).toBe(
      JSON.stringify({
        agent_name: "Desk 1",
        agent_port: "",
        label_server: "https://labels.example",
        cups_path: "",
        loglevel: "info",
        velkor_issuer: "",
        velkor_app_id: "app",
        velkor_client_id: "client",
        velkor_client_secret: "s3cret",
      }),
    );
  });

  it("sends untouched values as they came and edited ones as text", () => {
    const body = saveBody({ agent_port: 49210, loglevel: "debug", cups_path: "/usr/bin/lp" });
    expect(body["agent_port"]).toBe(49210);
    expect(saveBody({ agent_port: "8080" })["agent_port"]).toBe("8080");
    expect(body["loglevel"]).toBe("debug");
    expect(body["cups_path"]).toBe("/usr/bin/lp");
  });
});

describe("log following", () => {
  it.each([
    ["at the end", 1000, 200, 800, true],
    ["48 px up still follows", 1000, 200, 752, true],
    ["49 px up stops following", 1000, 200, 751, false],
    ["short output", 100, 200, 0, true],
  ])("%s", (_name, height, visible, top, follows) => {
    expect(followsEnd(height, visible, top)).toBe(follows);
  });
});
