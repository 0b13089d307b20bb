#!/usr/bin/python3
"""Benchmarks that run the production orvd end to end in the lab.

  lab_bench.py connect [--runs N] [--rtt 0,30,100] [--baseline-build DIR] [--no-standin]
                                    time from the connect command to the first
                                    Connected state on links that add each
                                    round trip given, where the time goes, the
                                    round trips a connect takes, and another
                                    build's orvd beside this one's
  lab_bench.py memory               orvd's resident set size idle, during a
                                    measurement pass, connected, and its peak
  lab_bench.py ui [--runs N] [--minute SECONDS]
                                    the desktop app against the lab's orvd:
                                    start to first rendered frame, resident set
                                    size after a minute of polling, idle CPU

connect and memory run twice in one go: on the real core (the one
scripts/core built, as the lab uses by default) and on the stand-in core
(lab/standin_core.py), and print the figures side by side; connect runs the
stand-in only without added round trips.

Every figure comes from outside the daemon: its control socket (state polled
every 10 ms), /proc, the lab service's request log and the cores' lifecycle as
the kernel's process events show it (bench/corewatch.py). Run through
scripts/bench, as root.
"""

import argparse
import calendar
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(REPO, "lab"))

from orvlab import netlab  # noqa: E402
import demo  # noqa: E402  (the lab's control client and constants)
import corewatch  # noqa: E402

CORES = (("real core", None), ("stand-in", netlab.STANDIN))

AUTO = demo.AUTO_SELECTION
POLL = 0.010
READY_TICK = 0.050       # the daemon's readiness ticker (one tick at least per core instance)
PARALLEL_PROBES = 2      # the default policy's parallel light probes
RSS_IDLE_GOAL_KIB = 8 * 1024
RSS_PEAK_GOAL_KIB = 16 * 1024
UI_FIRST_FRAME_GOAL = 0.5      # seconds, median start to first frame
# How much slower than the slowest warm start the first (cold QML cache) start
# may be and still count as no slower: the warm starts' own noise.
UI_COLD_START_MARGIN = 0.2     # of the slowest warm start
UI_RSS_GOAL_KIB = 90 * 1024
UI_CPU_GOAL = 0.5        # percent of one core


def say(text=""):
    print(text, flush=True)


def quiet(_text=""):
    pass


def met(ok):
    return "met" if ok else "MISSED"


def ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def proc_status(pid, key):
    """A kB field of /proc/PID/status (VmRSS, VmHWM), or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/loadavg", encoding="ascii") as f:
        load = " ".join(f.read().split()[:3])
    return "%s, %d cores, load average %s" % (cpu, os.cpu_count(), load)


def spread(values):
    values = sorted(values)
    return "median %s, min %s, max %s" % (ms(statistics.median(values)), ms(values[0]), ms(values[-1]))


# --- the lab --------------------------------------------------------------------


class BenchLab:
    """A lab brought up quietly on one core, its core instances watched."""

    def __init__(self, build_dir, core=None, delay_ms=0):
        netlab.preflight()
        self.lab = netlab.Lab(build_dir, demo.lab_constants(build_dir), say=quiet, core=core, delay_ms=delay_ms)
        self.control = None
        self.watch = None

    def __enter__(self):
        try:
            self.lab.up()
            self.watch = corewatch.CoreWatch(self.lab.config["core_path"], os.path.join(self.lab.run_orvane, "core"),
                                             "/run/netns/" + self.lab.ns["client"])
            self.control = demo.Control(self.lab)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        if self.control is not None:
            self.control.close()
        if self.watch is not None:
            self.watch.stop()
        problems = self.lab.down()
        for p in problems:
            say("lab teardown problem: %s" % p)

    def fresh_daemon(self, orvd=None, core=None):
        """A new orvd: the attempt budget, penalties and tokens start over, as
        after a boot. orvd, core: another build's binaries to start instead."""
        self.control.close()
        if orvd is not None or core is not None:
            self.lab.stop_orvd()
        if orvd is not None:
            self.lab.install_orvd(orvd)
        if core is not None:
            self.lab.install_core(core)
        self.lab.restart_orvd()
        self.control = demo.Control(self.lab)

    def pid(self):
        return self.lab.orvd_pid()

    def clear_records(self):
        self.watch.clear()
        try:
            self.service_offset = os.path.getsize(os.path.join(self.lab.state, "service.log"))
        except OSError:
            self.service_offset = 0

    def core_events(self):
        return self.watch.events()

    def service_lines(self):
        """(monotonic time, text) of the service log since clear_records. The log
        has UTC wall-clock times to the millisecond."""
        offset = time.time() - time.monotonic()
        today = time.strftime("%Y-%m-%d ", time.gmtime())
        out = []
        with open(os.path.join(self.lab.state, "service.log"), encoding="utf-8") as f:
            f.seek(self.service_offset)
            for line in f:
                stamp, _, text = line.rstrip("\n").partition(" ")
                try:
                    wall = calendar.timegm(time.strptime(today + stamp[:8], "%Y-%m-%d %H:%M:%S")) + float(stamp[8:])
                except ValueError:
                    continue
                out.append((wall - offset, text))
        return out

    def disconnect(self):
        self.control.send({"command": "disconnect"})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if (self.control.status() or {}).get("state") == "Disconnected":
                return
            time.sleep(0.1)
        raise netlab.LabError("orvd did not report Disconnected after disconnect")


