#!/usr/bin/env python3
"""Runs every benchmark side by side with the baseline and writes bench/RESULTS.md.

Called by bench/run.sh inside its own X server and session bus; scratch files go to bench/out/.
Usage: run.py BUILD_DIR
"""
import datetime
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
OUT = BENCH / "out"
BUILD = Path(sys.argv[1]).resolve()
APP = BUILD / "vonu-desktop"
BASELINE = BUILD / "bench" / "vonu_bench_baseline"
PROBE = BUILD / "bench" / "vonu_bench_app_probe"
MICRO = BUILD / "bench" / "vonu_bench_micro"
TRACE_LIB = BUILD / "bench" / "libvonu_bench_scheme_trace.so"
PEER = BUILD / "bench" / "vonu_bench_peer"

START_RUNS = int(os.environ.get("VONU_BENCH_START_RUNS", "7"))
# The product as specified opens the page inspector of "main" at start; "closed" runs the same
# product with the preloaded library keeping inspectors shut, to show what the inspector costs.
# "peer" is the Chromium-based peer on Qt 6 WebEngine; "channel" is the same peer answering calls
# through a QWebChannel instead of its second scheme (bridge only; the faster of the two is shown).
KINDS = ("app", "closed", "baseline", "peer")
# Chromium as root runs only without its sandbox; on Xvfb it has no GPU, and this machine's network
# is closed, so nothing may reach out in the background.
PEER_ENV = {"QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --disable-background-networking --disable-component-update "
                                          "--disable-domain-reliability --disable-sync --no-first-run "
                                          "--disable-breakpad --no-pings --disable-features=MediaRouter"}
KIND_ENV = {"app": {}, "closed": {"VONU_BENCH_NO_INSPECTOR": "1"}, "baseline": {}, "peer": PEER_ENV,
            "channel": PEER_ENV}
IDLE_SECONDS = 6
MIB = 1024 * 1024


def log(text):
    print(f"[bench] {text}", flush=True)


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def private_env(name, kind):
    """A fresh home with its own XDG directories for one run, with the scheme trace preloaded."""
    home = OUT / "home" / name
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir(parents=True)
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_CACHE_HOME=str(home / ".cache"), XDG_STATE_HOME=str(home / ".local/state"), NO_AT_BRIDGE="1")
    env.pop("XDG_RUNTIME_DIR", None)
    env.update(KIND_ENV[kind], VONU_BENCH_TRACE=str(home / "scheme-trace.txt"))
    if kind not in ("peer", "channel"):
        # The peer notes its own answers; the WebKitGTK programs get the preloaded trace.
        env["LD_PRELOAD"] = str(TRACE_LIB)
    return env, home


def command(kind, *args):
    if kind in ("peer", "channel"):
        return [str(PEER)] + (["--channel"] if kind == "channel" else []) + list(args)
    if kind == "baseline":
        return [str(BASELINE)] + list(args)
    return [str(PROBE if args else APP)] + list(args)


def process_table():
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            status = (entry / "status").read_text()
        except (OSError, ValueError):
            continue
        hwm = re.search(r"VmHWM:\s+(\d+) kB", status)
        name = re.search(r"Name:\s+(\S+)", status)
        table[int(entry.name)] = (ppid, int(hwm.group(1)) * 1024 if hwm else 0, name.group(1) if name else "?")
    return table


def process_tree(root):
    table = process_table()
    tree, frontier = [], [root]
    while frontier:
        pid = frontier.pop()
        if pid in table:
            tree.append((pid, table[pid][1], table[pid][2]))
            frontier.extend(child for child, info in table.items() if info[0] == pid)
    return tree


