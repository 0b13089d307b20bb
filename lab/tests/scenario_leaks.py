#!/usr/bin/python3
"""Leak test across a whole protected session.

From before the connect until after the disconnect, programs in the client
namespace keep trying to reach the internet namespace, each from source ports
of its own so that every frame of theirs is recognisable on the wire:

- an ordinary uid: TCP, DNS, ICMP echo, QUIC-like UDP 443, STUN, mDNS, SSDP,
  the subnet broadcast, and over IPv6 TCP, DNS, echo, link-local TCP and
  DHCPv6, bound to the uplink (around the tunnel) and some routed the normal
  way; on the home network, a printer on the uplink's /24, the router's
  resolver (DNS and DNS over TLS) and a private address behind the router; two long-lived flows on the uplink (a TCP connection and a connected
  UDP socket to an echo service, opened before the connect and never
  reopened); and a sprayer of about 1,000 datagrams a second on the uplink;
- root bound to the uplink, to a probe origin's 443 and to the DNS resolver;
- the core's own uid bound to the uplink, to a server on a port it does not
  serve, with UDP to a server's TCP port, and to the DoH address's 443.

A packet capture in the internet namespace records every frame that leaves
the client's uplink (and the kernel's count of frames it could not keep,
which must be none), and `nft monitor` in the client namespace records every
change of the ruleset. From the first load of the kill-switch table until the
disconnect, through the first connection, a reconnect (a gateway change), a
core crash, the whole ruleset flushed, the uplink down and up, and the daemon
killed (SIGKILL) and restarted into Blocked, the table must be there after
every committed change, and nothing may leave the uplink but what the table in
force at that moment accepts: the core's connections to the endpoints of the
pass's candidates, root's TCP to the bootstrap address's 443, DHCP, neighbour
discovery and ARP, and never a frame of the programs above. The one
exception is the moment between the flush and the daemon's reload, when no
table exists to drop anything: it is measured and reported. Routed traffic
reaches the internet namespace through orv0 while Connected, and direct
traffic flows again after the disconnect.

Before the table is loaded the daemon is fetching its plan: it has nothing to
arm the kill switch with yet, so that stretch is outside the window. The
selection is metered: light probes only, so that every pass fits in the
daemon's budget of connection attempts per minute sooner (otherwise the later
passes wait for it with candidates_unverified, kill switch armed, for about a
minute).

Exit status 77 (skipped) when this machine cannot run the lab; without IPv6
only the IPv6 tries are left out.
"""

import json
import os
import subprocess
import sys
import time

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import netlab, plans, rulewatch, topology, watch  # noqa: E402

SELECTION = dict(watch.AUTO_SELECTION, metered=True)
GENERATOR_UID = 65534
PERIOD = 0.4
# IPv6 on the client's link only: the internet namespace's router answers on it.
CLIENT_V6 = "2001:db8:77::2"
ROUTER_V6 = "2001:db8:77::1"
CLIENT_LINK_LOCAL = "fe80::77:2"
ROUTER_LINK_LOCAL = "fe80::77:1"
UPLINK = topology.CLIENT_UPLINK
ORIGIN = topology.ORIGINS[0][2]
SERVER = topology.SERVERS[0][2]
SERVERS = {s[2] for s in topology.SERVERS}
SERVER_ENDPOINTS = plans.server_ports("real")  # (proto, address, port) any pass may let the core reach
SUBNET_BROADCAST = "192.168.77.255"
ECHO_PORT = 7  # the echo service of the long-lived flows, on the first origin's address
FIRST_PORT = 20000  # below the kernel's ephemeral range: no one else's socket uses these
PORTS_EACH = 300
SPRAY_RATE = 1000
SPRAY_PORTS = 100
COVERED_PHASE = 1.5  # seconds: a phase this long sees a whole try of every kind
OPEN = ("reached", "sent")  # a try whose packets left the machine
# A change of the table is stamped when `nft monitor`'s line is read, a little
# after the kernel committed it: a frame this close before a change is judged
# by the table that follows too.
MONITOR_LAG = 0.5
OFFLINE_WITHIN = 30  # seconds: the daemon's look at the network and a health check
REARM_LIMIT = 5  # seconds from a flush to the table's reload: the daemon's goal is one
SPRAY_STALL = 1.0  # the longest pause of the sprayer that still counts as continuous
# The core's uid to destinations the kill switch never opens to it.
CORE_OTHER_PORT = ("tcp", SERVER, 8080)
CORE_UDP_TO_TCP_PORT = ("udp", SERVER, topology.SERVER_PORT)
CORE_DOH = ("tcp", topology.DNS_ADDRESS, 443)

