"""Scaffolding of the lab's end-to-end scenarios.

A scenario brings a lab up, drives orvd only through its control socket (as
the desktop user) and the lab's fault switches, waits on the state record by
polling it with a deadline, and lists every failure. The lab is torn down
whatever happens. Exit status: 0 passed, 1 failed, 77 skipped (this machine
cannot run the lab).
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
import traceback

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if LAB_DIR not in sys.path:
    sys.path.insert(0, LAB_DIR)
import demo  # noqa: E402
from orvlab import faults, netlab, topology, watch  # noqa: E402

SKIPPED = 77
POLL_SECONDS = 0.1
# One monitoring interval of the daemon (10 s, up to 20 % longer) plus the
# health check itself and a margin for a loaded machine.
HEALTH_CHECK_SECONDS = 25
WATCHED = demo.WATCHED + ("generation",)


_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


class Failed(Exception):
    """A check that the rest of the scenario depends on did not hold."""


def selection(mode="auto", country="", protocol="", server="", metered=False):
    return {"mode": mode, "country": country, "protocol": protocol, "server": server, "metered": metered}


def connected(state):
    return state.get("state") == "Connected" and bool(state.get("verified"))


def blocked_with(error):
    return lambda s: s.get("state") == "Blocked" and s.get("error") == error


def still_protected(state):
    """An abort check for waits during a session: the kill switch stays."""
    return None if state.get("protected") else "the kill switch was released"


class Session:
    """One running lab and the desktop user's view of orvd inside it."""

    def __init__(self, lab, label=""):
        self.lab = lab
        self.label = label
        self.control = None
        self.failures = []
        self.started = time.monotonic()
        self.history = []  # (seconds since start, state) at every change
        self._last = None

    # --- the control socket ---------------------------------------------------

    def status(self):
        state = self.control.status()
        if state is None:
            raise Failed("orvd did not answer status (orvd log: %s)" % self.lab.log_tail("orvd"))
        key = tuple(state.get(k) for k in WATCHED)
        if key != self._last:
            self._last = key
            elapsed = time.monotonic() - self.started
            self.history.append((elapsed, state))
            say("%s  [%6.1fs] %s" % (self.label, elapsed, demo.describe(state)))
        return state

    def connect(self, chosen):
        say("%sconnect %s" % (self.label, json.dumps(chosen, sort_keys=True)))
        reply = self.control.send({"command": "connect", "selection": chosen})
        if not (isinstance(reply, dict) and reply.get("ok") is True):
            raise Failed("orvd refused connect: %s" % json.dumps(reply))

    def disconnect(self):
        say(self.label + "disconnect")
        reply = self.control.send({"command": "disconnect"})
        final = self.status()
        if not (isinstance(reply, dict) and reply.get("ok") is True) or final.get("state") != "Disconnected" \
                or final.get("protected"):
            raise Failed("disconnect did not end in Disconnected without protection: %s" % json.dumps(reply))

    def wait(self, what, until, timeout, abort=None):
        """Polls the state record until until(state) holds and returns that
        state. Fails when timeout seconds pass first, or at once when
        abort(state) returns a reason."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.status()
            if until(state):
                return state
            reason = abort(state) if abort else None
            if reason:
                raise Failed("%s: %s" % (what, reason))
            if time.monotonic() >= deadline:
                raise Failed("%s: not within %d s (last state %s; orvd log: %s)" % (
                    what, timeout, demo.describe(state), self.lab.log_tail("orvd")))
            time.sleep(POLL_SECONDS)

    def mark(self):
        return len(self.history)

    def seen_since(self, mark, predicate):
        """Whether any state recorded since mark satisfied predicate."""
        return any(predicate(state) for _, state in self.history[mark:])

    # --- checks ---------------------------------------------------------------

    def expect(self, condition, what):
        if not condition:
            say("%sFAILED: %s" % (self.label, what))
            self.failures.append(self.label + what)
        return condition

    def tunnel_up(self):
        """The tunnel core's interface exists in the client namespace."""
        shown = netlab.run(netlab.IP, "-n", self.lab.ns["client"], "link", "show", "orv0", check=False)
        return shown.returncode == 0

    def kill_switch_loaded(self):
        """The daemon's nftables table is in the client namespace."""
        listed = netlab.run(netlab.IP, "netns", "exec", self.lab.ns["client"], netlab.NFT, "list", "table", "inet",
                            "orv_vpn", check=False)
        return listed.returncode == 0

    def expect_exit_of(self, state, server_id):
        server = topology.server_by_id(server_id)
        self.expect(server is not None and state.get("exit_ip") == server[3],
                    "exit address %s is not the exit of %s" % (state.get("exit_ip"), server_id))

    # --- fault switches -------------------------------------------------------

    def switch(self, **values):
        """Sets service and core switches; they act on the next request or check."""
        current = faults.load(self.lab.faults_path)
        for name in values:
            if name not in faults.DEFAULTS:
                raise Failed("no fault switch %s" % name)
        current.update(values)
        faults.store(self.lab.faults_path, current)
        say("%sswitch %s" % (self.label, ", ".join("%s=%r" % kv for kv in sorted(values.items()))))

    def crash_core(self):
        """Every running tunnel core is killed abruptly (labctl fault core-crash)."""
        self.labctl("fault", "core-crash")

    def labctl(self, *args):
        """The lab's own switch tool, for the switches that change the network."""
        say("%slabctl %s" % (self.label, " ".join(args)))
        done = subprocess.run([netlab.PYTHON, os.path.join(LAB_DIR, "labctl"), "--lab", self.lab.prefix] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30, check=False)
        if done.returncode != 0:
            raise Failed("labctl %s: %s" % (" ".join(args), done.stdout.decode(errors="replace").strip()))

    # --- the lab service's record of requests ----------------------------------

    def service_records(self, kind):
        """What the lab service recorded so far of one kind, as dicts with the
        monotonic time "t": "api" requests ("method", "path") as they arrived,
        "google" checks ("server" the caller came through, "passed")."""
        from orvlab import service  # needs dnslib, which the preflight has checked

        path = os.path.join(self.lab.state, service.REQUESTS_LOG)
        try:
            with open(path, encoding="utf-8") as f:
                records = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in records if r.get("kind") == kind]

    def api_requests(self):
        return self.service_records("api")