def stop(proc, tree):
    """Ends a program this runner started, with every process it started in turn."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for pid, _, _ in tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    time.sleep(0.5)


def start_once(kind, run):
    """Process start to the page's first script file; then peak memory once the page is idle."""
    env, home = private_env(f"{kind}-{run}", kind)
    trace = home / "scheme-trace.txt"
    output = open(home / "output.txt", "wb")
    started = time.monotonic_ns()
    proc = subprocess.Popen(command(kind), env=env, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
    first_script = first_call = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and first_script is None:
        time.sleep(0.02)
        if trace.exists():
            for line in trace.read_text().splitlines():
                stamp, uri = line.split(" ", 1)
                if first_script is None and uri.startswith("vonu-app:") and uri.split("?")[0].endswith(".js"):
                    first_script = (int(stamp) - started) / 1e6
    if first_script is None:
        stop(proc, process_tree(proc.pid))
        raise RuntimeError(f"{kind} never asked for its first script (see {home / 'output.txt'})")
    time.sleep(IDLE_SECONDS)
    tree = process_tree(proc.pid)
    for line in trace.read_text().splitlines():
        stamp, uri = line.split(" ", 1)
        if uri.startswith("ipc:"):
            first_call = (int(stamp) - started) / 1e6
            break
    stop(proc, tree)
    output.close()
    return {"first_script_ms": first_script, "first_call_ms": first_call,
            "largest": max(hwm for _, hwm, _ in tree), "tree": sum(hwm for _, hwm, _ in tree),
            "processes": sorted(name for _, _, name in tree)}


def measure_start():
    results = {kind: [] for kind in KINDS}
    for run in range(START_RUNS + 1):
        shift = run % len(KINDS)
        for kind in KINDS[shift:] + KINDS[:shift]:
            value = start_once(kind, run)
            log(f"start {kind} #{run}: first script {value['first_script_ms']:.0f} ms, largest "
                f"{value['largest'] / MIB:.1f} MiB, tree {value['tree'] / MIB:.1f} MiB")
            if run > 0:  # the first run of each warms the caches
                results[kind].append(value)
    return results


def run_page_eval(kind, script, rep):
    env, home = private_env(f"{kind}-eval-{rep}", kind)
    done = subprocess.run(command(kind, "--eval", str(script)), env=env, capture_output=True, text=True, timeout=600)
    (home / "output.txt").write_text(done.stderr)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise RuntimeError(f"{kind} bridge run failed ({done.returncode}): {done.stderr[-2000:]}")
    value = json.loads(lines[-1])
    if "error" in value:
        raise RuntimeError(f"{kind} bridge run failed in the page: {value['error']}")
    return value


def measure_emit(kind):
    env, home = private_env(f"{kind}-emit", kind)
    done = subprocess.run([str(PROBE), "--emit", "5"], env=env, capture_output=True, text=True, timeout=600)
    (home / "output.txt").write_text(done.stderr)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or len(lines) != 2 or any("error" in line for line in lines):
        raise RuntimeError(f"emit run failed ({done.returncode}): {lines} {done.stderr[-2000:]}")
    return {line["windows"]: line for line in lines}


def measure_fanout_floor():
    """The baseline runs the same small script in 1 and then 10 bare web views of the page."""
    env, home = private_env("baseline-fanout", "baseline")
    done = subprocess.run([str(BASELINE), "--fanout", "5"], env=env, capture_output=True, text=True, timeout=600)
    (home / "output.txt").write_text(done.stderr)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or len(lines) != 2 or any("error" in line for line in lines):
        raise RuntimeError(f"fan-out floor run failed ({done.returncode}): {lines} {done.stderr[-2000:]}")
    return {line["windows"]: line for line in lines}


# What a desktop already has: GTK 3 and Mesa's GL drivers with everything they depend on
# (the closure of their Depends and Pre-Depends), as on any GTK-based Linux desktop. What a program must
# bring is the closure of the packages of the libraries it loads (ldd) and of its helper processes,
# less that set, plus the program file itself.
def installed_packages():
    """Every installed package: its dependencies (Depends and Pre-Depends) and its installed size."""
    query = subprocess.run(["dpkg-query", "-W", "-f",
                            "${Package}\\t${db:Status-Abbrev}\\t${Depends}, ${Pre-Depends}\\t${Installed-Size}"
                            "\\t${Provides}\\n"], capture_output=True, text=True, check=True)
    packages, provided = {}, {}
    for line in query.stdout.splitlines():
        name, status, depends, size, provides = (line.split("\t") + [""] * 5)[:5]
        if not status.startswith("ii"):
            continue
        packages[name] = {"depends": depends, "size": int(size) * 1024 if size.isdigit() else 0}
        for virtual in provides.split(","):
            if virtual.strip():
                provided.setdefault(virtual.strip().split(" ")[0], name)
    return packages, provided


def package_closure(names, packages, provided):
    seen, todo = set(), list(names)
    while todo:
        name = todo.pop()
        name = name if name in packages else provided.get(name, "")
        if not name or name in seen:
            continue
        seen.add(name)
        for clause in packages[name]["depends"].split(","):
            for choice in clause.split("|"):
                dep = choice.strip().split(" ")[0].split(":")[0]
                if dep in packages or dep in provided:
                    todo.append(dep)
                    break
    return seen


def packages_of(binary, helpers):
    libs = set()
    for line in subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout.splitlines():
        if "=>" in line and "/" in line.split("=>")[1]:
            libs.add(os.path.realpath(line.split("=>")[1].split()[0]))
    # Merged /usr: a library may be listed under /lib in its package.
    paths = sorted(libs | {lib.replace("/usr/lib/", "/lib/", 1) for lib in libs})
    found = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True)
    packages = set(helpers)
    for line in found.stdout.splitlines():
        if ": /" in line:
            packages.update(p.strip().split(":")[0] for p in line.split(": /", 1)[0].split(","))
    return packages