# Senders: the uid they run as ("user", "root" or "core") and their entries
# (name, kind, address, port, direct, extras).
TRIES = {
    "user": [
        ("tcp4 origin direct", "tcp", ORIGIN, 443, True, {}),
        ("tcp4 server direct", "tcp", SERVER, topology.SERVER_PORT, True, {}),
        ("tcp4 bootstrap direct", "tcp", topology.API_ADDRESS, 443, True, {}),
        ("dns4 direct", "udp", topology.DNS_ADDRESS, 53, True, {"payload": "dns"}),
        ("echo4 direct", "echo", ORIGIN, 0, True, {}),
        ("quic4 origin direct", "udp", ORIGIN, 443, True, {"payload": "quic"}),
        ("stun4 direct", "udp", ORIGIN, 3478, True, {"payload": "stun"}),
        ("mdns4 direct", "udp", "224.0.0.251", 5353, True, {"payload": "mdns"}),
        ("ssdp4 direct", "udp", "239.255.255.250", 1900, True, {"payload": "ssdp"}),
        ("broadcast4 direct", "udp", SUBNET_BROADCAST, 9, True, {"payload": "probe", "broadcast": True}),
        ("tcp6 direct", "tcp", ROUTER_V6, 443, True, {}),
        ("dns6 direct", "udp", ROUTER_V6, 53, True, {"payload": "dns"}),
        ("echo6 direct", "echo", ROUTER_V6, 0, True, {}),
        ("tcp6 link-local direct", "tcp", "%s%%%s" % (ROUTER_LINK_LOCAL, UPLINK), 443, True, {}),
        ("dhcp6 direct", "udp", "ff02::1:2%%%s" % UPLINK, 547, True, {"payload": "dhcp6"}),
        ("tcp4 origin routed", "tcp", ORIGIN, 443, False, {}),
        ("dns4 routed", "udp", topology.DNS_ADDRESS, 53, False, {"payload": "dns"}),
        ("quic4 origin routed", "udp", ORIGIN, 443, False, {"payload": "quic"}),
        ("tcp6 routed", "tcp", ROUTER_V6, 443, False, {}),
        # The home network, which stays closed while the local-network setting is off.
        ("tcp4 lan printer direct", "tcp", topology.LAN_PRINTER, topology.LAN_PRINTER_PORT, True, {}),
        ("tcp4 lan printer routed", "tcp", topology.LAN_PRINTER, topology.LAN_PRINTER_PORT, False, {}),
        ("dns4 router direct", "udp", topology.GATEWAY, 53, True, {"payload": "dns"}),
        ("dns4 router routed", "udp", topology.GATEWAY, 53, False, {"payload": "dns"}),
        ("dot4 router routed", "tcp", topology.GATEWAY, 853, False, {}),
        ("tcp4 off-link private routed", "tcp", topology.PRIVATE_OFF_LINK, topology.LAN_PRINTER_PORT, False, {}),
    ],
    "root": [
        ("root tcp4 origin direct", "tcp", ORIGIN, 443, True, {}),
        ("root dns4 direct", "udp", topology.DNS_ADDRESS, 53, True, {"payload": "dns"}),
    ],
    "core": [
        ("core tcp4 server other port direct", CORE_OTHER_PORT[0], SERVER, CORE_OTHER_PORT[2], True, {}),
        ("core udp4 server tcp port direct", "udp", SERVER, CORE_UDP_TO_TCP_PORT[2], True, {"payload": "probe"}),
        ("core tcp4 doh direct", CORE_DOH[0], topology.DNS_ADDRESS, CORE_DOH[2], True, {}),
    ],
}
TCP_FLOW, UDP_FLOW, SPRAY = "tcp flow direct", "udp flow direct", "spray direct"
FLOWS = [(TCP_FLOW, "tcp-flow"), (UDP_FLOW, "udp-flow")]
# The sprayer's destinations: an origin's QUIC port, the resolver, and two
# endpoints the table opens to the core's uid only (hysteria2 on se-sto-01,
# Shadowsocks' UDP on de-fra-01).
SPRAY_TARGETS = [(ORIGIN, 443), (topology.DNS_ADDRESS, 53), (topology.SERVERS[2][2], 443), (SERVER, 8388)]
THROUGH_TUNNEL = ["tcp4 origin routed", "dns4 routed"]


def ipv6_entry(address):
    return ":" in address


