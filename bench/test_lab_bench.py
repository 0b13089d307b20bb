"""The connect benchmark's reading of its records: which core instance was a
probe, a throughput test or the tunnel, and where the time went."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corewatch  # noqa: E402
import lab_bench  # noqa: E402

# A core that validates at once, and runs: SOCKS port listening after 0.2 s, exit on SIGINT.
FAKE_CORE = """#!/usr/bin/python3
import json, signal, socket, sys, time
if sys.argv[1] == "check":
    sys.exit(0)
doc = json.load(open(sys.argv[3]))
time.sleep(0.2)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", doc["inbounds"][0]["listen_port"]))
s.listen(1)
signal.sigwait([signal.SIGINT])
"""


def core_instance(pid, exec_t, check_end, run_listening, run_end, tun=False):
    """Events of one launch: a check process (pid) and a run process (pid + 1)."""
    events = [
        {"event": "begin", "mode": "check", "t": exec_t + 0.1, "pid": pid, "exec_t": exec_t},
        {"event": "end", "mode": "check", "tun": tun, "status": 0, "t": check_end, "pid": pid},
        {"event": "begin", "mode": "run", "t": check_end + 0.1, "pid": pid + 1, "exec_t": check_end + 0.01},
        {"event": "listening", "tun": tun, "port": 1080, "t": run_listening, "pid": pid + 1},
    ]
    if run_end is not None:
        events.append({"event": "end", "mode": "run", "tun": tun, "status": 0, "t": run_end, "pid": pid + 1})
    return events


class BreakdownTest(unittest.TestCase):
    def setUp(self):
        self.watch = lab_bench.Watch(bench=None)
        self.watch.changes = [
            (0.01, {"state": "Preparing", "protected": False}),
            (0.30, {"state": "Preparing", "protected": True}),
            (2.20, {"state": "Connecting", "protected": True}),
            (2.70, {"state": "Verifying", "protected": True}),
            (2.85, {"state": "Connected", "protected": True, "verified": True}),
        ]
        # Two probes at once, then the third; two throughput tests; the
        # tunnel instance, still running (no end record) when Connected.
        launches = [(100, 0.31, 0.50, 0.80, 1.00), (200, 0.32, 0.52, 0.90, 1.10), (300, 1.01, 1.20, 1.30, 1.45),
                    (400, 1.46, 1.60, 1.75, 1.85), (500, 1.86, 2.00, 2.15, 2.20)]
        self.events = [e for launch in launches for e in core_instance(*launch)]
        self.events += core_instance(600, 2.21, 2.40, 2.65, None, tun=True)
        self.service = [(0.14, "plan for {} after ''"), (0.60, '91.132.60.21 "GET /generate_204 HTTP/1.1" 204 -'),
                        (0.62, '91.132.60.22 "GET /generate_204 HTTP/1.1" 204 -'),
                        (1.25, '91.132.60.23 "GET /generate_204 HTTP/1.1" 204 -'),
                        (1.80, '91.132.60.23 "GET /download HTTP/1.1" 200 -'),
                        (2.17, '91.132.60.21 "GET /download HTTP/1.1" 200 -'),
                        (2.75, '91.132.60.21 "GET /generate_204 HTTP/1.1" 204 -')]

    def test_instances_are_told_apart_and_the_floor_follows(self):
        _, counts, _ = lab_bench.breakdown(0.0, self.watch, self.events, self.service)
        self.assertEqual((counts["probes"], counts["throughput"], counts["throughput_instances"], counts["tunnel"],
                          counts["checks"]), (3, 2, 2, 1, 6))
        # Two rounds of probes, two throughput instances, one tunnel: five ticks.
        self.assertAlmostEqual(lab_bench.floor_of(counts), 0.25)

    def test_phases_follow_the_records(self):
        phases, _, _ = lab_bench.breakdown(0.0, self.watch, self.events, self.service)
        # The light stage ends when the first throughput instance's check
        # starts, the throughput stage when the tunnel's check does.
        expected = {"plan": 0.14, "prepare": 0.16, "probes": 1.16, "throughput": 0.75, "start": 0.49,
                    "first health check": 0.15, "total": 2.85}
        for name, value in expected.items():
            self.assertAlmostEqual(phases[name], value, places=6, msg=name)
        self.assertAlmostEqual(sum(v for k, v in phases.items() if k != "total"), phases["total"], places=6)

    def test_throughput_on_the_probes_own_instances(self):
        # One core start per instance (no check); the throughput tests run on
        # two of the probes' instances, which end after their downloads.
        launches = [(100, 0.31, 0.45, 1.90), (200, 0.32, 0.46, 0.90), (300, 0.91, 1.05, 2.15)]
        events = []
        for pid, exec_t, listening, end in launches:
            events += [{"event": "begin", "mode": "run", "t": exec_t + 0.01, "pid": pid, "exec_t": exec_t, "tun": False},
                       {"event": "listening", "tun": False, "port": 1080, "t": listening, "pid": pid},
                       {"event": "end", "mode": "run", "tun": False, "status": 0, "t": end, "pid": pid}]
        events += [{"event": "begin", "mode": "run", "t": 2.22, "pid": 600, "exec_t": 2.21, "tun": True},
                   {"event": "listening", "tun": True, "port": 1080, "t": 2.40, "pid": 600}]
        service = [(0.14, "plan for {} after ''"), (0.50, '91.132.60.21 "GET /generate_204 HTTP/1.1" 204 -'),
                   (0.51, '91.132.60.22 "GET /generate_204 HTTP/1.1" 204 -'),
                   (1.10, '91.132.60.23 "GET /generate_204 HTTP/1.1" 204 -'),
                   (1.30, '91.132.60.23 "GET /download HTTP/1.1" 200 -'),
                   (1.95, '91.132.60.21 "GET /download HTTP/1.1" 200 -')]
        phases, counts, _ = lab_bench.breakdown(0.0, self.watch, events, service)
        self.assertEqual((counts["probes"], counts["throughput"], counts["throughput_instances"], counts["tunnel"],
                          counts["checks"]), (3, 2, 0, 1, 0))
        for name, value in {"probes": 1.00, "throughput": 0.91, "start": 0.49}.items():
            self.assertAlmostEqual(phases[name], value, places=6, msg=name)

    def test_without_throughput_tests_every_plain_instance_is_a_probe(self):
        events = [e for e in self.events if e["pid"] not in (400, 401, 500, 501)]
        service = [s for s in self.service if "download" not in s[1]]
        phases, counts, _ = lab_bench.breakdown(0.0, self.watch, events, service)
        self.assertEqual((counts["probes"], counts["throughput"], counts["tunnel"]), (3, 0, 1))
        self.assertEqual(phases["throughput"], 0.0)

    def test_startup_wait_counts_overlapping_launches_once(self):
        cases = [
            ([(0, 1), (0.5, 1.5)], 0, 10, 1.5),   # overlap
            ([(0, 1), (2, 3)], 0, 10, 2.0),       # apart
            ([(0, 1), (0.2, 0.4)], 0, 10, 1.0),   # nested
            ([(-1, 1), (9, 12)], 0, 10, 2.0),     # clipped to the run
            ([], 0, 10, 0.0),
        ]
        for intervals, lo, hi, want in cases:
            self.assertAlmostEqual(lab_bench.union(intervals, lo, hi), want, msg=str(intervals))


class CoreWatchTest(unittest.TestCase):
    """The kernel's process events time a core's check and run from outside."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the process connector needs root")
        self.dir = tempfile.TemporaryDirectory()
        self.core = os.path.join(self.dir.name, "sing-box")
        with open(self.core, "w", encoding="utf-8") as f:
            f.write(FAKE_CORE)
        os.chmod(self.core, 0o755)

    def tearDown(self):
        self.dir.cleanup()

    def launch(self, name, tun, port):
        path = os.path.join(self.dir.name, name)
        inbounds = [{"type": "socks", "listen_port": port}] + ([{"type": "tun"}] if tun else [])
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"inbounds": inbounds}, f)
        subprocess.run([self.core, "check", "-c", path], check=True)
        run = subprocess.Popen([self.core, "run", "-c", path])
        return run

    def test_check_and_run_are_timed_and_told_apart(self):
        # Config files are read from a directory given apart, as the daemon's
        # /run/orvane/core is seen from outside its mount namespace.
        watch = corewatch.CoreWatch(self.core, self.dir.name, "/proc/self/ns/net")
        try:
            t0 = time.monotonic()
            runs = [self.launch("config-a.json", False, 18461), self.launch("config-b.json", True, 18462)]
            time.sleep(0.6)
            for run in runs:
                run.send_signal(2)
                run.wait(timeout=5)
            subprocess.run(["/bin/true"], check=True)  # not the core: not recorded
            time.sleep(0.3)
            events = watch.events()
        finally:
            watch.stop()
        found = lab_bench.instances(events)
        self.assertEqual([(i["mode"], i["tun"]) for i in found],
                         [("check", False), ("run", False), ("check", True), ("run", True)])
        for i in found:
            self.assertLessEqual(t0, i["begin"])
            self.assertLess(i["begin"], i["end"])
            if i["mode"] == "run":
                # The fake core listens 0.2 s after it starts.
                self.assertGreaterEqual(i["listening"] - i["begin"], 0.2)
                self.assertLess(i["listening"], i["end"])
            else:
                self.assertNotIn("listening", i)


if __name__ == "__main__":
    unittest.main()
