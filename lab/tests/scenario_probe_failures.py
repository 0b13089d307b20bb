#!/usr/bin/python3
"""Probe origins and the Google check fail while connected.

Origins down: the first two health checks that reach no origin make the
session suspect and then rebuild the tunnel on another server (the tunnel
was taken to be broken). When the origins are lost again on the new tunnel
before any verified health check, the daemon concludes that the origins
themselves are down: health ProbeInfrastructureUnavailable with
probe_infrastructure_unavailable, and the tunnel stays up on the same server.
The origins come back while the daemon rebuilds the tunnel, so that the new
tunnel can be verified; the switch is then turned on again at once.

Google failing through one server: the first failed check shows Reconnecting
with google_unreachable while the tunnel stays; the second moves the session
to another server, where the check passes.

The two run at the same time, each in a lab of its own. The selection is
metered: a pass costs three light probes and no throughput downloads, which
keeps the connection attempts within the daemon's budget.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import scenario  # noqa: E402
from orvlab.scenario import HEALTH_CHECK_SECONDS, connected, still_protected  # noqa: E402


def stays_on(server):
    def check(state):
        if state.get("server_id") != server or state.get("state") != "Connected":
            return "left %s (%s)" % (server, state.get("state"))
        return still_protected(state)
    return check


def origins_down(s):
    s.connect(scenario.selection(metered=True))
    first = s.wait("first connection", connected, 60)
    s.switch(dead_origins=True)
    s.wait("Suspect after the first check without origins",
           lambda st: st.get("health") == "Suspect" and not st.get("verified"),
           HEALTH_CHECK_SECONDS, abort=stays_on(first["server_id"]))
    s.wait("a new pass after the second check without origins",
           lambda st: st.get("state") in ("Reconnecting", "Connecting", "Verifying"),
           HEALTH_CHECK_SECONDS, abort=still_protected)
    s.switch(dead_origins=False)
    second = s.wait("Connected on another server", connected, 60, abort=still_protected)
    s.expect(second["server_id"] != first["server_id"],
             "the tunnel was rebuilt on the server whose checks failed (%s)" % first["server_id"])
    s.switch(dead_origins=True)

    mark = s.mark()
    down = s.wait("ProbeInfrastructureUnavailable on the new tunnel",
                  lambda st: st.get("health") == "ProbeInfrastructureUnavailable",
                  2 * HEALTH_CHECK_SECONDS, abort=stays_on(second["server_id"]))
    s.expect(s.seen_since(mark, lambda st: st.get("health") == "Suspect"),
             "no Suspect check came before ProbeInfrastructureUnavailable")
    s.expect(down.get("error") == "probe_infrastructure_unavailable",
             "error %r instead of probe_infrastructure_unavailable" % down.get("error"))
    s.expect(not down.get("verified"), "verified while no origin answers")
    s.expect(s.tunnel_up(), "the tunnel was taken down")
    s.switch(dead_origins=False)
    s.disconnect()


def google_fails(s):
    s.connect(scenario.selection(metered=True))
    first = s.wait("connection", connected, 60)
    failing = first["server_id"]
    s.switch(google_fail_server=failing)
    warned = s.wait("google_unreachable with the tunnel kept",
                    lambda st: st.get("error") == "google_unreachable",
                    HEALTH_CHECK_SECONDS, abort=still_protected)
    s.expect(warned.get("state") == "Reconnecting" and warned.get("server_id") == failing
             and not warned.get("google_verified"),
             "after one failed Google check: %s" % scenario.demo.describe(warned))
    s.wait("a new pass", lambda st: st.get("state") in ("Connecting", "Verifying") or st.get("server_id") != failing,
           HEALTH_CHECK_SECONDS, abort=still_protected)
    # The tunnel is given up only at the second failed check through it.
    failed = len([r for r in s.service_records("google") if r["server"] == failing and not r["passed"]])
    s.expect(failed >= 2, "the tunnel through %s was given up after %d failed Google check(s)" % (failing, failed))
    moved = s.wait("Connected on another server", lambda st: connected(st) and st.get("server_id") != failing,
                   30, abort=still_protected)
    s.expect(moved.get("google_verified"), "the Google check did not pass on %s" % moved["server_id"])
    s.expect_exit_of(moved, moved["server_id"])
    s.switch(google_fail_server="")
    s.disconnect()


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, parts=[("origins", origins_down), ("google", google_fails)]))
