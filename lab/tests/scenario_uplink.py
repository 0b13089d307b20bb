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

The two run at the same time, each in a lab of its own. The selection is
metered and limited to the two vless servers, so that a pass costs two light
probes and the scenario stays within the daemon's six connection attempts per
minute.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import scenario  # noqa: E402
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
    s.switch(google_fail_server=other)
    s.labctl("fault", "gateway-change", "on")

    def penalty_kept(st):
        if st.get("error") == "candidates_cooldown":
            return "%s is still cooling down after the network changed" % penalised
        return still_protected(st)

    back = s.wait("Connected on %s after the gateway changed" % penalised,
                  lambda st: connected(st) and st.get("server_id") == penalised,
                  HEALTH_CHECK_SECONDS + 30, abort=penalty_kept)
    s.expect(s.seen_since(mark, lambda st: st.get("state") == "Reconnecting"),
             "the gateway change did not start a new pass")
    s.expect_exit_of(back, penalised)
    s.disconnect()


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, parts=[("uplink", uplink_lost), ("gateway", gateway_changed)]))
