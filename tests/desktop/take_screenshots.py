"""Takes the README's pictures of the dashboard: each view and the open print preview, from the
real shell and the reference agent under Xvfb, at the window's size; and the status view of an
agent whose texts are markup and words of several hundred letters, scrolled to its status badge
(long-texts.png) and to its pairing panel (long-texts-pairing.png).

    take_screenshots.py <build dir> [output dir, default docs/screenshots]

It needs the agent port 49210 to itself; as root, run it in a network namespace of its own:
    scripts/in-netns.sh /usr/bin/python3 tests/desktop/take_screenshots.py build
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Desktop, wait_until  # noqa: E402
import hostile_agent  # noqa: E402
from test_dashboard import PAGE_TIMEOUT, Page, jobs_page, running_hostile_agent  # noqa: E402

IMAGES_READY = """
    return [...document.querySelectorAll('#app img')].every(i => i.complete);
"""


def settle(page):
    """Waits for the page's images and one more frame, so the picture shows what is loaded."""
    wait_until(lambda: page.driver.execute(IMAGES_READY), PAGE_TIMEOUT, "the page's images")
    page.driver.execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                          os.path.join(os.path.dirname(__file__), "..", "..", "docs",
                                       "screenshots"))
    os.makedirs(out, exist_ok=True)
    with Desktop(build=build) as desk:
        page = Page(desk)
        status = harness.agent_get("/status")
        jobs = jobs_page()
        views = [
            ("status", [status["agent"]["name"], "Pair this device", "Local storage"]),
            ("printers", [p["name"] for p in harness.agent_get("/getPrinters")]),
            ("jobs", [j["_id"] for j in jobs[:3]]),
            ("logs", ["Local logs", "norvanta-agent.log"]),
            ("settings", ["Save settings", "Velkor client secret"]),
        ]
        for view, needles in views:
            page.view(view)
            page.wait_text(*needles)
            if view == "settings":
                wait_until(lambda: page.values('input[name="agent_name"]') != [""],
                           PAGE_TIMEOUT, "the settings values")
            shot = os.path.join(out, f"{view}.png")
            if view != "settings":
                settle(page)
                page.driver.screenshot(shot)
                continue
            # The settings form from the log level on: the select in the theme's colours, the
            # sign-in fields and the form's buttons, scrolled to the end.
            page.driver.execute("window.scrollTo(0, document.body.scrollHeight);")
            settle(page)
            top = page.driver.execute(
                "return Math.floor(document.querySelector('select[name=\"loglevel\"]')"
                ".closest('label').getBoundingClientRect().top) - 8;")
            page.driver.screenshot(shot)
            subprocess.run(["convert", shot, "-crop", f"+0+{top}", "+repage", shot], check=True)

        page.view("jobs")
        job = next(j for j in jobs if j.get("svg_available"))
        page.click(f'[data-action="open-preview"][data-job-id="{job["_id"]}"]')
        wait_until(lambda: page.driver.execute(
            "const i = document.querySelector('.preview-image');"
            "return !!i && i.complete && i.naturalWidth > 0 && !!i.style.width;"),
            PAGE_TIMEOUT, "the preview image")
        settle(page)
        page.driver.screenshot(os.path.join(out, "preview.png"))

    with Desktop(build=build) as desk, running_hostile_agent():
        page = Page(desk)
        page.wait_text(hostile_agent.text("agent.name"), hostile_agent.text("onboarding.status"))
        for name, css in (("long-texts", "header .status"), ("long-texts-pairing", ".pill")):
            page.driver.execute(
                "document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
            settle(page)
            page.driver.screenshot(os.path.join(out, f"{name}.png"))
    print(f"screenshots in {out}")


if __name__ == "__main__":
    main()
