"""The dashboard page in the real shell: how long one full render of the jobs view with 20 jobs
takes, and how many requests the agent gets while the window is hidden.

    page_bench.py <build dir>

Prints a table; never fails on a figure.

Render: the page exposes no render hook, so the bench drives it as a user does, through the
page's delegated click listener. With one job selected, "Delete (1)" and "Cancel" each change
one flag and render once, nothing else: no request, no timer. performance.now() is coarse in
the webview (whole milliseconds), so each sample is the mean of a batch of 10 renders, and a
figure is the median of 10 samples: 100 renders. The time covers the markup, its parsing and
the patch of the live page. Three figures: the first 100 timed renders, soon after the page
loaded; 100 renders after 1,000 more, once the engine has compiled the render's code further
(as it has after about an hour and a half of polls); the same with a forced layout read
after each render, which adds style and layout of the new page; and, warmed, a render that
changes nothing (a change event that selects nothing new) and one that changes one job row (its
selection box, and the Delete button that follows the selection). Last, one poll with nothing
changed: a forced poll of the jobs view answered from memory with the agent's own answers, so
that every answer brings new text of the same content; the figure is the page's whole work
for it (the answers decoded and read, the state stored, its renders). The bench cannot see when
a poll is over, so it waits a fixed number of microtask turns after each; that wait alone (an
event nothing listens to, then the same turns) is timed between the poll batches, printed, and
taken off the poll's figure.

Hidden window: the tray's "Hide", then the lines the agent writes to its log (one per answered
request at the DEBUG level, which the bench sets) are counted over 60 s; the same count over 30 s with the window shown and focused is
given for comparison.
"""

import json
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
import harness  # noqa: E402
from harness import Desktop, wait_until  # noqa: E402

JOBS = 20
SAMPLES, BATCH, WARMED = 10, 10, 1000
FINE_BATCH = 100
HIDDEN_SECONDS, SHOWN_SECONDS = 60, 30

RENDER_TURNS = """
const [warmup, samples, batch, layout, kind, done] = arguments;
const action = (name) => document.querySelector(`[data-action="${name}"]`);
const box = document.querySelector("input.job-select");
if (!box) return done({error: "no deletable job to select"});
const settle = () => { if (layout) void document.body.offsetHeight; };
// Each step renders once and nothing else: no request, no timer.
const turns = {
  // The confirmation appears, then goes again: the panel's buttons change.
  confirm: () => {
    action("request-delete-local-jobs").click(); settle();
    action("cancel-delete-local-jobs").click(); settle();
  },
  // A change event that changes nothing: the render finds nothing to patch.
  unchanged: () => {
    box.dispatchEvent(new Event("change", {bubbles: true})); settle();
    box.dispatchEvent(new Event("change", {bubbles: true})); settle();
  },
  // One job row's selection, on and off: that row's box and the Delete button change.
  row: () => { box.click(); settle(); box.click(); settle(); },
};
const turn = turns[kind];
if (kind === "confirm") box.click();
for (let i = 0; i < warmup / 2; i++) turn();
const times = [];
for (let s = 0; s < samples; s++) {
  const t0 = performance.now();
  for (let i = 0; i < batch / 2; i++) turn();
  times.push((performance.now() - t0) / batch);
}
if (kind === "confirm") box.click();
done({times, rows: document.querySelectorAll(".job-row").length});
"""


# One forced poll of the jobs view (the status and the list), answered from memory with the
# agent's own answers of a moment ago: new text with the same content, as every poll brings.
# The figure is the page's whole work for the poll: answers decoded and read, state stored,
# renders. The answers resolve as promises only, so a poll ends within a run of microtasks; a
# task between polls (a message or a timer) costs milliseconds in the webview and would hide
# the figure.
POLL_TURNS = """
const [warmup, samples, batch, done] = arguments;
(async () => {
  const real = window.fetch;
  const base = "http://127.0.0.1:49210";
  const paths = ["/status", "/jobs?page=1&pageSize=20"];
  const answers = {};
  // Kept as bytes: each answer is decoded again, as a response's body is.
  const decoder = new TextDecoder();
  for (const path of paths) answers[path] = new Uint8Array(await (await real(base + path)).arrayBuffer());
  let served = 0;
  window.fetch = (url, init) => {
    const u = new URL(String(url));
    const bytes = answers[u.pathname + u.search];
    if (bytes === undefined) return real(url, init);
    served++;
    const text = () => Promise.resolve(decoder.decode(bytes));
    return Promise.resolve({ok: true, status: 200, text, json: () => text().then(JSON.parse)});
  };
  const turns = async (event) => {
    window.dispatchEvent(new Event(event));
    for (let i = 0; i < 200; i++) await null;
  };
  const poll = async () => {
    const before = served;
    await turns("focus");
    if (served !== before + paths.length) throw new Error(`a poll made ${served - before} requests`);
  };
  // The same wait with nothing to wait for: no part of the page listens to this event.
  const idle = () => turns("norvanta-bench-idle");
  const batchMean = async (step) => {
    const t0 = performance.now();
    for (let i = 0; i < batch; i++) await step();
    return (performance.now() - t0) / batch;
  };
  try {
    for (let i = 0; i < warmup; i++) { await poll(); await idle(); }
    const times = [], waits = [];
    for (let s = 0; s < samples; s++) {
      times.push(await batchMean(poll));
      waits.push(await batchMean(idle));
    }
    done({times, waits, rows: document.querySelectorAll(".job-row").length});
  } catch (error) {
    done({error: String(error)});
  } finally {
    window.fetch = real;
  }
})();
"""

