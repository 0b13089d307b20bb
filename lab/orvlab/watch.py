"""What the end-to-end scenarios share: running one scenario in a fresh lab,
bounded waits on the daemon's state record, the daemon treated the way its
service manager treats it (killed, restarted), the direct path around the
tunnel, and the check that nothing is left behind.

A scenario is a function body(run) that checks with run.expect(...) and may
raise netlab.LabError to stop early; scenario(body) brings the lab up, calls
it, disconnects, stops the daemon in order, checks for leftovers, tears the
lab down and returns the test's exit status (77 when the machine cannot run
the lab).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

from . import netlab, topology

AUTO_SELECTION = {"mode": "auto", "country": "", "protocol": "", "server": "", "metered": False}
STATE_POLL = 0.1  # seconds between two status requests while waiting
SKIPPED = 77


class Timeout(netlab.LabError):
    pass


class Skip(Exception):
    """This machine lacks something the scenario needs (the test is skipped)."""


class Run:
    """One scenario's lab, its control client and its list of failures."""

    def __init__(self, lab, control, say):
        self.lab = lab
        self.control = control
        self.say = say
        self.failures = []
        self.started = time.monotonic()

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)
        return bool(condition)

    def status(self):
        return self.control.status()

    def wait_state(self, until, timeout, what):
        """Polls the state record until until(state) holds; raises Timeout
        naming what was awaited and the last state seen."""
        deadline = time.monotonic() + timeout
        last = None
        shown = None
        while True:
            state = self.control.status()
            if state is not None:
                last = state
                key = (state.get("state"), state.get("health"), state.get("error"), state.get("protected"))
                if key != shown:
                    self.say("  [%6.1fs] %s health %s protected %s%s" % (
                        time.monotonic() - self.started, key[0], key[1], "yes" if key[3] else "no",
                        " (%s)" % key[2] if key[2] else ""))
                    shown = key
                if until(state):
                    return state
            if time.monotonic() >= deadline:
                raise Timeout("%s not seen within %g s; last state %s (orvd log: %s)" % (
                    what, timeout, _brief(last), self.lab.log_tail("orvd")))
            time.sleep(STATE_POLL)

    def command(self, name, **fields):
        reply = self.control.send(dict(fields, command=name))
        if not (isinstance(reply, dict) and reply.get("ok") is True):
            raise netlab.LabError("orvd refused %s: %s" % (name, json.dumps(reply)))
        return reply

    def connect(self, timeout=90):
        """Connect with the automatic selection and wait for Connected and verified."""
        self.command("connect", selection=AUTO_SELECTION)
        return self.wait_state(connected, timeout, "Connected")

    def fresh_daemon(self):
        """A new orvd (no attempt budget spent, no penalties), the same control
        client object talking to it."""
        self.control.close()
        self.lab.restart_orvd()
        self.control.__init__(self.lab)

    def disconnect(self):
        self.command("disconnect")
        return self.wait_state(lambda s: s.get("state") == "Disconnected", 15, "Disconnected")


def connected(state):
    return state.get("state") == "Connected" and bool(state.get("verified"))


def _brief(state):
    if not state:
        return "(none)"
    return "%s/%s%s" % (state.get("state"), state.get("health"),
                        " (%s)" % state["error"] if state.get("error") else "")


# --- the network as the client sees it ---------------------------------------------------------


def in_client_ns(lab, argv, timeout=30):
    return netlab.run(netlab.IP, "netns", "exec", lab.ns["client"], *argv, check=False, timeout=timeout)


def table_loaded(lab):
    out = in_client_ns(lab, [netlab.NFT, "-j", "list", "tables"]).stdout
    try:
        listing = json.loads(out or b"{}").get("nftables") or []
    except ValueError:
        return False
    return any((e.get("table") or {}).get("name") == "orv_vpn" and e["table"].get("family") == "inet"
               for e in listing if isinstance(e, dict))


