#!/usr/bin/python3
"""The tunnel core crashes while connected.

Each crash must show as health Suspect, start a new pass and end Connected on
another server, with the kill switch in force throughout. A crashed candidate
is held back: after the first crash the session moves to a second server,
after the second crash to the third (never back to a crashed one), and after
the third crash every candidate is cooling down, which the state record shows
as Reconnecting / candidates_cooldown.

The selection is metered, so that one pass costs three light probes and no
throughput downloads and the three connections fit the daemon's six
connection attempts per minute: every crash is then met within one health
interval, and all three penalties (60 s each) are still running at the end.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import scenario, topology  # noqa: E402
from orvlab.scenario import HEALTH_CHECK_SECONDS, connected, still_protected  # noqa: E402

SERVERS = {s[0] for s in topology.SERVERS}


def body(s):
    s.connect(scenario.selection(metered=True))
    first = s.wait("first connection", connected, 60)
    crashed = [first["server_id"]]
    s.expect_exit_of(first, first["server_id"])

    for round_ in (1, 2):
        mark = s.mark()
        s.crash_core()
        after = s.wait("Connected again after crash %d" % round_,
                       lambda st: connected(st) and st.get("server_id") not in crashed,
                       HEALTH_CHECK_SECONDS + 30,
                       abort=lambda st: still_protected(st) or (
                           "back on crashed server %s" % st["server_id"]
                           if connected(st) and st.get("server_id") in crashed[:-1] else None))
        s.expect(s.seen_since(mark, lambda st: st.get("health") == "Suspect" and not st.get("verified")),
                 "crash %d: health Suspect was never reported" % round_)
        s.expect(s.seen_since(mark, lambda st: st.get("state") != "Connected"),
                 "crash %d: no new pass was shown" % round_)
        s.expect_exit_of(after, after["server_id"])
        crashed.append(after["server_id"])

    s.expect(set(crashed) == SERVERS, "the three connections used %s, not every server once" % crashed)
    # The third crash leaves no candidate that is not cooling down.
    mark = s.mark()
    s.crash_core()

    def reconnected(st):
        # Connected again after the crash was noticed (the record left Connected).
        if connected(st) and s.seen_since(mark, lambda seen: seen.get("state") != "Connected"):
            return "connected to crashed server %s again" % st["server_id"]
        return still_protected(st)

    s.wait("every crashed candidate cooling down",
           lambda st: st.get("state") == "Reconnecting" and st.get("error") == "candidates_cooldown",
           HEALTH_CHECK_SECONDS + 15, abort=reconnected)
    s.expect(not s.tunnel_up(), "orv0 still exists after the last crash")
    s.expect(s.kill_switch_loaded(), "the kill-switch table is gone while no tunnel is up")
    s.disconnect()


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, body))
