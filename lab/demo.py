#!/usr/bin/python3
"""The lab demo: orvd connecting end to end inside network namespaces.

Brings the lab up, asks orvd to connect with the automatic selection, prints
every state change until the session is Connected, shows the kill-switch
table, shows that a direct connection around the tunnel is blocked while one
through it works, runs `orvctl status` and `orvctl doctor` inside the lab,
then waits for Ctrl-C (or stops at once with --once), disconnects and tears
everything down.

Usage: demo.py --build-dir DIR [--once] [--connect-timeout SECONDS]
Exit status: 0 when every step worked, 1 when one failed, 2 when this machine
cannot run the lab.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvlab import netlab, topology  # noqa: E402

AUTO_SELECTION = {"mode": "auto", "country": "", "protocol": "", "server": "", "metered": False}


def say(text=""):
    print(text, flush=True)


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def lab_constants(build_dir):
    tool = os.path.join(build_dir, "lab", "lab_tool")
    if not os.access(tool, os.X_OK):
        raise netlab.LabError("The lab's companion tool is not built: expected %s." % tool)
    out = subprocess.run([tool, "constants"], stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)


class Control:
    """Talks to orvd's control socket as the lab's desktop user, through one
    long-lived client process."""

    def __init__(self, lab):
        self.proc = subprocess.Popen(
            [netlab.PYTHON, os.path.join(netlab.LAB_DIR, "orvlab", "ctlclient.py"), lab.socket_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=lab.user_uid, group=lab.user_uid,
            extra_groups=[], start_new_session=True, text=True)

    def send(self, command):
        self.proc.stdin.write(json.dumps(command, separators=(",", ":")) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def status(self):
        reply = self.send({"command": "status"})
        return (reply or {}).get("state") if isinstance(reply, dict) else None

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def describe(state):
    def field(name, empty="—"):
        return state.get(name) or empty

    google = "passed" if state.get("google_verified") else ("—" if not state.get("verified") else "failed")
    line = "%-13s health %-9s server %-10s protocol %-7s camouflage %-8s exit address %-13s Google check %-6s " \
           "protected %s" % (
               state.get("state"), field("health"), field("server_id"), field("protocol"), field("camouflage"),
               field("exit_ip"), google, "yes" if state.get("protected") else "no")
    if state.get("error"):
        line += "  (%s)" % state["error"]
    return line


WATCHED = ("state", "health", "protected", "verified", "google_verified", "error", "server_id", "protocol",
           "camouflage", "exit_ip")


def watch(control, started, until, timeout, last=None):
    """Prints every change of the state record; returns the last one when
    until(state) holds or None after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        state = control.status()
        if state is not None:
            key = tuple(state.get(k) for k in WATCHED)
            if last is None or key != last:
                say("  [%5.1fs] %s" % (time.monotonic() - started, describe(state)))
                last = key
            if until(state):
                return state, last
        if time.monotonic() >= deadline:
            return None, last
        time.sleep(0.15)


def show_path_checks(lab, exit_ip):
    """The direct path around the tunnel must be blocked, the tunnel must work."""
    origin_id, host, address, _ = topology.ORIGINS[0]
    ca = os.path.join(lab.state, "ca.pem")
    check = [netlab.PYTHON, os.path.join(netlab.LAB_DIR, "orvlab", "pathcheck.py"), "--address", address,
             "--host", host, "--ca", ca]

    def attempt(extra):
        out = subprocess.run([netlab.IP, "netns", "exec", lab.ns["client"]] + check + extra,
                             stdout=subprocess.PIPE, timeout=30, check=False).stdout
        try:
            return json.loads(out)
        except ValueError:
            return {"ok": False, "error": "no result"}

    say("A direct HTTPS request from the client namespace to %s (%s), bound to the uplink %s, around the tunnel:"
        % (host, address, topology.CLIENT_UPLINK))
    direct = attempt(["--bind", topology.CLIENT_UPLINK])
    direct_blocked = not direct["ok"]
    if direct_blocked:
        say("  blocked by the kill switch (%s)." % direct["error"])
    else:
        say("  NOT blocked: the origin answered and saw %s." % direct.get("ip"))
    say("The same request routed the normal way, through the tunnel:")
    tunnel = attempt([])
    tunnel_ok = tunnel["ok"] and tunnel.get("ip") == exit_ip
    if tunnel["ok"]:
        say("  reached the internet namespace; the origin saw the exit address %s%s." % (
            tunnel["ip"], "" if tunnel_ok else " (expected %s)" % exit_ip))
    else:
        say("  failed: %s." % tunnel["error"])
    return direct_blocked, tunnel_ok