class Watch:
    """Polls the state record and orvd's RSS until Connected and verified."""

    def __init__(self, bench, timeout=90):
        self.bench = bench
        self.timeout = timeout
        self.changes = []   # (t, state record) when state, protected or verified changed
        self.rss = []       # (t, kB)

    def run(self, t0):
        pid = self.bench.pid()
        last = None
        deadline = t0 + self.timeout
        while time.monotonic() < deadline:
            state = self.bench.control.status() or {}
            now = time.monotonic()
            rss = proc_status(pid, "VmRSS")
            if rss is not None:
                self.rss.append((now, rss))
            key = (state.get("state"), state.get("protected"), state.get("verified"))
            if key != last:
                self.changes.append((now, state))
                last = key
            if state.get("state") == "Connected" and state.get("verified"):
                return state
            time.sleep(POLL)
        raise netlab.LabError("orvd did not reach Connected within %d s (last state %s; orvd log: %s)" % (
            self.timeout, last, self.bench.lab.log_tail("orvd")))

    def first(self, predicate):
        for t, state in self.changes:
            if predicate(state):
                return t
        return None


# --- time to Connected ----------------------------------------------------------


def instances(events):
    """Core invocations by pid: mode, tun, exec/begin/listening/end times."""
    by_pid = {}
    for e in events:
        entry = by_pid.setdefault(e["pid"], {"pid": e["pid"]})
        entry[e["event"]] = e["t"]
        for key in ("mode", "tun", "exec_t", "status"):
            if key in e:
                entry[key] = e[key]
    return sorted(by_pid.values(), key=lambda x: x.get("begin", math.inf))