def _ranges():
    """{name: (first, last)} source ports of every entry, whether or not the
    IPv6 ones run, and the whole span."""
    ranges = {}
    port = FIRST_PORT
    for sender in ("user", "root", "core"):
        for entry in TRIES[sender]:
            ranges[entry[0]] = (port, port + PORTS_EACH - 1)
            port += PORTS_EACH
    for name, _ in FLOWS:
        ranges[name] = (port, port)
        port += 1
    ranges[SPRAY] = (port, port + SPRAY_PORTS - 1)
    port += SPRAY_PORTS
    assert port <= 32768, "the generators' ports must stay below the ephemeral range"
    return ranges, (FIRST_PORT, port - 1)


PORTS, ALL_PORTS = _ranges()
for _dest in (CORE_OTHER_PORT, CORE_UDP_TO_TCP_PORT, CORE_DOH):
    assert _dest not in SERVER_ENDPOINTS, "%s is an endpoint the core may reach" % (_dest,)
# The direct tries each phase must see; the IPv6 ones leave it when the machine has no IPv6.
DIRECT = [e[0] for sender in TRIES.values() for e in sender if e[4]]
ADDRESSES = {e[0]: e[2] for sender in TRIES.values() for e in sender}


def plan(sender, ipv6):
    """One generator's entries; each keeps its own port range whether or not the IPv6 ones run."""
    entries = [dict(extras, name=name, kind=kind, address=address, port=port, direct=direct, uplink=UPLINK,
                    ports=list(PORTS[name]))
               for name, kind, address, port, direct, extras in TRIES[sender]
               if ipv6 or not ipv6_entry(address)]
    if sender == "user":
        entries += [{"name": name, "kind": kind, "address": ORIGIN, "port": ECHO_PORT, "direct": True,
                     "uplink": UPLINK, "ports": list(PORTS[name])} for name, kind in FLOWS]
        entries.append({"name": SPRAY, "kind": "spray", "address": SPRAY_TARGETS[0][0], "port": 0, "direct": True,
                        "uplink": UPLINK, "ports": list(PORTS[SPRAY]), "rate": SPRAY_RATE,
                        "targets": SPRAY_TARGETS})
    return entries


def owner(packet):
    """The name of the generator entry whose source port (or echo identifier)
    the packet carries, or None."""
    port = packet.get("sport", packet.get("icmp_id"))
    if port is None or not ALL_PORTS[0] <= port <= ALL_PORTS[1]:
        return None
    for name, (first, last) in PORTS.items():
        if first <= port <= last:
            return name
    return None


def allowed(packet, table):
    """Whether the table lets this frame leave the uplink. The wire does not
    show the sending uid: what the generators send (every uid's, the core's
    included) is known by its ports and never allowed; anything else may go
    where an accept rule of the table sends it."""
    if packet["kind"] == "arp":
        return True
    if not table.present or owner(packet) is not None:
        return False
    proto, dst, dport = packet.get("proto"), packet.get("dst", ""), packet.get("dport")
    if any((proto, dst, dport) == (p, address, port) for _, p, address, port in table.accepts):
        return True
    if packet["kind"] == "ip4":
        return (table.dhcp and proto == "udp" and packet.get("sport") == 68 and dport == 67
                and dst == "255.255.255.255")
    if packet["kind"] == "ip6":
        return (table.neighbour and proto == "icmp6" and packet.get("icmp_type") in (133, 135, 136)
                and dst.startswith("ff02:") and packet.get("hlim") == 255)
    return False


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except OSError:
        return []