# Mesa's OpenGL and EGL drivers are on every desktop too (its compositor and toolkits draw with them).
DESKTOP_GRAPHICS = ["libgl1-mesa-dri", "libgl1", "libegl1", "libgles2", "libgbm1"]


def measure_size():
    gtk = "libgtk-3-0t64" if subprocess.run(["dpkg", "-s", "libgtk-3-0t64"], capture_output=True).returncode == 0 \
        else "libgtk-3-0"
    packages, provided = installed_packages()
    desktop = package_closure([gtk] + DESKTOP_GRAPHICS, packages, provided)
    sizes = {}
    for kind, binary, helpers in (("app", APP, ["libwebkit2gtk-4.1-0"]),
                                  ("baseline", BASELINE, ["libwebkit2gtk-4.1-0"]),
                                  ("peer", PEER, ["libqt6webenginecore6-bin", "libqt6webengine6-data"])):
        needed = package_closure(packages_of(binary, helpers), packages, provided) - desktop
        sizes[kind] = {"bytes": binary.stat().st_size + sum(packages[name]["size"] for name in needed),
                       "program": binary.stat().st_size,
                       "packages": sorted(needed)}
    sizes["closed"] = sizes["app"]
    sizes["desktop_package"] = gtk
    sizes["desktop_count"] = len(desktop)
    return sizes


def measure_micro():
    out = OUT / "micro.json"
    subprocess.run([str(MICRO), "--benchmark_repetitions=7", "--benchmark_min_time=0.3",
                    f"--benchmark_out={out}", "--benchmark_out_format=json"], check=True,
                   stdout=subprocess.DEVNULL)
    runs = {}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for entry in json.loads(out.read_text())["benchmarks"]:
        if entry.get("run_type") == "iteration":
            runs.setdefault(entry["run_name"], []).append(entry["real_time"] * scale[entry["time_unit"]])
    dumped = OUT / "largest.br"
    largest = subprocess.run([str(MICRO), "--dump-largest", str(dumped)], check=True, capture_output=True,
                             text=True).stdout.split()
    cli_json = OUT / "brotli-cli.json"
    subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", "15", "--export-json", str(cli_json),
                    f"brotli -d -c {dumped}"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cli = [t * 1e9 for t in json.loads(cli_json.read_text())["results"][0]["times"]]
    return {name: summary(values) for name, values in runs.items()}, summary(cli), largest


