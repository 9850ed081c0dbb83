"""The dashboard page in the real shell: how long one full render of the jobs view with 20 jobs
takes, and how many requests the agent gets while the window is hidden.

    page_bench.py <build dir>

Prints a table; never fails on a figure.

Render: the page exposes no render hook, so the bench drives it as a user does, through the
page's delegated click listener: clicking the Jobs tab while the jobs view is open switches to
the same view, which rebuilds the whole page from its state in one synchronous pass. The time
is taken inside the page with performance.now() around the dispatched click (the markup, its
parsing and the DOM swap), and again with a forced layout read afterwards (style and layout of
the new page too). The click also starts a status poll, whose answer arrives after the timed
part. 10 warm-up turns, then the median of 100, one task apart.

Hidden window: the tray's "Hide", then the lines the agent writes to its log (one per answered
request) are counted over 60 s; the same count over 30 s with the window shown and focused is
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
WARMUP, TURNS = 10, 100
HIDDEN_SECONDS, SHOWN_SECONDS = 60, 30

RENDER_TURNS = """
const [warmup, turns, done] = arguments;
const tab = () => document.querySelector('nav.tabs [data-view="jobs"]');
const plain = [], laid = [];
const pause = () => new Promise(r => setTimeout(r, 0));
(async () => {
  for (let i = 0; i < warmup + turns; i++) {
    let t0 = performance.now();
    tab().click();
    let t1 = performance.now();
    await pause();
    let t2 = performance.now();
    tab().click();
    void document.body.offsetHeight;
    let t3 = performance.now();
    await pause();
    if (i >= warmup) { plain.push(t1 - t0); laid.push(t3 - t2); }
  }
  done({plain, laid, rows: document.querySelectorAll('.job-row').length});
})().catch(e => done({error: String(e)}));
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
        with harness.foreign_agent(build, desk.home):
            from test_dashboard import Page
            page = Page(desk)
            page.view("jobs")
            wait_until(lambda: page.driver.execute(
                "return document.querySelectorAll('.job-row').length;") == JOBS, 30,
                f"{JOBS} jobs on the page")
            page.driver._session("POST", "/timeouts", {"script": 300000})
            started = time.monotonic()
            result = page.driver.execute_async(RENDER_TURNS, WARMUP, TURNS, timeout=300)
            result["seconds"] = time.monotonic() - started
            if "error" in result:
                raise RuntimeError(result["error"])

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

    print(f"Dashboard page in the shell ({result['rows']} job rows; median of {TURNS} turns "
          f"after {WARMUP} warm-up, "
          f"{result['seconds']:.0f} s for all turns)")
    print("| figure | value |")
    print("|---|---|")
    print(f"| render of the jobs view, markup to DOM (ms) | "
          f"{statistics.median(result['plain']):.2f} |")
    print(f"| render of the jobs view, with style and layout (ms) | "
          f"{statistics.median(result['laid']):.2f} |")
    print(f"| same, 90th percentile (ms) | "
          f"{statistics.quantiles(result['laid'], n=10)[-1]:.2f} |")
    print(f"| agent requests, window shown and focused, {SHOWN_SECONDS} s | {shown} |")
    print(f"| agent requests, window hidden, {HIDDEN_SECONDS} s (target 0) | {hidden} |")


if __name__ == "__main__":
    main()
