#!/usr/bin/python3
"""The uplink goes away and comes back; the default gateway changes.

Uplink lost while connected: the state record shows Offline with
network_offline, the kill switch stays in force, and once the uplink returns
the session is Connected again.

Gateway changed: the daemon rebuilds the tunnel for the new network and
forgets the timed penalties of the old one. The scenario first gives
de-fra-01 a timed penalty (the Google check fails through it while the daemon
probes, so the session goes to nl-ams-01), then lets de-fra-01 pass and makes
the check fail through nl-ams-01 instead, and moves the default route to the
other gateway at once. The network change starts a new pass whose only
healthy candidate is the penalised de-fra-01: the session must come back to
it. Had its penalty survived, no candidate would be left and the record would
show candidates_cooldown.

Moved uplink, then a reconnect: as when a desktop moves from its wired to
its wireless uplink, the daemon's kept connection to the API stops carrying
anything (the router drops its packets both ways, so neither the request nor
the service's close ever arrives) and the default route moves. The daemon
rebuilds the tunnel; the user disconnects and connects again at once. The
plan request must go out on a new connection: "Connected" without
api_unavailable and within the usual time, not after a request that hung on
the dead connection until the API client's limit.

The three run at the same time, each in a lab of its own. The selection is
metered and limited to the two vless servers, so that a pass costs two light
probes and the scenario stays within the daemon's six connection attempts per
minute.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import netlab, scenario, topology  # noqa: E402
from orvlab.scenario import HEALTH_CHECK_SECONDS, connected, still_protected  # noqa: E402

SELECTION = scenario.selection(protocol="vless", metered=True)


def uplink_lost(s):
    s.connect(SELECTION)
    s.wait("first connection", connected, 60)
    s.labctl("fault", "uplink-down", "on")
    s.wait("Offline while the uplink is down",
           lambda st: st.get("state") == "Offline" and st.get("error") == "network_offline"
           and not st.get("verified"),
           HEALTH_CHECK_SECONDS, abort=still_protected)
    s.expect(s.kill_switch_loaded(), "the kill-switch table is gone while offline")
    s.labctl("fault", "uplink-down", "off")
    back = s.wait("Connected once the uplink is back", connected, 2 * HEALTH_CHECK_SECONDS, abort=still_protected)
    s.expect(not back.get("error"), "the error stayed after the uplink came back: %s" % back.get("error"))
    s.expect_exit_of(back, back["server_id"])
    s.disconnect()


def gateway_changed(s):
    penalised, other = "de-fra-01", "nl-ams-01"
    s.switch(google_fail_server=penalised)
    s.connect(SELECTION)
    first = s.wait("first connection", connected, 60)
    if first["server_id"] != other:
        raise scenario.Failed("connected to %s, whose probe failed" % first["server_id"])

    mark = s.mark()
    # A pass can now be shorter than the state poll: the daemon's own line for
    # each change of its state's name shows it either way.
    reconnecting = "orvd: state Reconnecting,"
    journaled = sum(1 for line in s.lab.log_lines("orvd") if line.startswith(reconnecting))
    s.switch(google_fail_server=other)
    s.labctl("fault", "gateway-change", "on")

    def penalty_kept(st):
        if st.get("error") == "candidates_cooldown":
            return "%s is still cooling down after the network changed" % penalised
        return still_protected(st)

    back = s.wait("Connected on %s after the gateway changed" % penalised,
                  lambda st: connected(st) and st.get("server_id") == penalised,
                  HEALTH_CHECK_SECONDS + 30, abort=penalty_kept)
    new_pass = s.seen_since(mark, lambda st: st.get("state") == "Reconnecting") or \
        sum(1 for line in s.lab.log_lines("orvd") if line.startswith(reconnecting)) > journaled
    s.expect(new_pass, "the gateway change did not start a new pass")
    s.expect_exit_of(back, penalised)
    s.disconnect()


def api_connection_ports(s):
    """Local ports of the client's established connections to the API."""
    shown = netlab.run(netlab.IP, "netns", "exec", s.lab.ns["client"], "ss", "-Htn", "state", "established",
                       "dst", topology.API_ADDRESS)
    ports = []
    for line in shown.stdout.decode().splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3].endswith(":443"):
            ports.append(int(fields[2].rsplit(":", 1)[1]))
    return ports


def cut_off(s, ports):
    """The router drops every packet of these client connections, both ways:
    they lead nowhere any more, as over an uplink that has gone."""
    rules = ["add table inet lab_cut",
             "add chain inet lab_cut in { type filter hook input priority -10; policy accept; }",
             "add chain inet lab_cut out { type filter hook output priority -10; policy accept; }"]
    for port in ports:
        rules.append("add rule inet lab_cut in ip saddr %s tcp sport %d drop" % (topology.CLIENT_ADDRESS, port))
        rules.append("add rule inet lab_cut out ip daddr %s tcp dport %d drop" % (topology.CLIENT_ADDRESS, port))
    netlab.run(netlab.IP, "netns", "exec", s.lab.ns["inet"], netlab.NFT, "; ".join(rules))
    scenario.say("%scut off the API connections from ports %s" % (s.label, ports))


def uplink_moved_then_reconnect(s):
    began = time.monotonic()
    s.connect(SELECTION)
    # The kept connection is cut off while it is fresh, before the service
    # would close it for idleness.
    deadline = time.monotonic() + 30
    ports = []
    while not ports and time.monotonic() < deadline:
        ports = api_connection_ports(s)
        time.sleep(0.05)
    if not ports:
        raise scenario.Failed("the daemon kept no connection to the API after its plan request")
    cut_off(s, ports)
    s.wait("first connection", connected, 60)
    usual = time.monotonic() - began

    mark = s.mark()
    s.labctl("fault", "gateway-change", "on")
    s.wait("Connected again after the uplink moved",
           lambda st: connected(st) and s.seen_since(mark, lambda seen: seen.get("state") != "Connected"),
           HEALTH_CHECK_SECONDS + 30, abort=still_protected)

    s.disconnect()
    mark = s.mark()
    began = time.monotonic()
    s.connect(SELECTION)

    def no_api_failure(st):
        if st.get("error") == "api_unavailable":
            return "the plan request failed (api_unavailable): it went out on the dead connection"
        return None

    s.wait("Connected after the reconnect", connected, usual + 15, abort=no_api_failure)
    s.expect(not s.seen_since(mark, lambda st: st.get("error") == "api_unavailable"),
             "api_unavailable was shown after the reconnect")
    s.disconnect()


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, parts=[("uplink", uplink_lost), ("gateway", gateway_changed),
                                                  ("moved", uplink_moved_then_reconnect)]))
