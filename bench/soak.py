#!/usr/bin/env python3
"""The soak run: bench/soak.sh calls it inside its own X server and session bus.

Usage: soak.py BUILD_DIR SECONDS

Starts a local TLS server (tests/integration/http/tls_server.py) and vonu_bench_soak (the product's
app with its page under load, its HTTP client pointed at that server), makes a second start of the
real program with a deep link every 10 s, and samples the app's process once a second: resident
memory, open descriptors and threads (and the whole process tree's memory for information). Writes
bench/SOAK.md and bench/soak.svg; exits 1 when, after the warm-up minute, memory grows by more than
5 MiB or descriptors or threads grow at all.
"""
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
OUT = BENCH / "out"
BUILD = Path(sys.argv[1]).resolve()
SECONDS = int(sys.argv[2])
APP = BUILD / "vonu-desktop"
SOAK = BUILD / "bench" / "vonu_bench_soak"
WARM_UP = 60
LINK_EVERY = 10
MEMORY_LIMIT_MIB = 5.0
MIB = 1024 * 1024
# VONU_SOAK_ABANDON=0 runs the same load without the abandoned requests, to tell what they hold on
# to; its report goes to bench/out/ and leaves bench/SOAK.md alone.
ABANDON = os.environ.get("VONU_SOAK_ABANDON", "1") != "0"
REPORT = BENCH / "SOAK.md" if ABANDON else OUT / "SOAK-no-abandon.md"
PLOT = BENCH / "soak.svg" if ABANDON else OUT / "soak-no-abandon.svg"


def log(text):
    print(f"[soak] {text}", flush=True)


def private_env():
    home = OUT / ("soak-home" if ABANDON else "soak-home-no-abandon")
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir(parents=True)
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_CACHE_HOME=str(home / ".cache"), XDG_STATE_HOME=str(home / ".local/state"), NO_AT_BRIDGE="1")
    env.pop("XDG_RUNTIME_DIR", None)
    return env, home