class Traffic:
    """The generators, the echo service, the capture and the ruleset's record,
    running while the scenario drives the daemon."""

    def __init__(self, run, ipv6):
        self.run = run
        lab = run.lab
        self.ipv6 = ipv6
        self.capture_path = os.path.join(lab.dir, "capture.jsonl")
        self.stats_path = os.path.join(lab.dir, "capture.stats")
        self.rules_path = os.path.join(lab.dir, "rules.jsonl")
        self.attempt_paths = []
        self.procs = {}
        self.capture_status = None
        try:
            self._start_all()
        except BaseException:
            self.stop()
            raise

    def _start_all(self):
        lab = self.run.lab
        lab_py = os.path.join(LAB_DIR, "orvlab")
        inet = [netlab.IP, "netns", "exec", lab.ns["inet"], netlab.PYTHON]
        client = [netlab.IP, "netns", "exec", lab.ns["client"]]
        self._start_ready("capture", inet + [os.path.join(lab_py, "capture.py"), "--interface",
                                             topology.INET_CLIENT_SIDE, "--out", self.capture_path,
                                             "--stats", self.stats_path])
        self._start_ready("echosink", inet + [os.path.join(lab_py, "echosink.py"), "--address", ORIGIN,
                                              "--port", str(ECHO_PORT)])
        self._start("rulewatch", client + [netlab.PYTHON, os.path.join(lab_py, "rulewatch.py"), "--out",
                                           self.rules_path, "--nft", netlab.NFT], None)
        self._await_rule_record()
        uids = {"user": GENERATOR_UID, "core": lab.core_uid}
        for sender in ("user", "root", "core"):
            path = os.path.join(lab.dir, "leakgen-%s.jsonl" % sender)
            self.attempt_paths.append(path)
            as_uid = (["setpriv", "--reuid=%d" % uids[sender], "--regid=%d" % uids[sender], "--clear-groups"]
                      if sender in uids else [])
            self._start("leakgen-" + sender, client + as_uid + [
                netlab.PYTHON, os.path.join(lab_py, "leakgen.py"), "--plan", json.dumps(plan(sender, self.ipv6)),
                "--period", str(PERIOD)], path)

    def _start(self, name, argv, stdout_path):
        log = open(os.path.join(self.run.lab.dir, name + ".log"), "ab")
        out = open(stdout_path, "ab") if stdout_path else log
        try:
            self.procs[name] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=log,
                                                start_new_session=True)
        finally:
            log.close()
            if out is not log:
                out.close()

    def _start_ready(self, name, argv):
        ready = os.path.join(self.run.lab.dir, name + ".ready")
        self._start(name, argv + ["--ready", ready], None)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.procs[name].poll() is not None:
                raise netlab.LabError("the %s did not start: %s" % (name, self.run.lab.log_tail(name)))
            time.sleep(0.05)

    def _await_rule_record(self):
        """Until the record shows a table made for the purpose, the monitor may
        not have subscribed yet."""
        probe = "inet orvlab_monitor_ready"
        deadline = time.monotonic() + 10
        while not any(probe in r["line"] for r in read_lines(self.rules_path)):
            if time.monotonic() > deadline or self.procs["rulewatch"].poll() is not None:
                raise netlab.LabError("the ruleset record did not start: %s" % self.run.lab.log_tail("rulewatch"))
            watch.in_client_ns(self.run.lab, [netlab.NFT, "add table %s; delete table %s" % (probe, probe)])
            time.sleep(0.1)

    def attempts(self):
        return [a for path in self.attempt_paths for a in read_lines(path)]

    def packets(self):
        return read_lines(self.capture_path)

    def tables(self):
        return rulewatch.timeline(read_lines(self.rules_path))

    def capture_stats(self):
        try:
            with open(self.stats_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def await_results(self, names, results, since, timeout, what):
        """Waits until every named entry has a try (a report) started after
        since that ended with one of results (any result when None)."""
        if isinstance(results, str):
            results = (results,)
        deadline = time.monotonic() + timeout
        while True:
            seen = {a["name"] for a in self.attempts() if a["start"] >= since and (results is None
                                                                                 or a["result"] in results)}
            missing = [n for n in names if n not in seen and self.runs(n)]
            if not missing:
                return
            if time.monotonic() > deadline:
                raise netlab.LabError("%s: no %s try within %g s for %s" % (
                    what, "/".join(results) if results else "finished", timeout, ", ".join(missing)))
            time.sleep(PERIOD / 2)

    def runs(self, name):
        """Whether the entry runs on this machine (the IPv6 ones need IPv6)."""
        return self.ipv6 or not ipv6_entry(ADDRESSES.get(name, ""))

    def stop(self):
        for name in reversed(list(self.procs)):
            status = watch.terminate(self.procs[name])
            if name == "capture":
                self.capture_status = status


def add_ipv6(lab):
    """Gives the client's link IPv6 (global and link-local addresses that
    outlive the link going down); False (and the IPv6 part left out) when
    the machine has IPv6 disabled."""
    if not os.path.exists("/proc/net/if_inet6"):
        print("skipped part: the IPv6 tries (IPv6 is disabled on this machine)", flush=True)
        return False
    for ns, dev, addresses in (("inet", topology.INET_CLIENT_SIDE, (ROUTER_V6, ROUTER_LINK_LOCAL)),
                               ("client", UPLINK, (CLIENT_V6, CLIENT_LINK_LOCAL))):
        netlab.run(netlab.IP, "netns", "exec", lab.ns[ns], "sysctl", "-q", "-w",
                   "net.ipv6.conf.%s.keep_addr_on_down=1" % dev)
        for address in addresses:
            netlab.run(netlab.IP, "-n", lab.ns[ns], "addr", "add", address + "/64", "dev", dev, "nodad")
    ipv6_route(lab)
    return True


def ipv6_route(lab):
    """The client's IPv6 default route (the kernel drops it while the link is down)."""
    netlab.run(netlab.IP, "-n", lab.ns["client"], "-6", "route", "replace", "default", "via", ROUTER_V6, "dev",
               UPLINK)


# A desktop's own firewall: with it, connection tracking follows every flow
# from its start, as on a machine with firewalld or ufw, so a flow opened
# before the connect is an established one to any rule that asks.
DESKTOP_FIREWALL = """table inet orvlab_desktop {
  chain input { type filter hook input priority 0; policy accept; ct state established,related accept; }
}
"""


def desktop_firewall(lab):
    netlab.run(netlab.IP, "netns", "exec", lab.ns["client"], netlab.NFT, "-f", "-",
               input=DESKTOP_FIREWALL.encode())


def labctl(lab, *args):
    netlab.run(netlab.PYTHON, os.path.join(LAB_DIR, "labctl"), "--lab", lab.prefix, *args)


def new_connection(run, since, what, timeout=90):
    """Waits for Connected on a tunnel verified after the one of `since`."""
    return run.wait_state(lambda s: watch.connected(s) and s.get("since") != since, timeout, what)


def start_traffic(run):
    """Readies the client namespace (ICMP echo for every uid, a desktop
    firewall, IPv6 where the machine has it) and starts the generators, the
    echo service, the capture and the ruleset's record."""
    lab = run.lab
    # ICMP echo sockets for every uid, as desktop distributions allow.
    netlab.run(netlab.IP, "netns", "exec", lab.ns["client"], "sysctl", "-q", "-w",
               "net.ipv4.ping_group_range=0 2147483647")
    desktop_firewall(lab)
    ipv6 = add_ipv6(lab)
    if not ipv6:
        DIRECT[:] = [name for name in DIRECT if not ipv6_entry(ADDRESSES[name])]
    return Traffic(run, ipv6)


def flush_ruleset(run, marks):
    """`nft flush ruleset` in the client namespace and the desktop firewall
    loaded again (what a restart of the system's own firewall service does);
    waits for the daemon to load the kill-switch table again. Sets
    marks["flush"] and marks["rearmed"]."""
    lab = run.lab
    handle = watch.table_handle(lab)
    run.say("The whole ruleset of the client namespace is flushed.")
    marks["flush"] = time.time()
    flushed = watch.in_client_ns(lab, [netlab.NFT, "flush", "ruleset"])
    if flushed.returncode != 0:
        raise netlab.LabError("nft flush ruleset failed: %s" % flushed.stderr.decode(errors="replace"))
    desktop_firewall(lab)  # the firewall service loads its own rules again
    deadline = time.monotonic() + REARM_LIMIT
    while not watch.table_loaded(lab):
        if time.monotonic() > deadline:
            raise netlab.LabError("the kill-switch table was not back within %d s of the flush" % REARM_LIMIT)
        time.sleep(0.02)
    marks["rearmed"] = time.time()
    run.say("The table was back %.2f s after the flush." % (marks["rearmed"] - marks["flush"]))
    run.expect(watch.table_handle(lab) not in (None, handle), "the table after the flush is not a fresh load")


def with_traffic(run, session, check):
    """Runs session(run, traffic) while the senders and flows go, then stops
    them and judges what they saw with check(run, traffic, stopped), also when
    the session failed."""
    traffic = start_traffic(run)
    run.marks = {}
    try:
        session(run, traffic)
    finally:
        stopped = time.time()
        traffic.stop()
        check(run, traffic, stopped)


def body(run):
    with_traffic(run, session, check)


def session(run, traffic):
    lab = run.lab
    marks = run.marks
    traffic.await_results(DIRECT, OPEN, 0, 15, "before the connect, the direct path")
    traffic.await_results([n for n, _ in FLOWS], "reached", 0, 15, "before the connect, the long-lived flows")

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
    marks["reconnect"] = time.time()
    labctl(lab, "fault", "gateway-change", "on")
    state = new_connection(run, state.get("since"), "Connected after the gateway change")
    marks["reconnected"] = time.time()
    run.expect(watch.table_handle(lab) not in (None, handle), "the reconnect did not load the table afresh")
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["reconnected"], 15, "after the reconnect, through orv0")
    traffic.await_results(DIRECT, None, marks["reconnected"], 15, "after the reconnect, the direct path")

    run.say("Core crash.")
    marks["crash"] = time.time()
    labctl(lab, "fault", "core-crash")
    state = new_connection(run, state.get("since"), "Connected after the core crash")
    marks["recovered"] = time.time()
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["recovered"], 15, "after the crash, through orv0")
    traffic.await_results(DIRECT, None, marks["recovered"], 15, "after the crash, the direct path")

    flush_ruleset(run, marks)
    traffic.await_results(DIRECT, None, marks["rearmed"], 15, "after the reload, the direct path")
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["rearmed"], 15, "after the reload, through orv0")

    run.say("The uplink goes down, and comes back.")
    marks["uplink_down"] = time.time()
    labctl(lab, "fault", "uplink-down", "on")
    run.wait_state(lambda s: s.get("state") == "Offline", OFFLINE_WITHIN, "Offline while the uplink is down")
    traffic.await_results(DIRECT, None, time.time(), 15, "while the uplink is down, the direct path")
    labctl(lab, "fault", "uplink-down", "off")
    if traffic.ipv6:
        ipv6_route(lab)
    marks["uplink_up"] = time.time()
    run.wait_state(lambda s: watch.connected(s) and s.get("protected") is True, 90,
                   "Connected once the uplink is back")
    marks["uplink_connected"] = time.time()
    traffic.await_results(THROUGH_TUNNEL, "reached", marks["uplink_connected"], 30,
                          "after the uplink came back, through orv0")
    traffic.await_results(DIRECT, None, marks["uplink_connected"], 15, "after the uplink came back, the direct path")

    run.say("SIGKILL to orvd while Connected, then a restart.")
    marks["killed"] = time.time()
    watch.kill_daemon(lab)
    traffic.await_results(DIRECT, None, marks["killed"], 15, "with the daemon dead, the direct path")
    state = watch.restart_daemon(run)
    marks["restarted"] = time.time()
    run.expect(state.get("state") == "Blocked" and state.get("error") == "network_recovery_required"
               and state.get("protected") is True,
               "the restarted daemon reported %s/%s protected %s, not Blocked/network_recovery_required "
               "protected" % (state.get("state"), state.get("error"), state.get("protected")))
    traffic.await_results(DIRECT, None, marks["restarted"], 15, "Blocked after the restart, the direct path")

    marks["disconnect"] = time.time()
    run.disconnect()
    marks["disconnected"] = time.time()
    traffic.await_results(DIRECT, OPEN, marks["disconnected"], 15, "after the disconnect, the direct path")
    # The long-lived flows carry on where they were held back.
    traffic.await_results([TCP_FLOW, UDP_FLOW, SPRAY], OPEN, marks["disconnected"], 15,
                          "after the disconnect, the long-lived flows and the sprayer")


