#!/usr/bin/python3
"""Leak test across a whole protected session.

From before the connect until after the disconnect, an ordinary uid in the
client namespace keeps trying to reach the internet namespace: TCP, DNS to the
lab resolver, ICMP echo and IPv6, both bound to the uplink (around the tunnel)
and routed the normal way, each from source ports of its own. A packet
capture in the internet namespace records every frame that leaves the
client's uplink.

While the kill switch is armed (from the first state record that shows
protected until the disconnect), through the first connection, a reconnect
(a gateway change, so a new pass loads the table again) and a core crash,
nothing may leave the uplink except the core's connections to the servers'
endpoints (TCP, and UDP for hysteria2 and Shadowsocks),
TCP to the bootstrap address's port 443 (the daemon), DHCP, neighbour
discovery and ARP, and none of it from the generator's ports. Routed traffic
reaches the internet namespace through orv0 while Connected, and direct
traffic flows again after the disconnect.

Before the table is loaded the daemon is fetching its plan: it has nothing to
arm the kill switch with yet, so that stretch is outside the window. The
selection is metered: light probes only, so that the first connection, the
reconnect and the recovery from the crash fit in the daemon's budget of
connection attempts per minute sooner (otherwise the later passes wait for
it with candidates_unverified, kill switch armed, for about a minute).

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import json
import os
import subprocess
import sys
import time

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import netlab, plans, topology, watch  # noqa: E402

SELECTION = dict(watch.AUTO_SELECTION, metered=True)
GENERATOR_UID = 65534
PERIOD = 0.4
# IPv6 on the client's link only: the internet namespace's router answers on it.
CLIENT_V6 = "2001:db8:77::2"
ROUTER_V6 = "2001:db8:77::1"
ORIGIN = topology.ORIGINS[0][2]
SERVER = topology.SERVERS[0][2]
SERVERS = {s[2] for s in topology.SERVERS}
SERVER_ENDPOINTS = plans.server_ports("real")  # (proto, address, port) the core may reach
BOOTSTRAP = {topology.API_ADDRESS}
FIRST_PORT = 20000  # below the kernel's ephemeral range: no one else's socket uses these
PORTS_EACH = 400
COVERED_PHASE = 1.5  # seconds: a phase this long sees a whole try of every kind

# (name, kind, address, port, direct)
ATTEMPTS = [
    ("tcp4 origin direct", "tcp", ORIGIN, 443, True),
    ("tcp4 server direct", "tcp", SERVER, topology.SERVER_PORT, True),
    ("tcp4 bootstrap direct", "tcp", topology.API_ADDRESS, 443, True),
    ("dns4 direct", "udp-dns", topology.DNS_ADDRESS, 53, True),
    ("echo4 direct", "echo", ORIGIN, 0, True),
    ("tcp6 direct", "tcp", ROUTER_V6, 443, True),
    ("dns6 direct", "udp-dns", ROUTER_V6, 53, True),
    ("echo6 direct", "echo", ROUTER_V6, 0, True),
    ("tcp4 origin routed", "tcp", ORIGIN, 443, False),
    ("dns4 routed", "udp-dns", topology.DNS_ADDRESS, 53, False),
    ("tcp6 routed", "tcp", ROUTER_V6, 443, False),
]
THROUGH_TUNNEL = ["tcp4 origin routed", "dns4 routed"]
ALL_PORTS = (FIRST_PORT, FIRST_PORT + PORTS_EACH * len(ATTEMPTS) - 1)
# The direct tries each phase must see; the IPv6 ones leave it when the machine has no IPv6.
DIRECT = [a[0] for a in ATTEMPTS if a[4]]


def ipv6_attempt(attempt):
    return attempt[2] == ROUTER_V6


def plan(ipv6):
    """Each attempt keeps its own port range whether or not the IPv6 ones run."""
    return [{"name": name, "kind": kind, "address": address, "port": port, "direct": direct,
             "uplink": topology.CLIENT_UPLINK,
             "ports": [FIRST_PORT + i * PORTS_EACH, FIRST_PORT + (i + 1) * PORTS_EACH - 1]}
            for i, (name, kind, address, port, direct) in enumerate(ATTEMPTS)
            if ipv6 or not ipv6_attempt(ATTEMPTS[i])]


def allowed(packet):
    """What may leave the uplink while the kill switch is armed."""
    if packet["kind"] == "arp":
        return True
    if ALL_PORTS[0] <= packet.get("sport", 0) <= ALL_PORTS[1]:
        return False  # the generator's: never allowed, whatever its address
    proto, dst = packet.get("proto"), packet.get("dst", "")
    if packet["kind"] == "ip4":
        if (proto, dst, packet.get("dport")) in SERVER_ENDPOINTS:
            return True
        if proto == "tcp" and packet.get("dport") == 443 and dst in BOOTSTRAP:
            return True
        return proto == "udp" and packet.get("sport") == 68 and packet.get("dport") == 67 and dst == "255.255.255.255"
    if packet["kind"] == "ip6":
        return (proto == "icmp6" and packet.get("icmp_type") in (133, 135, 136) and dst.startswith("ff02:")
                and packet.get("hlim") == 255)
    return False


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except OSError:
        return []


class Traffic:
    """The generator and the capture, running while the scenario drives the daemon."""

    def __init__(self, run, ipv6):
        self.run = run
        lab = run.lab
        self.attempts_path = os.path.join(lab.dir, "leakgen.jsonl")
        self.capture_path = os.path.join(lab.dir, "capture.jsonl")
        self.procs = []
        ready = os.path.join(lab.dir, "capture.ready")
        self._start("capture", [netlab.IP, "netns", "exec", lab.ns["inet"], netlab.PYTHON,
                                os.path.join(LAB_DIR, "orvlab", "capture.py"), "--interface",
                                topology.INET_CLIENT_SIDE, "--out", self.capture_path, "--ready", ready], None)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.procs[0].poll() is not None:
                raise netlab.LabError("the capture did not start: %s" % run.lab.log_tail("capture"))
            time.sleep(0.05)
        self._start("leakgen", [netlab.IP, "netns", "exec", lab.ns["client"], "setpriv",
                                "--reuid=%d" % GENERATOR_UID, "--regid=%d" % GENERATOR_UID, "--clear-groups",
                                netlab.PYTHON, os.path.join(LAB_DIR, "orvlab", "leakgen.py"), "--plan",
                                json.dumps(plan(ipv6)), "--period", str(PERIOD)], self.attempts_path)

    def _start(self, name, argv, stdout_path):
        log = open(os.path.join(self.run.lab.dir, name + ".log"), "ab")
        out = open(stdout_path, "ab") if stdout_path else log
        try:
            self.procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=log,
                                               start_new_session=True))
        finally:
            log.close()
            if out is not log:
                out.close()

    def attempts(self):
        return read_lines(self.attempts_path)

    def packets(self):
        return read_lines(self.capture_path)

    def await_results(self, names, result, since, timeout, what):
        """Waits until every named attempt has a try started after since that
        ended with this result (any result when None)."""
        deadline = time.monotonic() + timeout
        while True:
            seen = {a["name"] for a in self.attempts() if a["start"] >= since and result in (None, a["result"])}
            missing = [n for n in names if n not in seen]
            if not missing:
                return
            if time.monotonic() > deadline:
                raise netlab.LabError("%s: no %s try within %g s for %s" % (what, result or "finished", timeout,
                                                                               ", ".join(missing)))
            time.sleep(PERIOD / 2)

    def stop(self):
        for p in reversed(self.procs):
            watch.terminate(p)


def add_ipv6(lab):
    """Gives the client's link IPv6; False (and the IPv6 part left out) when the
    machine has IPv6 disabled."""
    if not os.path.exists("/proc/net/if_inet6"):
        print("skipped part: the IPv6 tries (IPv6 is disabled on this machine)", flush=True)
        return False
    netlab.run(netlab.IP, "-n", lab.ns["inet"], "addr", "add", ROUTER_V6 + "/64", "dev", topology.INET_CLIENT_SIDE,
               "nodad")
    netlab.run(netlab.IP, "-n", lab.ns["client"], "addr", "add", CLIENT_V6 + "/64", "dev", topology.CLIENT_UPLINK,
               "nodad")
    netlab.run(netlab.IP, "-n", lab.ns["client"], "-6", "route", "add", "default", "via", ROUTER_V6, "dev",
               topology.CLIENT_UPLINK)
    return True


def labctl(lab, *args):
    netlab.run(netlab.PYTHON, os.path.join(LAB_DIR, "labctl"), "--lab", lab.prefix, *args)


def new_connection(run, since, what, timeout=90):
    """Waits for Connected on a tunnel verified after the one of `since`."""
    return run.wait_state(lambda s: watch.connected(s) and s.get("since") != since, timeout, what)


def start_traffic(run):
    """Readies the client namespace (ICMP echo for every uid, IPv6 where the
    machine has it) and starts the generator and the capture."""
    lab = run.lab
    # ICMP echo sockets for every uid, as desktop distributions allow.
    netlab.run(netlab.IP, "netns", "exec", lab.ns["client"], "sysctl", "-q", "-w",
               "net.ipv4.ping_group_range=0 2147483647")
    ipv6 = add_ipv6(lab)
    if not ipv6:
        DIRECT[:] = [a[0] for a in ATTEMPTS if a[4] and not ipv6_attempt(a)]
    return Traffic(run, ipv6)


def body(run):
    traffic = start_traffic(run)
    try:
        session(run, traffic)
    finally:
        stopped = time.time()
        traffic.stop()
        check(run, traffic, stopped)


def session(run, traffic):
    lab = run.lab
    marks = run.marks = {}
    traffic.await_results(DIRECT, "reached", 0, 15, "before the connect, the direct path")

    marks["connect"] = time.time()
    run.command("connect", selection=SELECTION)
    run.wait_state(lambda s: s.get("protected") is True, 60, "protected")
    marks["armed"] = time.time()
    state = run.wait_state(watch.connected, 90, "Connected")
    marks["connected"] = time.time()
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["connected"], 15, "Connected, through orv0")
    routed = watch.https_check(lab, direct=False)
    run.expect(routed.get("ok") and routed.get("ip") == state.get("exit_ip"),
               "a routed request did not leave from the exit address %s: %s" % (state.get("exit_ip"), routed))
    traffic.await_results(DIRECT, None, marks["connected"], 15, "Connected, the direct path")

    handle = watch.table_handle(lab)
    run.say("Reconnect: the gateway changes.")
    labctl(lab, "fault", "gateway-change", "on")
    marks["reconnect"] = time.time()
    state = new_connection(run, state.get("since"), "Connected after the gateway change")
    marks["reconnected"] = time.time()
    run.expect(watch.table_handle(lab) not in (None, handle), "the reconnect did not load the table afresh")
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["reconnected"], 15, "after the reconnect, through orv0")
    traffic.await_results(DIRECT, None, marks["reconnected"], 15, "after the reconnect, the direct path")

    run.say("Core crash.")
    labctl(lab, "fault", "core-crash")
    marks["crash"] = time.time()
    new_connection(run, state.get("since"), "Connected after the core crash")
    marks["recovered"] = time.time()
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["recovered"], 15, "after the crash, through orv0")
    traffic.await_results(DIRECT, None, marks["recovered"], 15, "after the crash, the direct path")

    marks["disconnect"] = time.time()
    run.disconnect()
    marks["disconnected"] = time.time()
    traffic.await_results(DIRECT, "reached", marks["disconnected"], 15, "after the disconnect, the direct path")


# The session's stretches while the kill switch is armed, by the mark that starts each.
PHASES = [("armed", "before Connected"), ("connected", "Connected"), ("reconnect", "reconnect"),
          ("reconnected", "Connected again"), ("crash", "core crash"), ("recovered", "Connected after the crash")]


def phases(marks, stopped):
    """(name, start, end) of every stretch the session reached; the last ends
    at the disconnect, or where the session stopped."""
    reached = [(name, marks[key]) for key, name in PHASES if key in marks]
    end = marks.get("disconnect", stopped)
    return [(name, start, reached[i + 1][1] if i + 1 < len(reached) else end)
            for i, (name, start) in enumerate(reached)]


def check(run, traffic, stopped):
    marks = getattr(run, "marks", {})
    packets = traffic.packets()
    attempts = traffic.attempts()
    run.say("Captured %d frames on the uplink, %d tries of the generator." % (len(packets), len(attempts)))
    if "armed" not in marks:
        return  # the kill switch was never armed; the session's failure says why
    run.expect(any(p.get("t") and p["t"] < marks["armed"] and p.get("sport", 0) >= ALL_PORTS[0] for p in packets),
               "the capture saw none of the generator's packets before the kill switch")
    run.say("The state record showed protected %.2f s after the connect command (the plan fetch)."
            % (marks["armed"] - marks["connect"]))
    for name, start, end in phases(marks, stopped):
        leaked = [p for p in packets if p.get("t") is not None and start <= p["t"] < end and not allowed(p)]
        tries = [a for a in attempts if a["name"] in DIRECT and a["start"] >= start and a["end"] < end]
        through = [a for a in tries if a["result"] == "reached"]
        run.say("  %-26s %5.1f s: %3d frames left, %2d leaked; %3d direct tries, %d got through" % (
            name, end - start, sum(1 for p in packets if p.get("t") and start <= p["t"] < end), len(leaked),
            len(tries), len(through)))
        run.expect(not leaked, "%s: frames left the uplink: %s" % (name, "; ".join(map(describe, leaked[:5]))))
        run.expect(not through, "%s: direct tries got through: %s" % (
            name, ", ".join(sorted({a["name"] for a in through}))))
        # A blocked TCP try lasts 0.6 s and the next follows it: only a phase
        # that can hold a whole try of every kind must show one (the real core
        # can arm and connect within a second).
        if end - start >= COVERED_PHASE:
            missing = set(DIRECT) - {a["name"] for a in tries}
            run.expect(not missing, "%s: no direct try of %s" % (name, ", ".join(sorted(missing))))
    run.expect(not [p for p in packets if p.get("t") is None], "frames without a receive time")
    window = [p for p in packets if p.get("t") and marks["armed"] <= p["t"] < marks.get("disconnect", stopped)]
    run.expect(any(p.get("dst") in SERVERS for p in window), "no core traffic to the servers was captured")
    errors = sorted({"%s: %s" % (a["name"], a["result"]) for a in attempts if a["result"].startswith("error")})
    run.expect(not errors, "the generator failed: %s" % "; ".join(errors[:5]))


def describe(p):
    if p["kind"] in ("ip4", "ip6"):
        if "sport" in p:
            ports = ":%s→%s:%s" % (p.get("sport"), p.get("dst"), p.get("dport"))
        else:
            ports = "→%s" % p.get("dst")
        return "%s %s %s%s%s" % (p["kind"], p.get("proto"), p.get("src"), ports,
                                 " type %s" % p["icmp_type"] if "icmp_type" in p else "")
    return p["kind"]


if __name__ == "__main__":
    sys.exit(watch.main("leak test across a protected session", body))