def run_demo(args):
    started = time.monotonic()
    say("Checking that this machine can run the lab (root, network namespaces, nftables, TUN).")
    netlab.preflight()
    constants = lab_constants(args.build_dir)
    lab = netlab.Lab(args.build_dir, constants, say=say)
    control = None
    ok = True
    try:
        lab.up()
        control = Control(lab)
        say("orvd is serving its control socket. Lab prefix: %s (fault switches: lab/labctl --lab %s fault ...)."
            % (lab.prefix, lab.prefix))
        say()
        say("Sending connect with the automatic selection: %s" % json.dumps(AUTO_SELECTION))
        reply = control.send({"command": "connect", "selection": AUTO_SELECTION})
        if not (isinstance(reply, dict) and reply.get("ok") is True):
            raise netlab.LabError("orvd refused the connect command: %s" % json.dumps(reply))
        say("State changes as orvd reports them (seconds since the connect command):")
        started = time.monotonic()
        connected, last = watch(control, started, lambda s: s.get("state") == "Connected" and s.get("verified"),
                                args.connect_timeout)
        if connected is None:
            raise netlab.LabError("orvd did not reach Connected within %d seconds (orvd log: %s)."
                                  % (args.connect_timeout, lab.log_tail("orvd")))
        server = topology.server_by_id(connected.get("server_id"))
        say()
        say("Connected and verified: server %s (%s), protocol %s, camouflage %s, exit address %s, Google check %s, "
            "protected by the kill switch: %s." % (
                connected.get("server_id"), connected.get("country"), connected.get("protocol"),
                connected.get("camouflage"), connected.get("exit_ip"),
                "passed" if connected.get("google_verified") else "not passed",
                "yes" if connected.get("protected") else "no"))
        exit_matches = server is not None and connected.get("exit_ip") == server[3]
        if not exit_matches:
            say("The exit address is not the connected server's exit address.")
        ok = ok and exit_matches and bool(connected.get("protected")) and bool(connected.get("google_verified"))

        say()
        say("The kill-switch table loaded in the client namespace:")
        table = subprocess.run([netlab.IP, "netns", "exec", lab.ns["client"], netlab.NFT, "list", "table", "inet",
                                "orv_vpn"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        for line in table.stdout.decode(errors="replace").rstrip().splitlines():
            say("  " + line)
        ok = ok and table.returncode == 0

        say()
        direct_blocked, tunnel_ok = show_path_checks(lab, connected.get("exit_ip"))
        ok = ok and direct_blocked and tunnel_ok

        for command in ("status", "doctor"):
            say()
            say("orvctl %s, run as the desktop user inside the lab:" % command)
            result = lab.in_client(["/usr/lib/orvane/orvctl", command], as_user=True)
            for line in result.stdout.decode(errors="replace").rstrip().splitlines():
                say("  " + line)
            say("  (exit status %d)" % result.returncode)
            if command == "status":
                ok = ok and result.returncode == 0

        say()
        if args.once:
            say("--once: not waiting; disconnecting now.")
        else:
            say("The session stays up; state changes keep being shown. Press Ctrl-C to disconnect and tear down.")
            try:
                watch(control, started, lambda s: False, float("inf"), last)
            except Interrupted:
                say()
                say("Ctrl-C: disconnecting.")
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        reply = control.send({"command": "disconnect"})
        if not (isinstance(reply, dict) and reply.get("ok") is True):
            say("orvd refused the disconnect: %s" % json.dumps(reply))
            ok = False
        final = control.status() or {}
        say("After disconnect: state %s, protected %s." % (final.get("state"),
                                                           "yes" if final.get("protected") else "no"))
        tables = subprocess.run([netlab.IP, "netns", "exec", lab.ns["client"], netlab.NFT, "list", "tables"],
                                stdout=subprocess.PIPE, check=False).stdout.decode()
        released = "orv_vpn" not in tables
        say("The kill-switch table is %s." % ("removed" if released else "STILL LOADED"))
        ok = ok and final.get("state") == "Disconnected" and not final.get("protected") and released
    except (netlab.LabError, Interrupted) as e:
        ok = False
        say()
        say("Stopping: %s" % e)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if control is not None:
            control.close()
        say()
        say("Tearing the lab down: stopping orvd, the service and the VPN servers, removing the namespaces "
            "and %s." % lab.dir)
        problems = lab.down()
        if problems:
            ok = False
            for p in problems:
                say("  teardown problem: %s" % p)
        else:
            say("Teardown complete: no lab namespace, process or file is left.")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--once", action="store_true", help="disconnect and tear down right after the checks")
    parser.add_argument("--connect-timeout", type=int, default=120)
    args = parser.parse_args()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        ok = run_demo(args)
    except netlab.LabError as e:
        say(str(e))
        return 2
    except Interrupted:
        say("Interrupted before the lab was started; nothing to tear down.")
        return 1
    say("Demo %s." % ("finished: every step worked" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