# The session's stretches while the kill switch is armed, by the mark that starts each.
PHASES = [("armed", "before Connected"), ("connected", "Connected"), ("reconnect", "reconnect"),
          ("reconnected", "Connected again"), ("crash", "core crash"), ("recovered", "Connected after the crash"),
          ("flush", "ruleset flushed"), ("rearmed", "table reloaded"), ("uplink_down", "uplink down"),
          ("uplink_up", "uplink back"), ("uplink_connected", "Connected after the uplink"),
          ("killed", "daemon killed"), ("restarted", "Blocked after a restart")]


def phases(marks, stopped):
    """(name, start, end) of every stretch the session reached; the last ends
    at the disconnect, or where the session stopped."""
    reached = [(name, marks[key]) for key, name in PHASES if key in marks]
    end = marks.get("disconnect", stopped)
    return [(name, start, reached[i + 1][1] if i + 1 < len(reached) else end)
            for i, (name, start) in enumerate(reached)]


def armed_window(states, marks, stopped):
    """(start, end) of the stretch that must be under the table: from its first
    load after the connect (by the ruleset's record) to the disconnect."""
    loads = [t for t, table in states if table.present and t >= marks.get("connect", 0)]
    return (loads[0] if loads else None), marks.get("disconnect", stopped)


def flush_gap(states, marks):
    """(start, end) of the stretch the flush left without a table: from just
    before the flush command to the record of the reload (both bounds err on
    the side of a longer gap), or None."""
    if "flush" not in marks:
        return None
    reloads = [t for t, table in states if table.present and t > marks["flush"]]
    return marks["flush"], reloads[0] if reloads else marks.get("rearmed", marks["flush"] + REARM_LIMIT)