def twenty_jobs(data):
    """Turns the agent's demo jobs into 20: copies of them under new ids, with their files."""
    path = os.path.join(data, "jobs.json")
    with open(path) as f:
        document = json.load(f)
    demos = list(document["jobs"])
    runtime = os.path.join(data, "runtime")
    n = 0
    while len(document["jobs"]) < JOBS:
        source = demos[n % len(demos)]
        n += 1
        copy = dict(source, _id=f"bench-{n:04d}")
        for folder, suffix in (("pdfs", ".pdf"), ("svgs", "_1.svg")):
            original = os.path.join(runtime, folder, source["_id"] + suffix)
            if os.path.exists(original):
                shutil.copy2(original, os.path.join(runtime, folder, copy["_id"] + suffix))
        document["jobs"].append(copy)
    with open(path, "w") as f:
        json.dump(document, f)


def log_requests(data):
    """The agent logs each answered request at DEBUG only."""
    path = os.path.join(data, "config.json")
    config = {}
    if os.path.exists(path):
        with open(path) as f:
            config = json.load(f)
    config["loglevel"] = "debug"
    with open(path, "w") as f:
        json.dump(config, f)


def log_lines(data):
    try:
        with open(os.path.join(data, "logs", "norvanta-agent.log"), "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def main():
    build = os.path.abspath(sys.argv[1])
    with Desktop(build=build) as desk:
        data = os.path.join(desk.home.root, "foreign-data")
        # A first run makes the demo jobs and their files; the second serves 20 of them.
        with harness.foreign_agent(build, desk.home):
            pass
        shutil.rmtree(os.path.join(desk.home.root, "foreign-agent"))
        twenty_jobs(data)
        log_requests(data)
        with harness.foreign_agent(build, desk.home):
            from test_dashboard import Page
            page = Page(desk)
            page.view("jobs")
            wait_until(lambda: page.driver.execute(
                "return document.querySelectorAll('.job-row').length;") == JOBS, 30,
                f"{JOBS} jobs on the page")
            time.sleep(2)  # the thumbnails load and decode before the timed part
            page.driver._session("POST", "/timeouts", {"script": 300000})

            def renders(warmup, layout, kind="confirm", batch=BATCH):
                result = page.driver.execute_async(RENDER_TURNS, warmup, SAMPLES, batch, layout,
                                                   kind, timeout=300)
                if "error" in result:
                    raise RuntimeError(result["error"])
                return result

            first = renders(0, False)
            warmed = renders(WARMED, False)
            laid = renders(0, True)
            # performance.now() counts whole milliseconds: figures under 0.1 ms need batches of
            # 100.
            unchanged = renders(WARMED, False, "unchanged", FINE_BATCH)
            row = renders(WARMED, False, "row")
            polled = page.driver.execute_async(POLL_TURNS, WARMED // 10, SAMPLES, FINE_BATCH,
                                               timeout=300)
            if "error" in polled:
                raise RuntimeError(polled["error"])

            page.view("status")
            time.sleep(2)
            before = log_lines(data)
            time.sleep(SHOWN_SECONDS)
            shown = log_lines(data) - before

            page.item.click("Hide")
            wait_until(lambda: not desk.x.viewable(page.window), 10, "the window to hide")
            time.sleep(2)  # an answer already on its way is not counted
            before = log_lines(data)
            time.sleep(HIDDEN_SECONDS)
            hidden = log_lines(data) - before

    print(f"Dashboard page in the shell ({first['rows']} job rows; each figure the median of "
          f"{SAMPLES} batch means of {BATCH} renders, {FINE_BATCH} for the two figures in "
          f"thousandths)")
    print("| figure | value |")
    print("|---|---|")
    print(f"| render of the jobs view, first 100 timed renders (ms) | "
          f"{statistics.median(first['times']):.2f} |")
    print(f"| render of the jobs view, after {WARMED} more (ms; target < 2) | "
          f"{statistics.median(warmed['times']):.2f} |")
    print(f"| render of the jobs view, with style and layout (ms) | "
          f"{statistics.median(laid['times']):.2f} |")
    print(f"| render of the jobs view, nothing changed, warmed (ms; target < 0.1) | "
          f"{statistics.median(unchanged['times']):.3f} |")
    print(f"| render of the jobs view, one row changed, warmed (ms; target < 1) | "
          f"{statistics.median(row['times']):.3f} |")
    wait = statistics.median(polled["waits"])
    print(f"| render, one poll with nothing changed (ms; target < 0.1) | "
          f"{statistics.median(polled['times']) - wait:.3f} |")
    print(f"| the bench's own wait after each poll, taken off the line above (ms) | {wait:.3f} |")
    print(f"| agent requests, window shown and focused, {SHOWN_SECONDS} s | {shown} |")
    print(f"| agent requests, window hidden, {HIDDEN_SECONDS} s (target 0) | {hidden} |")


if __name__ == "__main__":
    main()