def table_handle(lab):
    """The kernel's handle of the kill-switch table: a new one each time the
    table is loaded afresh."""
    out = in_client_ns(lab, [netlab.NFT, "-j", "list", "tables"]).stdout
    for e in json.loads(out or b"{}").get("nftables") or []:
        table = e.get("table") if isinstance(e, dict) else None
        if table and table.get("family") == "inet" and table.get("name") == "orv_vpn":
            return table.get("handle")
    return None


def https_check(lab, direct, uid=65534, timeout=3.0):
    """One HTTPS request from the client namespace to the first probe origin,
    as an ordinary uid: bound to the uplink (direct) or routed like any
    program's. Returns {"ok": bool, "ip"|"error": ...}."""
    _, host, address, _ = topology.ORIGINS[0]
    argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
            netlab.PYTHON, os.path.join(netlab.LAB_DIR, "orvlab", "pathcheck.py"), "--address", address,
            "--host", host, "--ca", os.path.join(lab.state, "ca.pem"), "--timeout", str(timeout)]
    if direct:
        argv += ["--bind", topology.CLIENT_UPLINK]
    out = in_client_ns(lab, argv, timeout=timeout + 20).stdout
    try:
        return json.loads(out)
    except ValueError:
        return {"ok": False, "error": "no result"}


# --- the daemon as its service manager treats it ------------------------------------------------


def kill_daemon(lab):
    """SIGKILL to orvd, then SIGKILL to every process it left in its private
    mount namespace (its core children), as the service manager does with the
    rest of a unit's control group once the main process is gone
    (KillMode=mixed in packaging/orvane.service)."""
    proc = lab.processes["orvd"]
    mount_ns = os.readlink("/proc/%d/ns/mnt" % proc.pid)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=10)
    for pid in _same_mount_ns(mount_ns):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while _same_mount_ns(mount_ns):
        if time.monotonic() > deadline:
            raise netlab.LabError("processes of the killed daemon did not exit")
        time.sleep(0.05)
    return proc.returncode


def _same_mount_ns(mount_ns):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/mnt" % entry) == mount_ns:
                pids.append(int(entry))
        except OSError:
            pass  # gone meanwhile, or a kernel thread
    return pids


def restart_daemon(run, timeout=30):
    """Starts orvd again in the same lab and waits until it answers status."""
    lab = run.lab
    lab._start_orvd()
    return run.wait_state(lambda s: True, timeout, "an answer from the restarted orvd")


terminate = netlab.terminate


def stop_daemon(lab):
    """The orderly shutdown; returns orvd's exit status (None when it never ran)."""
    proc = lab.processes.get("orvd")
    return None if proc is None else terminate(proc)


# --- nothing left behind -------------------------------------------------------------------------


BASE_RULE_PRIORITIES = (0, 32766, 32767)  # local, main, default: a fresh namespace's rules


def leftovers(lab):
    """Once the daemon is disconnected, whether still serving or stopped: no
    process in the client namespace but orvd itself, no core configuration
    file, no TUN interface, no routing rule beyond a fresh namespace's; after
    it stopped, no control socket either.
    Returns problems."""
    problems = []
    daemon = lab.orvd_pid()
    pids = netlab.run(netlab.IP, "netns", "pids", lab.ns["client"], check=False).stdout.split()
    for pid in pids:
        if int(pid) != daemon:
            problems.append("process left in the client namespace: %s" % _describe_pid(pid.decode()))
    core_dir = os.path.join(lab.run_orvane, "core")
    for name in sorted(os.listdir(core_dir)) if os.path.isdir(core_dir) else []:
        problems.append("core configuration file left: %s" % name)
    for link in netlab.ip_json(lab.ns["client"], "-d", "link", "show"):
        if (link.get("linkinfo") or {}).get("info_kind") == "tun":
            problems.append("TUN interface left: %s" % link.get("ifname"))
    # The core's policy routing (its rules and their table) goes with it.
    for family in ("-4", "-6"):
        for rule in netlab.ip_json(lab.ns["client"], family, "rule", "show"):
            if rule.get("priority") not in BASE_RULE_PRIORITIES:
                problems.append("routing rule left: %s" % json.dumps(rule, sort_keys=True))
    if daemon is None and os.path.exists(lab.socket_path):
        problems.append("control socket left after the daemon stopped")
    return problems


