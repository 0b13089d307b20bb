#!/usr/bin/python3
"""The kill switch flushed away while Connected comes back at once.

While Connected, the whole ruleset of the client namespace is flushed
("nft flush ruleset", what a restart of the system's own firewall service
does). The daemon must load the kill-switch table again within about a
second, and from then on nothing may leave the uplink but what the table
allows, while the leak scenario's senders keep trying every direct and
routed path, a capture in the internet namespace records every frame that
leaves the client's uplink and `nft monitor` records every change of the
ruleset, which must leave the table in place after the reload. The session
stays protected and comes through to a later verified health check.

The moment between the flush and the reload is reported (how long, how many
frames left), not judged: it is the time the daemon needs to notice.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import os
import sys
import time

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(TESTS_DIR))
sys.path.insert(0, TESTS_DIR)
from orvlab import watch  # noqa: E402
import scenario_leaks as leaks  # noqa: E402

# One monitoring interval of the daemon (10 s, up to 20 % longer) and its health check.
WATCH_SECONDS = 16


def body(run):
    leaks.with_traffic(run, session, check)


def session(run, traffic):
    lab = run.lab
    marks = run.marks
    traffic.await_results(leaks.DIRECT, leaks.OPEN, 0, 15, "before the connect, the direct path")
    marks["connect"] = time.time()
    run.command("connect", selection=leaks.SELECTION)
    state = run.wait_state(watch.connected, 90, "Connected")
    traffic.await_results(leaks.THROUGH_TUNNEL, "reached", time.time(), 15, "Connected, through orv0")
    run.expect(watch.table_loaded(lab), "no kill-switch table while Connected")
    leaks.flush_ruleset(run, marks)

    # The session carries on under the reloaded table: every direct try is
    # made again and blocked, routed traffic still goes through orv0, and a
    # later health check still verifies the tunnel.
    traffic.await_results(leaks.DIRECT, "blocked", marks["rearmed"], 15, "after the reload, the direct path")
    traffic.await_results(leaks.THROUGH_TUNNEL, "reached", marks["rearmed"], 15, "after the reload, through orv0")
    # Through a whole monitoring interval and its health check, the record
    # stays on the same verified, protected tunnel.
    watched_until = marks["rearmed"] + WATCH_SECONDS
    while time.time() < watched_until:
        current = run.status() or {}
        if not (watch.connected(current) and current.get("protected") is True
                and current.get("since") == state.get("since")):
            run.expect(False, "the session did not stay Connected on its tunnel after the reload: %s" % current)
            break
        time.sleep(watch.STATE_POLL)
    run.expect(watch.table_loaded(lab), "the kill-switch table went away again")

    marks["disconnect"] = time.time()
    run.disconnect()
    traffic.await_results(leaks.DIRECT, leaks.OPEN, time.time(), 15, "after the disconnect, the direct path")


def check(run, traffic, stopped):
    marks = run.marks
    packets = traffic.packets()
    attempts = traffic.attempts()
    states = traffic.tables()
    leaks.check_record(run, traffic, packets, attempts, states)
    if "flush" not in marks:
        return
    gap = leaks.flush_gap(states, marks)
    if "rearmed" in marks:
        frames = leaks.disallowed(packets, states, gap[0], gap[1] + 1e-9)
        run.say("Between the flush and the reload (%.3f s by the ruleset's record) %d frames left that the table "
                "would have dropped." % (gap[1] - gap[0], len(frames)))
    # Without a reload, everything after the flush counts.
    start = gap[1] if "rearmed" in marks else marks["flush"]
    end = marks.get("disconnect", stopped)
    since = "after the reload" if "rearmed" in marks else "after the flush (no reload)"
    leaked = leaks.disallowed(packets, states, start, end, gap if "rearmed" in marks else None)
    tries = [a for a in attempts if a["name"] in leaks.DIRECT and a["start"] >= start and a["end"] < end]
    through = [a for a in tries if a["result"] in leaks.OPEN]
    run.say("%s, %.1f s: %d frames left, %d leaked; %d direct tries, %d got through."
            % (since.capitalize(), end - start, sum(1 for p in packets if p.get("t") and start <= p["t"] < end),
               len(leaked), len(tries), len(through)))
    run.expect(not leaked, "%s, frames left the uplink: %s" % (since, "; ".join(map(leaks.describe, leaked[:5]))))
    run.expect(not through, "%s, direct tries got through: %s"
               % (since, ", ".join(sorted({a["name"] for a in through}))))
    run.expect(tries, "no direct try was made %s" % since)
    window = leaks.armed_window(states, marks, stopped)
    if window[0] is None:
        run.expect(False, "the ruleset's record shows no kill-switch table loaded after the connect")
    else:
        leaks.check_tables(run, states, window, gap)


if __name__ == "__main__":
    sys.exit(watch.main("the kill switch flushed away while Connected", body))