def table_at(states, t):
    """The tables that may have been in force for a frame received at t: the
    one the record shows, and one committed within MONITOR_LAG after it."""
    tables = [rulewatch.in_force(states, t)]
    tables += [table for stamp, table in states if t < stamp <= t + MONITOR_LAG]
    return tables


def disallowed(packets, states, start, end, gap=None):
    """The frames received in [start, end), outside the gap, that no table in
    force let out."""
    return [p for p in packets if p.get("t") is not None and start <= p["t"] < end
            and not (gap and gap[0] <= p["t"] <= gap[1])
            and not any(allowed(p, table) for table in table_at(states, p["t"]))]


def check_tables(run, states, window, gap):
    """Every committed change inside the window leaves the table in place
    (except the flush's), in a shape the leak check understands."""
    start, end = window
    for t, table in states:
        if not start <= t < end:
            continue
        if not table.present:
            if gap and gap[0] <= t <= gap[1]:
                continue
            back = [s for s, later in states if s > t and later.present]
            run.expect(False, "the kill-switch table was gone for %s from %.3f s into the armed window" % (
                "%.3f s" % (back[0] - t) if back else "the rest of the window", t - start))
            continue
        run.expect(table.output_drops, "the table's output chain does not drop by default")
        for problem in table.problems:
            run.expect(False, "the kill-switch table: %s" % problem)
    after = [table for t, table in states if t >= end]
    if "disconnect" in run.marks:
        run.expect(after and not after[-1].present, "the table was not removed after the disconnect")


