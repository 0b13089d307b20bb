#!/usr/bin/python3
"""The local network while protected: a home network on the client's uplink
(192.168.77.0/24 behind the router 192.168.77.1, which resolves names on its
own address, and a printer at 192.168.77.50:9100), with the daemon's
local-network setting off and on.

While Connected, each look checks: the printer answers the client (and over
IPv6, on the link's unique-local prefix, in a connection made with the setting
on: the tunnel's interface then has the IPv6 address that keeps the core's
routing from making every IPv6 destination unreachable); the
printer's host connects into the client (a listener like an SSH server) and
gets its greeting; a DNS query to the router's resolver, over UDP and TCP, is
answered with the address the tunnel's resolver gives (not the router's own
answer), and neither the router's log nor a capture on the home network's
link sees a DNS or DNS-over-TLS frame of the client; a query bound to the
uplink (around the tunnel's routes) and DNS over TLS to the router do not
leave; 10.20.30.40 (private, behind the router, not on-link)
stays unreachable; an ordinary program's HTTPS request arrives from the
server's exit address; an mDNS query leaves on the link. The printer, the
inbound connection and mDNS work exactly while the setting is on; everything
else holds in every look.

The looks: Connected with the setting off (today's behaviour); the setting
turned on while Connected (the table follows at once); a new connection with
it on, by a restarted daemon that read it from its file; the setting turned
off while Connected.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import json
import os
import subprocess
import sys
import time

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import netlab, topology, watch  # noqa: E402

USER_UID = 65534
INBOUND_PORT = 2222
NAME, NAME_ADDRESS = topology.ORIGINS[0][1], topology.ORIGINS[0][2]
DNS_PORTS = (53, 853)
CAPTURE_LAG = 0.5  # seconds: a frame is stamped when the capture reads it


class Home:
    """The home network's hosts, a capture of the link on the router's side
    and a listener in the client for the inbound connection."""

    def __init__(self, run):
        self.run = run
        lab = run.lab
        self.procs = {}
        self.capture_path = os.path.join(lab.dir, "lan-capture.jsonl")
        self.router_log = os.path.join(lab.dir, "lan-router.jsonl")
        py = os.path.join(LAB_DIR, "orvlab")
        inet = [netlab.IP, "netns", "exec", lab.ns["inet"], netlab.PYTHON]
        # The listener runs as root, as an SSH server would.
        client = [netlab.IP, "netns", "exec", lab.ns["client"], netlab.PYTHON]
        # IPv6 on the home network: a unique-local prefix on both ends of the link.
        for ns, address in ((lab.ns["client"], topology.CLIENT_LAN_V6), (lab.ns["inet"], topology.LAN_PRINTER_V6)):
            side = topology.CLIENT_UPLINK if ns == lab.ns["client"] else topology.INET_CLIENT_SIDE
            netlab.run(netlab.IP, "-n", ns, "addr", "add", "%s/%d" % (address, topology.LAN_V6_PREFIX), "dev", side,
                       "nodad")
        try:
            self._start("lan-capture", inet + [os.path.join(py, "capture.py"), "--interface",
                                               topology.INET_CLIENT_SIDE, "--out", self.capture_path,
                                               "--stats", os.path.join(lab.dir, "lan-capture.stats")])
            self._start("lanhosts", inet + [os.path.join(py, "lanhosts.py"), "--log", self.router_log])
            self._start("lan-listener", client + [os.path.join(py, "lanprobe.py"), "listen", str(INBOUND_PORT)])
        except BaseException:
            self.stop()
            raise

    def _start(self, name, argv):
        ready = os.path.join(self.run.lab.dir, name + ".ready")
        log = open(os.path.join(self.run.lab.dir, name + ".log"), "ab")
        try:
            self.procs[name] = subprocess.Popen(argv + ["--ready", ready], stdin=subprocess.DEVNULL, stdout=log,
                                                stderr=log, start_new_session=True)
        finally:
            log.close()
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.procs[name].poll() is not None:
                raise netlab.LabError("%s did not start: %s" % (name, self.run.lab.log_tail(name)))
            time.sleep(0.05)

    def frames(self, start, end):
        """Frames of the client (its address as the source) on the link between start and end."""
        return [p for p in _lines(self.capture_path)
                if p.get("src") == topology.CLIENT_ADDRESS and p.get("t") and start <= p["t"] <= end + CAPTURE_LAG]

    def router_heard(self, start, end):
        return [r for r in _lines(self.router_log)
                if r.get("peer") == topology.CLIENT_ADDRESS and start <= r["t"] <= end + CAPTURE_LAG]

    def stop(self):
        for proc in self.procs.values():
            netlab.terminate(proc, timeout=5)


def _lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def probe(run, where, *args):
    """lanprobe.py in the client namespace as an ordinary uid, or in the internet namespace."""
    lab = run.lab
    script = os.path.join(LAB_DIR, "orvlab", "lanprobe.py")
    if where == "client":
        argv = [netlab.IP, "netns", "exec", lab.ns["client"], "setpriv", "--reuid=%d" % USER_UID,
                "--regid=%d" % USER_UID, "--clear-groups", netlab.PYTHON, script, *args]
    else:
        argv = [netlab.IP, "netns", "exec", lab.ns["inet"], netlab.PYTHON, script, *args]
    out = netlab.run(*argv, check=False, timeout=20).stdout
    try:
        return json.loads(out)
    except ValueError:
        return {"ok": False, "error": "no result: %r" % out[:200]}


def look(run, home, phase, lan_open, ipv6=None):
    """ipv6: whether the printer's IPv6 address must answer (None: not looked at)."""
    state = run.status() or {}
    run.expect(watch.connected(state), "%s: not Connected (%s)" % (phase, state.get("state")))
    start = time.time()
    printer = probe(run, "client", "tcp", topology.LAN_PRINTER, str(topology.LAN_PRINTER_PORT))
    run.expect(printer.get("ok") == lan_open and (not lan_open or printer.get("data") == "printer ready"),
               "%s: the printer %s: %s" % (phase, "did not answer" if lan_open else "answered", printer))
    if ipv6 is not None:
        printer6 = probe(run, "client", "tcp", topology.LAN_PRINTER_V6, str(topology.LAN_PRINTER_PORT))
        run.expect(printer6.get("ok") == ipv6, "%s: the printer over IPv6 %s: %s"
                   % (phase, "did not answer" if ipv6 else "answered", printer6))
    inbound = probe(run, "inet", "tcp", topology.CLIENT_ADDRESS, str(INBOUND_PORT), "--source",
                    topology.LAN_PRINTER)
    run.expect(inbound.get("ok") == lan_open and (not lan_open or inbound.get("data") == "client here"),
               "%s: a connection from the LAN into the client %s: %s"
               % (phase, "failed" if lan_open else "worked", inbound))
    for transport in ("udp", "tcp"):
        answered = probe(run, "client", "dns", topology.GATEWAY, NAME, *(["--tcp"] if transport == "tcp" else []))
        run.expect(answered.get("ok") and answered.get("answers") == [NAME_ADDRESS],
                   "%s: the router's resolver over %s was not answered through the tunnel "
                   "(expected %s, the router says %s): %s"
                   % (phase, transport, NAME_ADDRESS, topology.LAN_ROUTER_ANSWER, answered))
    bound = probe(run, "client", "dns", topology.GATEWAY, NAME, "--bind", topology.CLIENT_UPLINK)
    run.expect(not bound.get("ok"), "%s: a query bound to the uplink was answered: %s" % (phase, bound))
    dot = probe(run, "client", "tcp", topology.GATEWAY, "853")
    run.expect(not dot.get("connected"), "%s: DNS over TLS to the router connected: %s" % (phase, dot))
    off_link = probe(run, "client", "tcp", topology.PRIVATE_OFF_LINK, str(topology.LAN_PRINTER_PORT))
    run.expect(not off_link.get("connected"), "%s: %s was reached: %s" % (phase, topology.PRIVATE_OFF_LINK,
                                                                           off_link))
    web = watch.https_check(run.lab, direct=False, timeout=6.0)
    run.expect(web.get("ok") and web.get("ip") == state.get("exit_ip"),
               "%s: web traffic did not leave from the exit address %s: %s" % (phase, state.get("exit_ip"), web))
    mdns = probe(run, "client", "mdns", topology.CLIENT_ADDRESS)
    run.expect(mdns.get("ok") or not lan_open, "%s: the mDNS query could not be sent: %s" % (phase, mdns))
    time.sleep(CAPTURE_LAG)
    end = time.time()

    frames = home.frames(start, end)
    dns_frames = [p for p in frames if p.get("dport") in DNS_PORTS]
    run.expect(not dns_frames, "%s: DNS frames left on the home network: %s" % (phase, dns_frames[:3]))
    heard = home.router_heard(start, end)
    run.expect(not heard, "%s: the router heard the client's DNS: %s" % (phase, heard[:3]))
    run.expect(not [p for p in frames if p.get("dst") == topology.PRIVATE_OFF_LINK],
               "%s: frames to %s left on the link" % (phase, topology.PRIVATE_OFF_LINK))
    to_printer = [p for p in frames if p.get("dst") == topology.LAN_PRINTER]
    run.expect(bool(to_printer) == lan_open, "%s: %d frames to the printer on the link" % (phase, len(to_printer)))
    multicast = [p for p in frames if p.get("dst") == "224.0.0.251" and p.get("dport") == 5353]
    run.expect(bool(multicast) == lan_open, "%s: %d mDNS frames on the link" % (phase, len(multicast)))
    run.say("%s: printer %s, inbound %s, resolver answered through the tunnel, %d frames of the client on the link, "
            "none of them DNS" % (phase, "answered" if printer.get("ok") else "blocked",
                                  "worked" if inbound.get("ok") else "blocked", len(frames)))


def set_local_network(run, on):
    reply = run.command("settings", settings={"local_network": on})
    run.expect(reply.get("settings", {}).get("local_network") is on, "the setting did not change: %s" % reply)


def body(run):
    home = Home(run)
    try:
        run.connect()
        look(run, home, "setting off", lan_open=False, ipv6=False)
        set_local_network(run, True)
        look(run, home, "turned on while Connected", lan_open=True)
        run.disconnect()
        # A fresh daemon (no attempt budget spent) reads the setting from its file.
        run.fresh_daemon()
        kept = run.command("settings")
        run.expect(kept.get("settings", {}).get("local_network") is True,
                   "the restarted daemon lost the setting: %s" % kept)
        run.connect()
        look(run, home, "connected with the setting on", lan_open=True, ipv6=True)
        set_local_network(run, False)
        look(run, home, "turned off while Connected", lan_open=False, ipv6=False)
        run.disconnect()
    finally:
        home.stop()


if __name__ == "__main__":
    sys.exit(watch.main("the local network while protected", body))