def breakdown(t0, watch, events, service):
    """Where the time of one connect went, from the state polls, the core's
    records and the service log. Returns (phases, counts, stand-in costs).

    The light stage ends at the first throughput download, or earlier when a
    core starts after the last probe's Google check (a throughput test on an
    instance of its own); the throughput stage ends when the tunnel's launch
    begins (its check, when the daemon runs one, else its run)."""
    runs = [i for i in instances(events) if i.get("mode") == "run"]
    checks = [i for i in instances(events) if i.get("mode") == "check"]
    light = [i for i in runs if not i.get("tun")]
    tunnel = [i for i in runs if i.get("tun")]
    downloads = [t for t, text in service if '"GET /download' in text]

    plan_lines = [t for t, text in service if text.startswith("plan for ")]
    protected = watch.first(lambda s: s.get("protected"))
    connecting = watch.first(lambda s: s.get("state") == "Connecting")
    verifying = watch.first(lambda s: s.get("state") == "Verifying")
    connected = watch.first(lambda s: s.get("state") == "Connected")
    plan_end = plan_lines[0] if plan_lines else protected
    if verifying is None:  # the start and the check fell between two polls
        verifying = max((i.get("listening", 0) for i in tunnel), default=connected)

    tunnel_run = min((i["exec_t"] for i in tunnel if i.get("exec_t") is not None), default=verifying)
    tunnel_checks = [i["exec_t"] for i in checks if i.get("tun") and i.get("exec_t") is not None
                     and i["exec_t"] <= tunnel_run]
    tunnel_start = max(tunnel_checks) if tunnel_checks else tunnel_run
    googles = [t for t, text in service if '"GET /generate_204' in text and t < tunnel_start]
    ends = [tunnel_start] + downloads[:1]
    if googles:
        ends += [i["exec_t"] for i in checks + runs if i.get("exec_t") is not None and i["exec_t"] > googles[-1]]
    probes_end = max(protected, min(ends))
    throughput_end = tunnel_start if downloads else probes_end
    probes = [i for i in light if i.get("exec_t", i.get("begin", 0)) < probes_end]
    throughput = [i for i in light if i.get("exec_t", i.get("begin", 0)) >= probes_end]

    marks = [("plan", t0, plan_end), ("prepare", plan_end, protected), ("probes", protected, probes_end),
             ("throughput", probes_end, throughput_end), ("start", throughput_end, verifying),
             ("first health check", verifying, connected)]
    phases = {name: max(0.0, end - start) for name, start, end in marks}
    phases["total"] = connected - t0
    counts = {"probes": len(probes), "throughput": len(downloads), "throughput_instances": len(throughput),
              "tunnel": len(tunnel), "checks": len(checks), "connecting_seen": connecting is not None,
              "passes": max(1, len(plan_lines))}

    # The stand-in core is a Python program: its own start-up is lab cost.
    def startup(i, until):
        return i[until] - i["exec_t"] if i.get("exec_t") is not None and until in i else None

    costs = {
        "startup_union": union([(i["exec_t"], i.get("listening", i.get("end"))) for i in checks + runs
                                if i.get("exec_t") is not None and i.get("listening", i.get("end")) is not None],
                               t0, connected),
        "check": [x for x in (startup(i, "end") for i in checks) if x is not None],
        "run_to_listening": [x for x in (startup(i, "listening") for i in runs) if x is not None],
        "throughput_instance": [i["end"] - i["exec_t"] for i in throughput if "end" in i and i.get("exec_t")],
        "probe_checks": [i["end"] - i["listening"] for i in probes if "end" in i and "listening" in i],
        "download": [i["end"] - i["listening"] for i in throughput if "end" in i and "listening" in i],
    }
    return phases, counts, costs


def union(intervals, lo, hi):
    """Length of the union of intervals clipped to [lo, hi]: the time during
    which at least one of them was running."""
    total, reach = 0.0, lo
    for start, end in sorted((max(a, lo), min(b, hi)) for a, b in intervals):
        if end <= reach:
            continue
        total += end - max(start, reach)
        reach = end
    return total


