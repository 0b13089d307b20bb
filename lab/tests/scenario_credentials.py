#!/usr/bin/python3
"""The credentials of the connected profile expire.

The lab issues de-fra-01's profile with credentials that expire 20 s after
the plan (a real service gives days; the short lifetime is the lab's
short-credentials switch) and answers probes through nl-ams-01 a second late,
so that the daemon prefers de-fra-01. At the first health check after the
expiry, and not before it, the session leaves de-fra-01 for a new pass and is
Connected on nl-ams-01.

The penalty is permanent: the scenario then makes nl-ams-01 fail its Google
check and moves the default gateway. The network change forgets timed
penalties; the new pass finds nl-ams-01 unhealthy, and the daemon fetches a new
plan, in which de-fra-01 comes back with fresh credentials. It must stay
excluded, so no candidate is left (Reconnecting / candidates_cooldown); a
timed penalty would have let the session back onto de-fra-01.

The selection is metered and limited to the two vless servers, so that each
pass costs at most two light probes.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import faults, scenario  # noqa: E402
from orvlab.scenario import HEALTH_CHECK_SECONDS, connected, still_protected  # noqa: E402

EXPIRING = "de-fra-01"
OTHER = "nl-ams-01"
PLAN_PATH = "/api/app/v1/connection-plans"


def body(s):
    s.switch(short_credentials=EXPIRING, slow_origins=OTHER)
    s.connect(scenario.selection(protocol="vless", metered=True))
    first = s.wait("connection", connected, 60)
    if first["server_id"] != EXPIRING:
        raise scenario.Failed("connected to %s, not to the preferred %s" % (first["server_id"], EXPIRING))
    s.switch(short_credentials="")  # later plans carry the usual credentials
    plans = [r["t"] for r in s.api_requests() if r["path"] == PLAN_PATH]
    expiry = plans[-1] + faults.SHORT_CREDENTIALS_SECONDS  # the plan was signed after its request arrived

    def too_early(st):
        if st.get("server_id") != EXPIRING or st.get("state") != "Connected":
            if time.monotonic() < expiry:
                return "left %s %.1f s before its credentials expired" % (EXPIRING, expiry - time.monotonic())
        return still_protected(st)

    s.wait("a new pass once the credentials expired",
           lambda st: st.get("server_id") != EXPIRING or st.get("state") != "Connected",
           faults.SHORT_CREDENTIALS_SECONDS + HEALTH_CHECK_SECONDS, abort=too_early)
    moved = s.wait("Connected on %s" % OTHER, lambda st: connected(st) and st.get("server_id") == OTHER,
                   30, abort=lambda st: still_protected(st) or (
                       "back on %s" % EXPIRING if connected(st) and st.get("server_id") == EXPIRING else None))
    s.expect_exit_of(moved, OTHER)

    plans_before = len([r for r in s.api_requests() if r["path"] == PLAN_PATH])
    s.switch(google_fail_server=OTHER)
    s.labctl("fault", "gateway-change", "on")
    s.wait("every candidate excluded after the network change",
           lambda st: st.get("state") == "Reconnecting" and st.get("error") == "candidates_cooldown",
           HEALTH_CHECK_SECONDS + 30,
           abort=lambda st: still_protected(st) or (
               "%s was used again after a new plan" % EXPIRING
               if connected(st) and st.get("server_id") == EXPIRING else None))
    s.expect(len([r for r in s.api_requests() if r["path"] == PLAN_PATH]) > plans_before,
             "no new plan was fetched, so %s never came back with fresh credentials" % EXPIRING)
    s.disconnect()


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, body))