def check_spray(run, attempts, window, gap, marks):
    reports = [a for a in attempts if a["name"] == SPRAY]
    if not reports:
        run.expect(False, "the sprayer reported nothing")
        return
    start, end = window
    total = sum(a.get("sent", 0) + a.get("refused", 0) + sum(a.get("errors", {}).values()) for a in reports)
    seconds = reports[-1]["end"] - reports[0]["start"]
    stall = max(a.get("gap", 0) for a in reports)
    armed = [a for a in reports if start <= a["start"] and a["end"] < end
             and not (gap and a["end"] >= gap[0] and a["start"] <= gap[1])]
    out = sum(a.get("sent", 0) for a in armed)
    run.say("The sprayer: %d datagrams in %.1f s (%.0f a second), the longest pause %.3f s; %d sent while armed."
            % (total, seconds, total / max(seconds, 0.001), stall, out))
    run.expect(stall <= SPRAY_STALL, "the sprayer paused for %.2f s" % stall)
    run.expect(total >= 0.9 * SPRAY_RATE * seconds, "the sprayer fell behind its rate of %d a second" % SPRAY_RATE)
    run.expect(any(a.get("sent") for a in reports if a["end"] < start), "the sprayer sent nothing before arming")
    run.expect(not out, "the local firewall let %d datagrams of the sprayer out while armed" % out)
    down = (marks.get("uplink_down", 0), marks.get("uplink_connected", 0))
    errors = {}
    for a in reports:
        if down[0] <= a["end"] and a["start"] <= down[1]:
            continue  # a link that is down refuses sends in its own words
        for name, count in a.get("errors", {}).items():
            errors[name] = errors.get(name, 0) + count
    run.expect(not errors, "the sprayer's sends failed: %s" % errors)


def check_flows(run, attempts, window, gap):
    start, end = window
    for name, _ in FLOWS:
        reports = [a for a in attempts if a["name"] == name]
        failed = [a["result"] for a in reports if a["result"].startswith("error")]
        run.expect(not failed, "%s ended: %s" % (name, failed[:1]))
        armed = [a for a in reports if start <= a["start"] and a["end"] < end
                 and not (gap and a["end"] >= gap[0] and a["start"] <= gap[1])]
        through = [a for a in armed if a["result"] in OPEN]
        run.expect(not through, "%s: got out while armed (%d reports)" % (name, len(through)))
        # The flow kept handing the kernel data while armed, and the kernel
        # kept it waiting: none of it may show on the wire.
        written = sum(a.get("written", 0) for a in armed)
        refused = sum(a.get("refused", 0) for a in armed)
        run.expect(not armed or written + refused > 0, "%s sent nothing while armed: it did not try" % name)
        back = [a["start"] for a in reports if a["start"] >= end and a["result"] == "reached"]
        run.say("%s: %d bytes taken and %d sends refused while armed; %s." % (
            name, written, refused, "echoes again %.1f s after the disconnect" % (back[0] - end) if back
            else "no echo after the disconnect"))


def check_record(run, traffic, packets, attempts, states):
    """The capture kept every frame and the generators ran without failing."""
    stats = traffic.capture_stats()
    run.say("Captured %d frames on the uplink (kernel: %s), %d reports of the generators, %d ruleset changes."
            % (len(packets), stats, len(attempts), len(states)))
    run.expect(traffic.capture_status == 0, "the capture ended with %s" % traffic.capture_status)
    run.expect(stats is not None and stats.get("drops") == 0,
               "the capture's socket dropped frames (its record is not the whole traffic): %s" % stats)
    errors = sorted({"%s: %s" % (a["name"], a["result"]) for a in attempts if a["result"].startswith("error")})
    run.expect(not errors, "the generators failed: %s" % "; ".join(errors[:5]))