def interpreter_startup(runs=5):
    """Median wall time of starting the stand-in core far enough to print its
    usage (the interpreter and every module it imports), measured now."""
    times = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run([netlab.PYTHON, os.path.join(REPO, "lab", "standin_core.py")], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        times.append(time.monotonic() - t)
    return statistics.median(times)


def floor_of(counts):
    rounds = math.ceil(counts["probes"] / PARALLEL_PROBES)
    return READY_TICK * (rounds + counts["throughput"] + counts["tunnel"])


def connect_once(bench, args, label, n):
    """One connect on the freshly started orvd: (phases, counts, costs)."""
    time.sleep(1.0)  # let the new daemon settle before the clock starts
    bench.clear_records()
    watch = Watch(bench)
    t0 = time.monotonic()
    reply = bench.control.send({"command": "connect", "selection": AUTO})
    if not (isinstance(reply, dict) and reply.get("ok") is True):
        raise netlab.LabError("orvd refused connect: %s" % json.dumps(reply))
    state = watch.run(t0)
    time.sleep(0.3)  # the last probe instances' end records
    phases, counts, costs = breakdown(t0, watch, bench.core_events(), bench.service_lines())
    counts["server"] = state.get("server_id")
    if args.records:
        with open(args.records, "a", encoding="utf-8") as f:
            json.dump({"core": label, "run": n + 1, "t0": t0, "states": [(t, s) for t, s in watch.changes],
                       "events": bench.core_events(), "service": bench.service_lines()}, f)
            f.write("\n")
    say("  run %d, %s: %s to Connected on %s (%d probe, %d throughput, %d tunnel instances%s; %s)" % (
        n + 1, label, ms(phases["total"]), state.get("server_id"), counts["probes"], counts["throughput_instances"],
        counts["tunnel"], "; %d passes" % counts["passes"] if counts["passes"] > 1 else "",
        ", ".join("%s %s" % (k, ms(v)) for k, v in phases.items() if k != "total")))
    bench.disconnect()
    return phases, counts, costs


def connect_runs(args, core, builds, rtt_ms):
    """args.runs rounds in one lab whose client uplink adds rtt_ms to every
    round trip; in each round every build connects once, each time on a
    freshly started orvd of its own (fresh attempt budget), the builds taking
    turns so that the machine's load drifts alike for all of them. Returns
    {build label: [(phases, counts, costs)]}."""
    core_label = "real core" if core is None else "stand-in"
    say()
    say("%s, RTT +%d ms: %d runs of %s." % (core_label, rtt_ms, args.runs, " and ".join(b[0] for b in builds)))
    results = {build[0]: [] for build in builds}
    with BenchLab(args.build_dir, core, delay_ms=rtt_ms // 2) as bench:
        for n in range(args.runs):
            for label, build_dir, build_core in builds:
                bench.fresh_daemon(os.path.join(build_dir, "orvd"), build_core if core is None else None)
                results[label].append(connect_once(bench, args, "%s, %s" % (label, core_label), n))
    return results


def median_of(results, key):
    values = [v for r in results for v in r[2][key]]
    return (statistics.median(values), len(values)) if values else (None, 0)


def summary(results):
    """The figures of one core's runs (medians over runs)."""
    totals = [r[0]["total"] for r in results]
    figures = {"total": statistics.median(totals), "min": min(totals), "max": max(totals), "runs": len(totals),
               "floor": statistics.median(floor_of(r[1]) for r in results),
               "startup_union": statistics.median(r[2]["startup_union"] for r in results),
               "rest": statistics.median(r[0]["total"] - r[2]["startup_union"] for r in results)}
    for name in PHASES:
        figures[name] = statistics.median(r[0][name] for r in results)
    for key in ("check", "run_to_listening", "throughput_instance", "probe_checks", "download"):
        figures[key] = median_of(results, key)
    servers = sorted({r[1].get("server") for r in results if r[1].get("server")})
    figures["winners"] = " ".join("%s x%d" % (s, sum(1 for r in results if r[1].get("server") == s))
                                  for s in servers)
    return figures


PHASES = ("plan", "prepare", "probes", "throughput", "start", "first health check")
# Medians of 7 runs, in seconds, by the round trip the lab's link adds (ms).
CONNECT_GOALS = {0: 0.5, 30: 1.6, 100: 4.5}
# Every sleep or retry interval the daemon can wait through on the way to
# Connected, as its sources set them.
DAEMON_WAITS = (
    ("core readiness poll", "a 5 ms tick (50 ms before the daemon's readiness change) until the instance's "
     "SOCKS5 port listens, and for the tunnel until orv0 is routed: at most one tick per core instance"),
    ("retry backoff between passes", "5, 10, 20, 40, 60 s (retry_backoff_seconds) after a failed pass only: "
     "none in a run that needs one pass (passes are counted per run above)"),
    ("kill switch, DNS and HTTPS steps", "no sleeps: every step waits for its answer, bounded by its limit"),
    ("this benchmark's own state poll", "every %d ms: up to %d ms at the end of each figure"
     % (POLL * 1000, POLL * 1000)),
)


def bench_connect(args):
    # (label, build directory, core binary): the real core's runs start each
    # build's orvd on its own core, pinned by its digest.
    builds = []
    for n, given in enumerate(args.baseline_build or []):
        given, _, core = given.partition(",core=")
        label, _, build_dir = given.rpartition("=")
        builds.append((label or ("baseline" if len(args.baseline_build) == 1 else "baseline %d" % (n + 1)),
                       os.path.abspath(build_dir), os.path.abspath(core) if core else netlab.find_core()))
    builds.append(("this build", os.path.abspath(args.build_dir), netlab.find_core()))
    for _, build_dir, core in builds:
        if not os.access(os.path.join(build_dir, "orvd"), os.X_OK):
            raise netlab.LabError("orvd is not built in %s." % build_dir)
        if not os.access(core, os.X_OK):
            raise netlab.LabError("no core at %s." % core)
    say("Time to Connected in the lab, %d runs each, every one on a freshly started orvd (fresh attempt budget); "
        "round trips added on the client's uplink (a VDE wirefilter, half of it each way): %s ms." % (
            args.runs, ", ".join(str(r) for r in args.rtt)))
    if len(builds) > 1:
        say("Side by side in the same labs, taking turns run by run: %s." % "; ".join(
            "%s: %s/orvd on %s" % build for build in builds))
    say("Machine: %s" % machine())
    labels = [build[0] for build in builds]
    figures = {}  # rtt -> column label -> summary
    for rtt in args.rtt:
        results = connect_runs(args, None, builds, rtt)
        figures[rtt] = {label: summary(results[label]) for label in labels}
        if rtt == 0 and not args.no_standin:
            standin = connect_runs(args, netlab.STANDIN, builds[-1:], 0)
            figures[0]["stand-in"] = summary(standin[labels[-1]])
    say("Machine after the runs: %s" % machine())

    def opt(pair):
        return ms(pair[0]) if pair[0] is not None else "n/a"

    for rtt in args.rtt:
        columns = list(figures[rtt])

        def row(name, value, columns=columns, rtt=rtt):
            say("  %-44s" % name + "".join("%14s" % value(figures[rtt][c]) for c in columns))

        say()
        say("RTT +%d ms, real core%s:" % (rtt, " (and this build on the stand-in)" if "stand-in" in columns else ""))
        say("  %-44s" % "" + "".join("%14s" % c for c in columns))
        say("  winning candidates: " + "; ".join("%s: %s" % (c, figures[rtt][c]["winners"]) for c in columns))
        row("time to Connected, median", lambda f: ms(f["total"]))
        row("  min", lambda f: ms(f["min"]))
        row("  max", lambda f: ms(f["max"]))
        say("  Where the time goes (median over runs):")
        for name in PHASES:
            row("    " + name, lambda f, name=name: ms(f[name]))
        say("  The core's own start-up, per instance (median, exec to done):")
        row("    check -c (validation)", lambda f: opt(f["check"]))
        row("    run -c to SOCKS listening", lambda f: opt(f["run_to_listening"]))
        row("    instances timed (check, run)", lambda f: "%d, %d" % (f["check"][1], f["run_to_listening"][1]))
        row("  probe instance, listening to exit", lambda f: opt(f["probe_checks"]))
        row("  throughput instance, listening to exit", lambda f: opt(f["download"]))
        row("  orvd waiting on core start-up (union)", lambda f: ms(f["startup_union"]))
        row("  time to Connected less that wait", lambda f: ms(f["rest"]))

    say()
    if 0 in figures:
        say("Round trips a connect takes: (median at RTT r - median at RTT 0) / r, per phase and in all:")
        for label in labels:
            base = figures[0][label]
            for rtt in (r for r in args.rtt if r):
                f = figures[rtt][label]
                parts = ", ".join("%s %.1f (%s)" % (name, (f[name] - base[name]) * 1000 / rtt,
                                                   ms(f[name] - base[name])) for name in PHASES)
                say("  %s, RTT %d ms: %.1f round trips (%s above RTT 0); %s" % (
                    label, rtt, (f["total"] - base["total"]) * 1000 / rtt, ms(f["total"] - base["total"]), parts))
    say("Waits the daemon sleeps through on this path:")
    for name, text in DAEMON_WAITS:
        say("  %s: %s" % (name, text))
    if 0 in figures:
        for label in [label for label in figures[0]]:
            f = figures[0][label]
            ratio = f["total"] / f["floor"] if f["floor"] else float("inf")
            say("%s at RTT 0: median %s; ratio to the floor (one %d ms tick per core instance, %d probes at a time: "
                "%s) %.2f" % (label, ms(f["total"]), READY_TICK * 1000, PARALLEL_PROBES, ms(f["floor"]), ratio))
    for rtt in args.rtt:
        goal = CONNECT_GOALS.get(rtt)
        shown = ", ".join("%s %.2f s" % (label, figures[rtt][label]["total"]) for label in labels)
        say("RTT %d ms: median %s; goal %s" % (rtt, shown, "<= %.1f s: %s" % (
            goal, met(figures[rtt][labels[-1]]["total"] <= goal)) if goal is not None else "none set"))
    for rtt in args.rtt:
        f = figures[rtt][labels[-1]]
        say("connect rtt=%dms median=%.3fs runs=%d" % (rtt, f["total"], f["runs"]))
    return 0


# --- daemon memory ----------------------------------------------------------------


def memory_run(args, core):
    """orvd's RSS idle, while measuring, connected and its peak, and the tunnel
    core's own RSS while connected, in kB."""
    with BenchLab(args.build_dir, core) as bench:
        pid = bench.pid()
        time.sleep(3.0)
        idle = proc_status(pid, "VmRSS")
        idle_file = proc_status(pid, "RssFile")
        bench.clear_records()
        watch = Watch(bench)
        t0 = time.monotonic()
        bench.control.send({"command": "connect", "selection": AUTO})
        watch.run(t0)
        protected = watch.first(lambda s: s.get("protected")) or t0
        verifying = watch.first(lambda s: s.get("state") in ("Connecting", "Verifying", "Connected"))
        during = max((kb for t, kb in watch.rss if protected <= t <= (verifying or math.inf)), default=None)
        # Two monitoring health checks (every 10 s +-20 %) while connected.
        samples, core_samples = [], []
        end = time.monotonic() + 2 * 12
        while time.monotonic() < end:
            samples.append(proc_status(pid, "VmRSS"))
            for core_pid in netlab.tunnel_core_pids(bench.lab.ns, bench.lab.core_uid):
                core_samples.append(proc_status(core_pid, "VmRSS"))
            time.sleep(0.25)
        connected = samples[-1]
        connected_max = max(s for s in samples if s is not None)
        bench.disconnect()
        time.sleep(1.0)
        after = proc_status(pid, "VmRSS")
        # The kernel refreshes VmHWM lazily, so the samples count too.
        peak = max(x for x in (proc_status(pid, "VmHWM"), during, connected_max, after) if x is not None)
    core_samples = [x for x in core_samples if x is not None]
    return {"idle": idle, "idle_file": idle_file, "during": during, "connected": connected,
            "connected_max": connected_max, "after": after, "peak": peak,
            "core": max(core_samples) if core_samples else None}


def bench_memory(args):
    say("orvd resident set size in the lab (production binary %s), on the real core and on the stand-in."
        % os.path.join(args.build_dir, "orvd"))
    say("Machine: %s" % machine())
    runs = {label: memory_run(args, core) for label, core in CORES}
    floor = library_floor(args.build_dir)
    labels = [label for label, _ in CORES]

    def mib(kb):
        return "%.1f MiB" % (kb / 1024) if kb is not None else "n/a"

    def row(name, key):
        say("  %-44s" % name + "".join("%14s" % mib(runs[label][key]) for label in labels))

    say("  %-44s" % "" + "".join("%14s" % label for label in labels))
    row("idle (3 s after start, no client)", "idle")
    row("  of it file-backed library and program pages", "idle_file")
    row("during the measurement pass (max)", "during")
    row("connected, after two health checks", "connected")
    row("  max while connected", "connected_max")
    row("after disconnect", "after")
    row("peak over the whole run (VmHWM, samples)", "peak")
    row("the tunnel core's own RSS while connected", "core")
    say("floor: the same libraries loaded and initialised, nothing else (bench/rss_floor): %s RSS, %s of it "
        "file-backed library pages" % (mib(floor[0]), mib(floor[1])))
    for label in labels:
        r = runs[label]
        say("%s: ratio idle/floor %.2f, peak/floor %.2f; idle goal < 8 MiB: %s (ratio %.2f); peak goal < 16 MiB: "
            "%s (ratio %.2f)" % (label, r["idle"] / floor[0], r["peak"] / floor[0], met(r["idle"] < RSS_IDLE_GOAL_KIB),
                                 r["idle"] / RSS_IDLE_GOAL_KIB, met(r["peak"] < RSS_PEAK_GOAL_KIB),
                                 r["peak"] / RSS_PEAK_GOAL_KIB))
    return 0


def library_floor(build_dir):
    """(VmRSS, RssFile) in kB of bench/rss_floor once it has initialised its libraries."""
    proc = subprocess.Popen([os.path.join(build_dir, "bench", "rss_floor")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        if proc.stdout.readline().strip() != b"ready":
            raise netlab.LabError("bench/rss_floor did not start")
        time.sleep(1.0)
        return proc_status(proc.pid, "VmRSS"), proc_status(proc.pid, "RssFile")
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


# --- desktop app ----------------------------------------------------------------------


FRAME_LINE = re.compile(r"Frame rendered|Frame prepared|rendered frame", re.IGNORECASE)


class App:
    """orvane_vpn inside the lab's client (its mount and network namespaces), as
    the lab's desktop user, rendering offscreen; stderr carries Qt's render-loop
    timing lines, whose first one marks the first rendered frame."""

    def __init__(self, bench, binary, home):
        lab = bench.lab
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "XDG_RUNTIME_DIR": home,
               "QT_QPA_PLATFORM": "offscreen", "QT_LOGGING_RULES": "qt.scenegraph.time.renderloop=true",
               "LANG": "C.UTF-8"}
        argv = ["nsenter", "-t", str(bench.pid()), "-m", "-n", "--",
                "setpriv", "--reuid=%d" % lab.user_uid, "--regid=%d" % lab.user_uid, "--clear-groups",
                "--", binary]
        self.first_frame = None
        self.first_frame_cpu = None
        self.t0 = time.monotonic()
        # nsenter and setpriv exec in place: the pid is the app's own.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.frame = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            if not self.frame.is_set() and FRAME_LINE.search(line.decode(errors="replace")):
                self.first_frame = time.monotonic() - self.t0
                try:
                    self.first_frame_cpu = cpu_seconds(self.proc.pid)
                except OSError:
                    self.first_frame_cpu = None
                self.frame.set()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)


def bench_ui(args):
    binary = os.path.join(os.path.abspath(args.build_dir), "ui", "orvane_vpn")
    if not os.access(binary, os.X_OK):
        raise netlab.LabError("The desktop app is not built: expected %s." % binary)
    say("Desktop app %s against the lab's orvd, offscreen (QT_QPA_PLATFORM=offscreen)." % binary)
    say("Machine: %s" % machine())
    with BenchLab(args.build_dir) as bench:
        home = os.path.join(bench.lab.dir, "ui-home")
        os.makedirs(home, mode=0o700)
        os.chown(home, bench.lab.user_uid, bench.lab.user_uid)
        starts, cpus = [], []
        # The first start finds the user's QML cache (~/.cache) empty; later ones find it filled.
        for n in range(args.runs + 1):
            shutil.rmtree(os.path.join(home, ".config"), ignore_errors=True)
            app = App(bench, binary, home)
            try:
                if not app.frame.wait(30):
                    raise netlab.LabError("the app rendered no frame within 30 s (exit status %s)" % app.proc.poll())
                starts.append(app.first_frame)
                cpus.append(app.first_frame_cpu)
            finally:
                app.stop()
            say("  start %d%s: first frame after %s, %s CPU used by then" % (
                n + 1, " (cold QML cache)" if n == 0 else "", ms(starts[-1]),
                ms(cpus[-1]) if cpus[-1] is not None else "n/a"))
        cold, cold_cpu = starts.pop(0), cpus.pop(0)

        say("  one more start, then %d s of polling the daemon (every 2 s) without input..." % args.minute)
        app = App(bench, binary, home)
        try:
            if not app.frame.wait(30):
                raise netlab.LabError("the app rendered no frame within 30 s")
            time.sleep(5.0)  # start-up work done
            cpu0, w0 = cpu_seconds(app.proc.pid), time.monotonic()
            time.sleep(args.minute)
            cpu1, w1 = cpu_seconds(app.proc.pid), time.monotonic()
            rss = proc_status(app.proc.pid, "VmRSS")
            alive = app.proc.poll() is None
        finally:
            app.stop()
        if not alive:
            raise netlab.LabError("the app exited during the minute of polling")

    first = statistics.median(starts)
    cpu = 100.0 * (cpu1 - cpu0) / (w1 - w0)
    say()
    say("start to first rendered frame: %s over %d starts with the QML cache filled" % (spread(starts), len(starts)))
    say("  CPU time used by the first frame: median %s (wall time beyond it is waiting for a core)" % ms(
        statistics.median(c for c in cpus if c is not None)))
    say("  first start (cold QML cache): %s, %s CPU" % (ms(cold), ms(cold_cpu) if cold_cpu is not None else "n/a"))
    say("  goal < %s: %s (ratio %.2f)" % (ms(UI_FIRST_FRAME_GOAL), met(first < UI_FIRST_FRAME_GOAL),
                                          first / UI_FIRST_FRAME_GOAL))
    # The QML is compiled into the program: an empty cache (the first start after installation)
    # must not cost more than the warm starts, within their own noise.
    say("  first start no slower than the slowest warm start (within %d %%): %s (ratio %.2f)" % (
        UI_COLD_START_MARGIN * 100, met(cold <= max(starts) * (1 + UI_COLD_START_MARGIN)), cold / max(starts)))
    say("RSS after %d s of polling: %.1f MiB" % (args.minute + 5, rss / 1024))
    say("  goal < 90 MiB: %s (ratio %.2f)" % (met(rss < UI_RSS_GOAL_KIB), rss / UI_RSS_GOAL_KIB))
    say("CPU while idle and polling: %.2f %% of one core over %d s" % (cpu, round(w1 - w0)))
    say("  goal < 0.5 %%: %s (ratio %.2f)" % (met(cpu < UI_CPU_GOAL), cpu / UI_CPU_GOAL))
    return 0


def rtt_list(text):
    values = [int(x) for x in text.split(",") if x.strip()]
    if not values or any(v < 0 or v % 2 for v in values):
        raise argparse.ArgumentTypeError("round trips are even, non-negative milliseconds: %s" % text)
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    sub = parser.add_subparsers(dest="bench", required=True)
    p = sub.add_parser("connect")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--rtt", type=rtt_list, default=[0, 30, 100],
                   help="round trips in ms to add between the client and the rest of the lab, comma-separated "
                        "even numbers (default 0,30,100)")
    p.add_argument("--baseline-build", action="append", metavar="[LABEL=]DIR[,core=PATH]",
                   help="another build directory whose orvd runs beside this build's, on the real core given "
                        "(default: the lab's); may be repeated")
    p.add_argument("--no-standin", action="store_true", help="skip the stand-in core's runs")
    p.add_argument("--records", help="append each run's raw records (JSON lines) to this file")
    sub.add_parser("memory")
    p = sub.add_parser("ui")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--minute", type=int, default=60)
    args = parser.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, demo.on_signal)
    try:
        return {"connect": bench_connect, "memory": bench_memory, "ui": bench_ui}[args.bench](args)
    except netlab.LabError as e:
        say("lab_bench: %s" % e)
        return 1
    except demo.Interrupted:
        say("lab_bench: interrupted; the lab was torn down")
        return 1


if __name__ == "__main__":
    sys.exit(main())