def start_server(workdir):
    """The tests' TLS server, kept alive for the whole run."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import tls_server; "
            f"tls_server.SERVER_LIFETIME = {SECONDS + 600}; sys.argv = sys.argv[1:]; tls_server.main()")
    host = "api.vonu.ai"
    settings = BUILD / "config" / "vonu" / "build_settings.hpp"
    if settings.exists():
        for line in settings.read_text().splitlines():
            if "product_domain" in line and '"' in line:
                host = "api." + line.split('"')[1]
    server = subprocess.Popen([sys.executable, "-c", code, str(ROOT / "tests/integration/http"), str(workdir), host],
                              stdout=open(workdir / "server.out", "wb"), stderr=subprocess.STDOUT,
                              start_new_session=True)
    deadline = time.monotonic() + 60
    while not (workdir / "port").exists():
        if time.monotonic() > deadline or server.poll() is not None:
            raise RuntimeError("the TLS server did not start: " + (workdir / "server.out").read_text())
        time.sleep(0.1)
    return server


def sample(pid):
    proc = Path("/proc") / str(pid)
    status = (proc / "status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    rss = int(fields["VmRSS"].split()[0]) * 1024
    threads = int(fields["Threads"])
    fds = len(os.listdir(proc / "fd"))
    return rss, fds, threads


def tree_rss(root):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
                children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry.name))
            except (OSError, ValueError):
                pass
    total, frontier = 0, [root]
    while frontier:
        pid = frontier.pop()
        try:
            status = (Path("/proc") / str(pid) / "status").read_text()
            total += int(status.split("VmRSS:")[1].split()[0]) * 1024
        except (OSError, IndexError):
            pass
        frontier.extend(children.get(pid, []))
    return total


def level(values):
    return statistics.median(values)


def verdict(samples):
    """Levels (medians) of the first and the last stretch after the warm-up, and their differences."""
    after = [s for s in samples if s["t"] >= WARM_UP]
    if len(after) < 20:
        return None
    span = min(60, len(after) // 3)
    first, last = after[:span], after[-span:]
    result = {"span": span}
    for key in ("rss", "fds", "threads", "tree"):
        result[key] = (level([s[key] for s in first]), level([s[key] for s in last]))
    growth_mib = (result["rss"][1] - result["rss"][0]) / MIB
    result["ok"] = {"rss": growth_mib <= MEMORY_LIMIT_MIB, "fds": result["fds"][1] <= result["fds"][0],
                    "threads": result["threads"][1] <= result["threads"][0]}
    return result


def plot(samples, path):
    width, height, pad = 720, 150, 40
    panels = (("rss", "resident memory (MiB)", MIB), ("fds", "open descriptors", 1), ("threads", "threads", 1))
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height * len(panels)}" '
             'font-family="sans-serif" font-size="11">', '<rect width="100%" height="100%" fill="white"/>']
    end = max(s["t"] for s in samples) or 1
    for index, (key, title, scale) in enumerate(panels):
        top = index * height
        values = [s[key] / scale for s in samples]
        # The scale is that of the run after its warm-up; the start-up climb is cut at the bottom.
        settled = [v for s, v in zip(samples, values) if s["t"] >= WARM_UP] or values
        low, high = min(settled), max(settled)
        values = [max(v, low) for v in values]
        if high - low < 1:
            low, high = low - 0.5, high + 0.5
        x = lambda t: pad + (width - 2 * pad) * t / end
        y = lambda v: top + height - 25 - (height - 45) * (v - low) / (high - low)
        points = " ".join(f"{x(s['t']):.1f},{y(v):.1f}" for s, v in zip(samples, values))
        parts += [f'<text x="{pad}" y="{top + 14}">{title}: {low:.1f} to {high:.1f} after the warm-up, '
                  f'{values[-1]:.1f} at the end</text>',
                  f'<line x1="{x(WARM_UP):.1f}" y1="{top + 20}" x2="{x(WARM_UP):.1f}" y2="{top + height - 25}" '
                  'stroke="#bbb" stroke-dasharray="4"/>',
                  f'<text x="{x(WARM_UP) + 3:.1f}" y="{top + 30}" fill="#888">warm-up ends</text>',
                  f'<text x="{pad - 4}" y="{y(high) + 4:.1f}" text-anchor="end">{high:.0f}</text>',
                  f'<text x="{pad - 4}" y="{y(low) + 4:.1f}" text-anchor="end">{low:.0f}</text>',
                  f'<text x="{width - pad}" y="{top + height - 10}" text-anchor="end">{end:.0f} s</text>',
                  f'<polyline fill="none" stroke="#1f6feb" stroke-width="1.2" points="{points}"/>']
    parts.append("</svg>")
    path.write_text("\n".join(parts) + "\n")


def main():
    OUT.mkdir(exist_ok=True)
    env, home = private_env()
    server_dir = home / "server"
    server_dir.mkdir()
    server = start_server(server_dir)
    load_start = os.getloadavg()
    log(f"soak of {SECONDS} s, load average {load_start[0]:.1f}")
    app_out = open(home / "app.txt", "wb")
    app = subprocess.Popen([str(SOAK), str(SECONDS), str(server_dir)], env=env, stdout=subprocess.PIPE,
                           stderr=app_out, start_new_session=True)
    samples, links, started = [], {"made": 0, "handed_over": 0, "failed": 0}, time.monotonic()
    second = None
    next_link = started + WARM_UP / 2
    try:
        while app.poll() is None:
            now = time.monotonic()
            try:
                rss, fds, threads = sample(app.pid)
            except (OSError, KeyError):
                break
            samples.append({"t": round(now - started, 1), "rss": rss, "fds": fds, "threads": threads,
                            "tree": tree_rss(app.pid)})
            if second is not None and second.poll() is not None:
                links["handed_over" if second.returncode == 0 else "failed"] += 1
                second = None
            if second is None and now >= next_link:
                # A second start of the real program hands its deep link to the running one and ends.
                second = subprocess.Popen([str(APP), f"vonu://chat/soak-{links['made']}"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                links["made"] += 1
                next_link = now + LINK_EVERY
            if len(samples) % 60 == 0:
                log(f"{samples[-1]['t']:.0f} s: rss {rss / MIB:.1f} MiB, {fds} descriptors, {threads} threads")
            time.sleep(max(0.0, started + len(samples) - time.monotonic()))
        counters_line = app.communicate(timeout=120)[0].decode().strip().splitlines()
    finally:
        if second is not None:
            second.wait(timeout=60)
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        os.killpg(server.pid, signal.SIGTERM)
        server.wait()
    counters = json.loads(counters_line[-1]) if counters_line else {}
    load_end = os.getloadavg()
    (OUT / "soak.json").write_text(json.dumps({"samples": samples, "counters": counters, "links": links}))
    result = verdict(samples)
    plot(samples, PLOT)
    requests = (server_dir / "requests.log").read_text().count("\n") if (server_dir / "requests.log").exists() else 0
    passed = (result is not None and all(result["ok"].values()) and app.returncode == 0 and
              not counters.get("errors") and links["failed"] == 0)
    text = ["# Soak run", "",
            f"Written by `bench/soak.sh {SECONDS}` on {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}: "
            f"**{'passed' if passed else 'failed'}**.", "",
            f"The product's app (`bench/soak/`, built as the program builds it, HTTP client pointed at a local TLS "
            f"server) ran for {SECONDS} s on Xvfb with a private session bus; load average {load_start[0]:.1f} at the "
            f"start and {load_end[0]:.1f} at the end (the machine is shared with other builds).", "",
            f"![resident memory, descriptors and threads over time]({PLOT.name})", "",
            *([] if ABANDON else ["**This run leaves out the abandoned requests.**", ""]),
            "## Load", "",
            "The page runs one cycle about every 100 ms: 20 round trips (`plugin:os|platform`), one event emitted "
            "from the page to every window, a store write (saved every 10th cycle); every 10th cycle a full HTTPS "
            "request (POST of 512 bytes to the local server, body read to its end); every 20th cycle a request "
            "abandoned on purpose (alternately sent with its body never read, and made but never sent); every 30th "
            "cycle the pop-out is opened or shown from the page. The shell also emits an event to every window "
            "every 250 ms and hides the pop-out a second after it shows. Every 10 s a second start of the real "
            "program hands a deep link over on the session bus.", "",
            f"Done: {counters.get('cycles', 0)} cycles, {counters.get('calls', 0)} round trips, "
            f"{counters.get('emits', 0)} page emits, {counters.get('received', 0)} events received by the main page, "
            f"{counters.get('store', 0)} store writes, {counters.get('http', 0)} full HTTPS requests, "
            f"{counters.get('abandoned', 0)} abandoned requests, {counters.get('popout', 0)} pop-out toggles, "
            f"{requests} requests seen by the server; second starts: {links['made']} made, "
            f"{links['handed_over']} handed over, {links['failed']} failed.",
            f"Errors in the page: {json.dumps(counters.get('errors', {})) if counters.get('errors') else 'none'}.", ""]
    if result is None:
        text += ["Too few samples after the warm-up minute for a verdict.", ""]
    else:
        span = result["span"]
        rows = (("Resident memory, program process", "rss", lambda v: f"{v / MIB:.1f} MiB",
                 f"≤ +{MEMORY_LIMIT_MIB:.0f} MiB"),
                ("Open descriptors", "fds", lambda v: f"{v:.0f}", "no growth"),
                ("Threads", "threads", lambda v: f"{v:.0f}", "no growth"),
                ("Resident memory, whole process tree (information)", "tree", lambda v: f"{v / MIB:.1f} MiB", ""))
        text += ["## Growth", "",
                 f"Each level is the median over {span} s: the first {span} s after the warm-up minute and the last "
                 f"{span} s of the run.", "",
                 "| Figure | After warm-up | At the end | Growth | Limit | |", "|---|---|---|---|---|---|"]
        for label, key, shown, limit in rows:
            first, last = result[key]
            growth = (f"{(last - first) / MIB:+.1f} MiB" if key in ("rss", "tree") else f"{last - first:+.0f}")
            mark = "" if key == "tree" else ("met" if result["ok"][key] else "**missed**")
            text.append(f"| {label} | {shown(first)} | {shown(last)} | {growth} | {limit} | {mark} |")
        text.append("")
    notes = BENCH / "soak-findings.md"
    if notes.exists() and ABANDON:
        text += ["## Findings", "", notes.read_text().strip(), ""]
    REPORT.write_text("\n".join(text))
    log(f"wrote {REPORT}: {'passed' if passed else 'failed'}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