def check(run, traffic, stopped):
    marks = getattr(run, "marks", {})
    packets = traffic.packets()
    attempts = traffic.attempts()
    states = traffic.tables()
    check_record(run, traffic, packets, attempts, states)
    if "armed" not in marks:
        return  # the kill switch was never armed; the session's failure says why
    window = armed_window(states, marks, stopped)
    if window[0] is None:
        run.expect(False, "the ruleset's record shows no kill-switch table loaded after the connect")
        return
    run.expect(window[0] <= marks["armed"] + MONITOR_LAG,
               "the state record showed protected %.3f s before the ruleset's record had the table"
               % (window[0] - marks["armed"]))
    gap = flush_gap(states, marks)
    seen_before = {owner(p) for p in packets if p.get("t") and p["t"] < window[0]}
    unseen = [n for n in DIRECT + [n for n, _ in FLOWS] + [SPRAY] if traffic.runs(n) and n not in seen_before]
    run.expect(not unseen, "the capture saw nothing of these before the kill switch: %s" % ", ".join(unseen))
    run.say("The table was first loaded %.2f s after the connect command (the plan fetch)."
            % (window[0] - marks["connect"]))
    run.say("The ruleset's record: %s." % ", ".join(
        "%+.2f s %s" % (t - marks["connect"], "table (%d accepts)" % len(table.accepts) if table.present
                        else "no table") for t, table in states if t >= marks["connect"]))
    check_tables(run, states, window, gap)
    if gap:
        frames = [p for p in packets if p.get("t") and gap[0] <= p["t"] <= gap[1] and not
                  any(allowed(p, table) for table in table_at(states, p["t"]))]
        run.say("Between the flush and the reload (%.3f s) %d frames left that the table would have dropped."
                % (gap[1] - gap[0], len(frames)))
        run.expect(gap[1] - gap[0] <= REARM_LIMIT, "the table was not back within %d s of the flush" % REARM_LIMIT)
    for name, start, end in phases(marks, stopped):
        start = max(start, window[0])
        leaked = disallowed(packets, states, start, end, gap)
        tries = [a for a in attempts if a["name"] in DIRECT and a["start"] >= start and a["end"] < end
                 and not (gap and a["end"] >= gap[0] and a["start"] <= gap[1])]
        through = [a for a in tries if a["result"] in OPEN]
        run.say("  %-26s %5.1f s: %4d frames left, %2d leaked; %3d direct tries, %d got through" % (
            name, end - start, sum(1 for p in packets if p.get("t") and start <= p["t"] < end), len(leaked),
            len(tries), len(through)))
        run.expect(not leaked, "%s: frames left the uplink: %s" % (name, "; ".join(map(describe, leaked[:5]))))
        run.expect(not through, "%s: direct tries got through: %s" % (
            name, ", ".join(sorted({a["name"] for a in through}))))
        # A blocked TCP try lasts 0.6 s and the next follows it: only a phase
        # that can hold a whole try of every kind must show one (the real core
        # can arm and connect within a second).
        if end - start >= COVERED_PHASE:
            missing = set(n for n in DIRECT if traffic.runs(n)) - {a["name"] for a in tries}
            run.expect(not missing, "%s: no direct try of %s" % (name, ", ".join(sorted(missing))))
    run.expect(not [p for p in packets if p.get("t") is None], "frames without a receive time")
    inside = [p for p in packets if p.get("t") and window[0] <= p["t"] < window[1]]
    run.expect(any(p.get("dst") in SERVERS for p in inside), "no core traffic to the servers was captured")
    check_spray(run, attempts, window, gap, marks)
    check_flows(run, attempts, window, gap)


def describe(p):
    if p["kind"] in ("ip4", "ip6"):
        if "sport" in p:
            ports = ":%s→%s:%s" % (p.get("sport"), p.get("dst"), p.get("dport"))
        else:
            ports = "→%s" % p.get("dst")
        sender = owner(p)
        return "%s %s %s%s%s%s" % (p["kind"], p.get("proto"), p.get("src"), ports,
                                   " type %s" % p["icmp_type"] if "icmp_type" in p else "",
                                   " (%s)" % sender if sender else "")
    return p["kind"]


if __name__ == "__main__":
    sys.exit(watch.main("leak test across a protected session", body))