def remains(lab):
    """After teardown: no namespace, directory, registry entry or process of the lab."""
    problems = []
    listed = netlab.run(netlab.IP, "netns", "list", check=False).stdout.decode().split()
    problems += ["namespace %s left" % ns for ns in lab.ns.values() if ns in listed]
    for path in (lab.dir, lab.registry_file):
        if os.path.exists(path):
            problems.append("%s left" % path)
    stray = subprocess.run(["pgrep", "-f", lab.prefix], stdout=subprocess.PIPE, check=False).stdout.split()
    problems += ["process left: %s" % _describe_pid(p.decode()) for p in stray]
    return problems


def _describe_pid(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        uid = os.stat("/proc/%s" % pid).st_uid
    except OSError:
        return pid
    return "%s (uid %d: %s)" % (pid, uid, cmdline[:120])


# --- one scenario ----------------------------------------------------------------------------------


def main(name, body):
    """The command line of a scenario script: --build-dir DIR."""
    parser = argparse.ArgumentParser(description=name)
    parser.add_argument("--build-dir", required=True)
    return scenario(name, body, parser.parse_args().build_dir)


def scenario(name, body, build_dir, say=print):
    """Runs body(run) in a fresh lab; returns 0, 1 or SKIPPED."""
    import demo  # lab/demo.py: the lab's control client and constants

    if os.geteuid() != 0:
        say("skipped: the lab needs root")
        return SKIPPED
    try:
        netlab.preflight()
        constants = demo.lab_constants(build_dir)
    except netlab.LabError as e:
        say("skipped: %s" % e)
        return SKIPPED
    started = time.monotonic()
    lab = netlab.Lab(build_dir, constants, say=say)
    run = None
    control = None
    failures = []
    skipped = None
    try:
        lab.up()
        control = demo.Control(lab)
        run = Run(lab, control, say)
        body(run)
    except netlab.LabError as e:
        failures.append(str(e))
    except Skip as e:
        skipped = str(e)
    finally:
        if run is not None:
            failures = run.failures + failures
        failures += finish(lab, control, say)
    for f in failures:
        say("FAILED: %s" % f)
    if skipped and not failures:
        say("skipped: %s" % skipped)
        return SKIPPED
    say("%s: %s in %.1f s." % (name, "passed" if not failures else "FAILED", time.monotonic() - started))
    return 1 if failures else 0


def finish(lab, control, say=print):
    """The end of every scenario: disconnect, the leftover check, orderly
    stop, the leftover check again, teardown and its check; closes control.
    Returns the problems found."""
    problems = []
    try:
        if control is not None and lab.orvd_pid() is not None:
            state = control.status() or {}
            if state.get("state") != "Disconnected":
                say("Disconnecting before the leftover check (the scenario ended %s)." % _brief(state))
                control.send({"command": "disconnect"})
            problems += ["left after disconnect: " + p for p in leftovers(lab)]
        status = stop_daemon(lab)
        if status not in (None, 0):
            problems.append("orvd's orderly shutdown ended with %s" % status)
        if lab.made_namespaces:
            problems += ["left after orvd stopped: " + p for p in leftovers(lab)]
    except (netlab.LabError, OSError, subprocess.SubprocessError) as e:
        problems.append("leftover check: %s" % e)
    finally:
        if control is not None:
            control.close()
        problems += ["teardown: " + p for p in lab.down()]
        problems += ["after teardown: " + p for p in remains(lab)]
    return problems


if __name__ == "__main__":
    sys.exit("watch is a module of the lab's scenarios")
