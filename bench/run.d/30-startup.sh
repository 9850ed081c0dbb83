#!/usr/bin/env bash
# Shell start-up: cold start until the page has painted, and memory once it has, for the shell
# and for a bare WebKitGTK program that shows the same page (bench/bare_webview.cpp), in turns,
# in the same run. An agent already answers, as on a normal start. Prints a table; never fails.
#
# "Painted" is judged from outside, the same way for both programs: the time from spawning the
# program until its 560x720 window exists on the X display and a pixel inside the page's left
# padding shows the page background (#101616), i.e. the document and its style sheet have been
# loaded, laid out and drawn. Memory is the resident set of the program and every process it
# started (the web and network processes), read from /proc two seconds after that.
build=${1:-build-bench}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "shell start-up bench: no build tree"; exit 0; }
here=$(cd "$(dirname "$0")/../.." && pwd)
shell="$build/norvanta-labels-agent"
bare="$build/bench/norvanta_bench_bare_webview"
agent="$build/backend/norvanta-agent"
page="$build/ui-dist"
[[ -d "$page" ]] || page="$here/src/config/placeholder"
sizes="$build/src/config/norvanta_config_assets.cpp.sizes.tsv"
for need in "$shell" "$bare" "$agent"; do
    if [[ ! -x "$need" ]]; then
        echo "shell start-up bench: $need is not built"
        exit 0
    fi
done

run=(dbus-run-session -- /usr/bin/python3 - "$shell" "$bare" "$agent" "$page" "$sizes")
# The agent port is fixed: use a network namespace of our own when we may.
if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
    run=("$here/scripts/in-netns.sh" "${run[@]}")
fi

"${run[@]}" 2>/dev/null <<'PY' || echo "shell start-up bench: did not finish"
import os, signal, statistics, subprocess, sys, tempfile, time, urllib.request
from Xlib import X, display as xdisplay

shell, bare, agent, page, sizes = sys.argv[1:6]
ROUNDS = 5
TITLE = "Norvanta Labels Agent"
BACKGROUND = (0x10, 0x16, 0x16)
PROBE = (8, 360)  # inside the page frame's 22 px padding, below the header

scratch = tempfile.mkdtemp(prefix="norvanta-startup-bench-")
read_fd, write_fd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp"], pass_fds=(write_fd,),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(write_fd)
number = os.read(read_fd, 16).decode().strip()
os.environ["DISPLAY"] = ":" + number
env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=os.path.join(scratch, "data"),
           XDG_CACHE_HOME=os.path.join(scratch, "cache"))

def healthy():
    try:
        with urllib.request.urlopen("http://127.0.0.1:49210/health", timeout=0.5) as r:
            return r.status == 200
    except Exception:
        return False

agent_dir = os.path.join(scratch, "agent")
os.makedirs(agent_dir)
agent_proc = subprocess.Popen([agent], cwd=agent_dir, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              env=dict(env, NORVANTA_FRONTEND_PORT="49210"))
for _ in range(200):
    if healthy():
        break
    time.sleep(0.05)

dpy = xdisplay.Display()
root = dpy.screen().root

def page_window():
    stack = [root]
    best = None
    while stack:
        w = stack.pop()
        try:
            name = w.get_wm_name()
            children = w.query_tree().children
        except Exception:
            continue
        if name == TITLE:
            geo = w.get_geometry()
            if geo.width >= 500 and geo.height >= 600 and w.get_attributes().map_state == X.IsViewable:
                best = w
        stack.extend(children)
    return best

def painted(w):
    try:
        raw = w.get_image(PROBE[0], PROBE[1], 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    except Exception:
        return False
    b, g, r = raw[0], raw[1], raw[2]
    return all(abs(a - e) <= 2 for a, e in zip((r, g, b), BACKGROUND))

def tree_rss_kib(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents[int(entry)] = int(fields[1])
            except Exception:
                pass
    family, grew = {pid}, True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in family and child not in family:
                family.add(child)
                grew = True
    total = 0
    for p in family:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except Exception:
            pass
    return total

def measure(argv):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = None
    window = None
    deadline = start + 60
    while time.monotonic() < deadline and proc.poll() is None:
        window = window or page_window()
        if window is not None and painted(window):
            elapsed = time.monotonic() - start
            break
        time.sleep(0.004)
    time.sleep(2)
    rss = tree_rss_kib(proc.pid) if proc.poll() is None else None
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    time.sleep(0.5)
    return elapsed, rss

results = {"shell": [], "bare": []}
try:
    measure([bare, page])  # warm the disk cache for both
    for _ in range(ROUNDS):
        results["shell"].append(measure([shell]))
        results["bare"].append(measure([bare, page]))
finally:
    agent_proc.terminate()
    agent_proc.wait()
    xvfb.terminate()
    xvfb.wait()
    subprocess.run(["rm", "-rf", scratch])

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

print("Shell start-up (median of %d turns; painted = page background drawn in the window)" % ROUNDS)
print("| program | start to painted (ms) | resident memory, with web processes (MiB) |")
print("|---|---|---|")
figures = {}
for name, label in (("shell", "norvanta-labels-agent"), ("bare", "bare WebKitGTK window")):
    t = median([r[0] for r in results[name]])
    m = median([r[1] for r in results[name]])
    figures[name] = (t, m)
    print("| %s | %s | %s |" % (label, "%.0f" % (t * 1000) if t else "n/a",
                                "%.1f" % (m / 1024) if m else "n/a"))
(st, sm), (bt, bm) = figures["shell"], figures["bare"]
if st and bt:
    print("| time ratio (target <= 1.15) | %.3f | |" % (st / bt))
if sm and bm:
    print("| memory ratio (target <= 1.10) | | %.3f |" % (sm / bm))
print()
print("Embedded page files")
print("| file | served bytes | stored bytes (Brotli) |")
print("|---|---|---|")
try:
    with open(sizes) as f:
        for line in f:
            key, served, stored = line.split("\t")
            print("| %s | %s | %s |" % (key, served, stored.strip()))
except OSError:
    print("| (no size table at %s) | | |" % sizes)
PY
exit 0