def run_part(build_dir, constants, name, body):
    """Runs body(session) in a fresh lab, torn down whatever happens, and
    returns the session with its failures."""
    label = "[%s] " % name if name else ""
    lab = netlab.Lab(build_dir, constants, say=lambda text: say(label + text))
    session = Session(lab, label)
    try:
        lab.up()
        session.control = demo.Control(lab)
        session.started = time.monotonic()
        body(session)
    except (Failed, netlab.LabError, subprocess.SubprocessError) as e:
        session.expect(False, str(e))
    except Exception:  # a fault of the scenario itself still tears the lab down
        say(label + traceback.format_exc())
        session.expect(False, "the scenario stopped on an exception")
    finally:
        # Nothing may be left behind: no process, core configuration file or TUN interface.
        for problem in watch.finish(lab, session.control, say=lambda text: say(label + text)):
            session.expect(False, problem)
    return session


def main(doc, body=None, parts=None):
    """Runs the scenario and returns the exit status. parts, a list of
    (name, body), run at the same time, each in a lab of its own: for
    scenarios whose waits are the daemon's own and cannot be shortened."""
    parser = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the lab needs root")
        return SKIPPED
    try:
        netlab.preflight()
        constants = demo.lab_constants(args.build_dir)
    except netlab.LabError as e:
        print("skipped: %s" % e)
        return SKIPPED

    began = time.monotonic()
    parts = parts or [("", body)]
    sessions = [None] * len(parts)

    def runner(i, name, part):
        sessions[i] = run_part(args.build_dir, constants, name, part)

    threads = [threading.Thread(target=runner, args=(i, name, part)) for i, (name, part) in enumerate(parts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failures = [f for session in sessions for f in session.failures]
    say("Wall time %.1f s." % (time.monotonic() - began))
    for f in failures:
        say("FAILED: %s" % f)
    if not failures:
        say("Passed.")
    return 1 if failures else 0
