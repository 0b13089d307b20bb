#!/usr/bin/python3
"""The tunnel core crashes while connected.

A core that dies while its server passed its last check is first taken for a
failure of the local core: the daemon starts the same profile again at once,
so the session is Connected again within 10 s of the crash, on the same
server, also when that server is pinned and is the only candidate. Once per
tunnel: a core that dies again within a minute of that restart is the
server's failure, shown as health Suspect and a new pass, and the server is
held back.

Pinned: the crash is met by a restart on the pinned server; the second crash
leaves its only candidate cooling down, which the state record shows as
Reconnecting / candidates_cooldown, with orv0 gone and the kill switch in
force.

Automatic: the first crash restarts the same server; the second moves the
session to another server and never back to the crashed one.

The two run at the same time, each in a lab of its own. The selections are
metered, so that a pass costs one light probe per server and no throughput
downloads, and every connection fits the daemon's six connection attempts
per minute.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import scenario  # noqa: E402
from orvlab.scenario import HEALTH_CHECK_SECONDS, connected, still_protected  # noqa: E402

# The goal for a crashed core of a healthy tunnel: Connected again within this.
RESTART_SECONDS = 10


def restarted_at_once(s, before):
    """Crashes the tunnel core and waits for the same server to be Connected
    again on a new tunnel within RESTART_SECONDS."""
    mark = s.mark()
    crashed = time.monotonic()
    s.crash_core()
    server = before["server_id"]

    def new_tunnel(st):
        return connected(st) and (st.get("since") != before.get("since")
                                  or s.seen_since(mark, lambda seen: seen.get("state") != "Connected"))

    after = s.wait("Connected again within %d s of the crash" % RESTART_SECONDS, new_tunnel, RESTART_SECONDS,
                   abort=still_protected)
    scenario.say("%sConnected again %.1f s after the crash" % (s.label, time.monotonic() - crashed))
    s.expect(after.get("server_id") == server,
             "the crash of a healthy tunnel moved the session from %s to %s" % (server, after.get("server_id")))
    s.expect(not s.seen_since(mark, lambda st: st.get("error") == "candidates_cooldown"),
             "the crashed server was held back although it had passed its last check")
    s.expect_exit_of(after, after["server_id"])
    return after


def pinned(s):
    server = "de-fra-01"
    s.connect(scenario.selection(server=server, metered=True))
    first = s.wait("first connection", connected, 60)
    s.expect_exit_of(first, server)
    restarted_at_once(s, first)

    # Within a minute of the restart the core dies again: now the server is
    # penalised, and it is the only candidate.
    mark = s.mark()
    s.crash_core()

    def reconnected(st):
        if connected(st) and s.seen_since(mark, lambda seen: seen.get("state") != "Connected"):
            return "connected to %s again although it crashed twice within a minute" % st["server_id"]
        return still_protected(st)

    s.wait("the pinned server cooling down after its second crash",
           lambda st: st.get("state") == "Reconnecting" and st.get("error") == "candidates_cooldown",
           HEALTH_CHECK_SECONDS + 15, abort=reconnected)
    s.expect(s.seen_since(mark, lambda st: st.get("health") == "Suspect" and not st.get("verified")),
             "the second crash: health Suspect was never reported")
    s.expect(not s.tunnel_up(), "orv0 still exists after the second crash")
    s.expect(s.kill_switch_loaded(), "the kill-switch table is gone while no tunnel is up")
    s.disconnect()


def automatic(s):
    s.connect(scenario.selection(metered=True))
    first = s.wait("first connection", connected, 60)
    s.expect_exit_of(first, first["server_id"])
    crashed = first["server_id"]
    restarted_at_once(s, first)

    mark = s.mark()
    s.crash_core()
    after = s.wait("Connected on another server after the second crash",
                   lambda st: connected(st) and st.get("server_id") != crashed,
                   HEALTH_CHECK_SECONDS + 30,
                   abort=lambda st: still_protected(st) or (
                       "back on %s, which crashed twice within a minute" % crashed
                       if connected(st) and s.seen_since(mark, lambda seen: seen.get("state") != "Connected")
                       and st.get("server_id") == crashed else None))
    s.expect(s.seen_since(mark, lambda st: st.get("health") == "Suspect" and not st.get("verified")),
             "the second crash: health Suspect was never reported")
    s.expect_exit_of(after, after["server_id"])
    s.disconnect()


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, parts=[("pinned", pinned), ("auto", automatic)]))