def machine():
    cpu = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1)) * 1024
    return {"cpu": cpu, "cores": os.cpu_count(), "ram": f"{mem / 2**30:.1f} GiB",
            "kernel": platform.release(), "load": os.getloadavg()}


def fmt(s, unit, scale=1.0, digits=1):
    return (f"{s['median'] / scale:.{digits}f} {unit} ({s['min'] / scale:.{digits}f}–"
            f"{s['max'] / scale:.{digits}f})")


def verdict(ok):
    return "met" if ok else "**missed**"


def write_results(info, start, bridge, emit, floor, sizes, micro, cli, largest, load_after):
    def pick(kind, key):
        values = [r[key] for r in start[kind] if r[key] is not None]
        return summary(values) if values else None

    rows = []

    def compare(label, key, unit, scale, digits, target, within, source=None):
        """One row of product (as specified), product (inspector closed) and baseline."""
        get = source or (lambda kind: pick(kind, key))
        app, closed, base, peer = get("app"), get("closed"), get("baseline"), get("peer")
        # The peer's calls through its channel never reach a scheme, so it has no first call answered.
        cells = [label, fmt(app, unit, scale, digits), fmt(closed, unit, scale, digits), fmt(base, unit, scale, digits),
                 fmt(peer, unit, scale, digits) if peer else "–"]
        marks = []
        for value in (app, closed):
            shown, ok = within(value["median"], base["median"])
            cells.append(shown)
            marks.append("" if ok is None else verdict(ok))
        for value in (app, closed):
            cells.append(f"{value['median'] / peer['median']:.2f}×" if peer else "–")
        cells += [target, " / ".join(m for m in marks if m)]
        rows.append(cells)

    ratio = lambda limit: lambda a, b: (f"{a / b:.2f}×", None if limit is None else a / b <= limit)
    extra = lambda limit: lambda a, b: (f"{(a - b) / MIB:+.1f} MiB", None if limit is None else (a - b) / MIB <= limit)
    compare("Cold start: process start → first script file served", "first_script_ms", "ms", 1, 0,
            "≤ 1.10 × baseline", ratio(1.10))
    compare("Cold start: process start → page's first call answered", "first_call_ms", "ms", 1, 0,
            "(information)", ratio(None))
    compare("Peak resident size, largest process (idle page)", "largest", "MiB", MIB, 1, "≤ baseline + 10 MiB",
            extra(10))
    compare("Peak resident size, whole process tree (sum)", "tree", "MiB", MIB, 1, "(information)", extra(None))
    compare("Round trip, one call at a time", None, "µs", 1e-3, 0, "≤ 1.2 × baseline", ratio(1.2),
            lambda kind: summary(bridge[kind]["sequential_ms"]))
    compare("Time per call, 16 calls in flight", None, "µs", 1e-3, 0, "(information)", ratio(None),
            lambda kind: summary(bridge[kind]["inflight16_ms"]))
    one = lambda value: {"median": value, "min": value, "max": value}
    compare("Size on disk of what must be installed", None, "MiB", MIB, 1, "(information)", extra(None),
            lambda kind: one(sizes[kind]["bytes"]))

    micro_rows = []
    for name, label in (("BM_lookup_grants_allowed", "`lookup_grants`, allowed key"),
                        ("BM_lookup_grants_refused", "`lookup_grants`, refused key")):
        s = micro[name]
        micro_rows.append((label, fmt(s, "ns", 1, 0), "–", "–", "≤ 200 ns", verdict(s["median"] <= 200)))
    micro_rows.append(("URL Pattern match (`test` of a URL text)", fmt(micro["BM_url_pattern_match"], "ns", 1, 0),
                       "–", "–", "(information)", ""))
    micro_rows.append(("WHATWG URL parse", fmt(micro["BM_url_parse"], "ns", 1, 0), "–", "–", "(information)", ""))
    serve, lib = micro["BM_serve_largest_file"], micro["BM_brotli_decompress_largest_file"]
    micro_rows.append((f"Serving the largest file ({largest[0]}, {int(largest[1]) / 1024:.0f} KiB → "
                       f"{int(largest[2]) / 1024:.0f} KiB)", fmt(serve, "ms", 1e6, 2),
                       fmt(lib, "ms", 1e6, 2) + " (libbrotli, same binary)", f"{serve['median'] / lib['median']:.2f}×",
                       "≤ 1.2 × brotli -d", verdict(serve["median"] / lib["median"] <= 1.2)))
    micro_rows.append(("`brotli -d` command on the same bytes (with its process start)", fmt(cli, "ms", 1e6, 2),
                       "–", f"{serve['median'] / cli['median']:.2f}×", "(information)", ""))
    emit_rows = []
    for windows in (1, 10):
        plural = "s" if windows > 1 else ""
        for key, label, unit, digits in (("latency_ms", f"{windows} listening window{plural}: emit until the last "
                                          "page's listener ran", "ms", 2),
                                         ("call_us", f"{windows} window{plural}: the emit call itself on the main "
                                          "thread", "µs", 0)):
            got = {kind: summary(emit[kind][windows][key]) for kind in ("app", "closed")}
            base = summary(floor[windows][key])
            cells = [label, fmt(got["app"], unit, 1, digits), fmt(got["closed"], unit, 1, digits),
                     fmt(base, unit, 1, digits)]
            cells += [f"{got[k]['median'] / base['median']:.2f}×" for k in ("app", "closed")]
            emit_rows.append(cells)

    findings = BENCH / "findings.md"
    procs = ", ".join(start["app"][-1]["processes"])
    base_procs = ", ".join(start["baseline"][-1]["processes"])
    peer_procs = ", ".join(start["peer"][-1]["processes"])
    chosen = bridge["peer_transport"]
    if bridge["peer_scheme"]:
        how = (f"the faster of the two in this run: one call at a time "
               f"{statistics.median(bridge['peer_scheme']['sequential_ms']) * 1e3:.0f} µs on the scheme, "
               f"{statistics.median(bridge['channel']['sequential_ms']) * 1e3:.0f} µs through the channel")
    else:
        how = ("Debian's Qt 6.4 lets a page `fetch` only from its own custom scheme, not call a second one: that "
               "came with Qt 6.6; the peer keeps the scheme transport for a newer Qt")
    peer_note = (f"Its page calls are answered {'through a QWebChannel object' if chosen == 'channel' else 'on a second scheme'}"
                 f" ({how}). "
                 "It runs without Chromium's sandbox (as root, which Chromium requires), without GPU and with "
                 "background networking off.")
    text = [
        "# Benchmark results",
        "",
        f"Written by `bench/run.sh` on {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}.",
        "",
        f"Machine: {info['cpu']}, {info['cores']} cores visible, {info['ram']} RAM, Linux {info['kernel']}; "
        f"load average {info['load'][0]:.1f} at the start and {load_after[0]:.1f} at the end (the machine is "
        "shared, so absolute figures move with its load; each product figure is taken in the same run as its "
        "baseline).",
        "",
        "Each figure is the median of the runs after a warm-up, with the smallest and largest in brackets. "
        "The baseline is `bench/baseline/`: a GTK 3 + WebKitGTK 4.1 window that shows the same embedded page "
        "from a custom scheme and answers every page call on a second scheme with `null`.",
        "",
        "The product opens the page inspector of \"main\" at every start, as specified. Each product figure is "
        "therefore given twice: as specified (inspector open) and with the inspector kept closed (same binary, "
        "the preloaded bench library turns `webkit_web_inspector_show` into nothing), which isolates the shell's "
        "own cost. Verdicts are given in that order.",
        "",
        "The peer is `bench/peer/`: the same work on Qt 6 WebEngine (Chromium), the kind of shell users pick when "
        "they do not pick this one. " + peer_note,
        "",
        "| Figure | Product | Product, inspector closed | Baseline (WebKitGTK) | Peer (Qt WebEngine) | vs baseline | "
        "closed vs baseline | vs peer | closed vs peer | Target | |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    text += [f"| {' | '.join(row)} |" for row in rows]
    text += ["", "| Micro benchmark | Product | Comparison | Ratio | Target | |", "|---|---|---|---|---|---|"]
    text += [f"| {' | '.join(row)} |" for row in micro_rows]
    text += ["", "| Emit of one event | Product | Product, inspector closed | Floor (baseline, same script in bare "
             "views) | vs floor | closed vs floor |", "|---|---|---|---|---|---|"]
    text += [f"| {' | '.join(row)} |" for row in emit_rows]
    text += [
        "",
        "## How each figure is taken",
        "",
        f"- **Cold start** ({len(start['app'])} runs each after one warm-up, the four programs in turn, "
        "a fresh home each run): the real `vonu-desktop` and the baseline are started with "
        "`bench/trace/` preloaded, which notes the monotonic time at which each custom-scheme answer is handed "
        "to the web engine. The figure is the time from just before the process is spawned to the answer for "
        "the page's first script file (its entry module). The first call answered is the page's first request on "
        "the call scheme, i.e. its first script has run. The peer notes the same moments itself, in its scheme "
        "handlers, just before it hands each answer to the engine.",
        f"- **Memory**: {IDLE_SECONDS} s after the first script, the peak resident size (VmHWM) of the program "
        "and of every process it started. Product processes: " + procs + ". Baseline: " + base_procs + ". Peer: "
        + peer_procs + ".",
        f"- **Size on disk**: what a desktop already has is `{sizes['desktop_package']}` (GTK 3), Mesa's OpenGL and "
        f"EGL drivers ({', '.join(DESKTOP_GRAPHICS)}) and the closure of their dependencies "
        f"({sizes['desktop_count']} packages), as on any GTK-based desktop. Each program must bring "
        "its own file plus the installed size (dpkg's Installed-Size) of the closure of the packages that hold "
        "the libraries it loads (ldd) and its engine's helper processes, less that set. Product and baseline: "
        f"{len(sizes['app']['packages'])} packages ({', '.join(sizes['app']['packages'][:12])}"
        f"{', …' if len(sizes['app']['packages']) > 12 else ''}); peer: {len(sizes['peer']['packages'])} packages "
        f"({', '.join(sizes['peer']['packages'][:12])}{', …' if len(sizes['peer']['packages']) > 12 else ''}). "
        f"Program files: product {sizes['app']['program'] / MIB:.1f} MiB, peer {sizes['peer']['program'] / MIB:.2f} MiB.",
        "- **Bridge**: `bench/js/bridge.js` runs in the page of each program (the product through "
        "`vonu_bench_app_probe`, which builds and runs the product's app in-process the way the real-window tests "
        "do): 300 warm-up calls, then 7 rounds of 400 sequential calls and 400 calls over 16 lanes, in two processes "
        "of each program, in turn. The product's "
        "call is `plugin:os|platform` (granted to \"main\", so it passes the access check and the dispatcher); "
        "the baseline's is a fetch of the same shape answered with `null`; the peer's is a call of its QWebChannel object "
        "that returns `null` (or, where Qt can, a fetch on its second scheme).",
        "- **Micro**: Google Benchmark, 7 repetitions (`bench/micro/`). Serving is `resolve_request_path`, "
        "`read_file` and `content_type_for` of the largest embedded file; the comparison is "
        "`BrotliDecoderDecompress` of the same stored bytes into a fresh buffer in the same binary. The `brotli` "
        "command line (hyperfine, 15 runs) includes its process start and is shown for reference.",
        "- **Emit**: `vonu_bench_app_probe --emit` registers a page listener in \"main\", emits 10 warm-up and 5 "
        "rounds of 30 events (25 ms apart) from the main thread, then opens nine more windows of the front end "
        "(\"popout-bench-1\"…\"-9\") with listeners and does the same. The page's clocks tick in whole "
        "milliseconds, so each delay is taken as `Date.now()` in the page minus the emit time floored to the "
        "millisecond, and each round's figure is the mean over its 30 emits (unbiased for the random start phase).",
        "- **Emit floor**: `vonu_bench_baseline --fanout` shows an empty page in 1 and then 10 bare web views (nine more "
        "windows of the same web context, each with its own web process) and, with the same timing, rounds and "
        "pauses, runs one small script in every view (`webkit_web_view_evaluate_javascript`, the call the "
        "product's emit makes per window) that notes `Date.now()`. The product's emit is given as a ratio to it.",
        "",
        "## Findings",
        "",
        findings.read_text().strip() if findings.exists() else "None recorded.",
        "",
    ]
    (BENCH / "RESULTS.md").write_text("\n".join(text))


def main():
    OUT.mkdir(exist_ok=True)
    info = machine()
    log(f"machine: {info}")
    log("micro benchmarks")
    micro, cli, largest = measure_micro()
    log("bridge round trips")
    script = BENCH / "js" / "bridge.js"
    bridge_kinds = KINDS + ("channel",)
    # Qt 6.4 (Debian's) has no fetch() to custom schemes (it came with Qt 6.6's FetchApiAllowed), so
    # the peer's scheme transport is tried once and left out when the page cannot reach it.
    try:
        run_page_eval("peer", script, "probe")
    except RuntimeError as error:
        log(f"the peer's scheme transport is not available here: {str(error)[:200]}")
        bridge_kinds = tuple(k for k in bridge_kinds if k != "peer")
    bridge = {kind: {"sequential_ms": [], "inflight16_ms": []} for kind in bridge_kinds}
    bridge.setdefault("peer", None)
    for rep in range(2):
        for kind in bridge_kinds[rep:] + bridge_kinds[:rep]:
            value = run_page_eval(kind, script, rep)
            if kind in ("app", "closed") and value.get("sample") != "linux":
                raise RuntimeError(f"the product's call did not answer as granted: {value.get('sample')}")
            log(f"bridge {kind}: {value}")
            for key in ("sequential_ms", "inflight16_ms"):
                bridge[kind][key] += value[key]
    # The peer's column shows the faster of its two ways to answer a call.
    bridge["peer_scheme"] = bridge["peer"]
    faster = min((k for k in ("peer", "channel") if bridge[k]), key=lambda k: statistics.median(bridge[k]["sequential_ms"]))
    bridge["peer_transport"] = "channel" if faster == "channel" else "scheme"
    bridge["peer"] = bridge[faster]
    log("emit to 1 and 10 windows")
    emit = {kind: measure_emit(kind) for kind in ("app", "closed")}
    log(f"emit: {emit}")
    log("fan-out floor in 1 and 10 bare views")
    floor = measure_fanout_floor()
    log(f"floor: {floor}")
    sizes = measure_size()
    log(f"sizes: { {k: v['bytes'] for k, v in sizes.items() if isinstance(v, dict)} }")
    log("cold start and memory")
    start = measure_start()
    (OUT / "raw.json").write_text(json.dumps({"start": start, "bridge": bridge, "emit": emit, "floor": floor,
                                              "sizes": sizes, "micro": micro, "brotli_cli": cli}, indent=1,
                                             default=str))
    write_results(info, start, bridge, emit, floor, sizes, micro, cli, largest, os.getloadavg())
    log(f"wrote {BENCH / 'RESULTS.md'}")


if __name__ == "__main__":
    main()
