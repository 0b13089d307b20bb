#!/usr/bin/python3
"""The kill switch flushed away while Connected comes back at once.

While Connected, the whole ruleset of the client namespace is flushed
("nft flush ruleset", what a restart of the system's own firewall service
does). The daemon must load the kill-switch table again within about a
second, and from then on nothing may leave the uplink but what the table
allows, while the leak scenario's generator keeps trying every direct and
routed path as an ordinary uid and a capture in the internet namespace
records every frame that leaves the client's uplink. The session stays
protected and comes through to a later verified health check.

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
from orvlab import netlab, watch  # noqa: E402
import scenario_leaks as leaks  # noqa: E402

# Back within this of the flush; the daemon's goal is one second, the rest is
# room for a loaded machine and the polling of this script.
REARM_LIMIT = 5
# One monitoring interval of the daemon (10 s, up to 20 % longer) and its health check.
WATCH_SECONDS = 16


def body(run):
    traffic = leaks.start_traffic(run)
    run.marks = {}
    try:
        session(run, traffic)
    finally:
        stopped = time.time()
        traffic.stop()
        check(run, traffic, stopped)


def session(run, traffic):
    lab = run.lab
    marks = run.marks
    traffic.await_results(leaks.DIRECT, "reached", 0, 15, "before the connect, the direct path")
    run.command("connect", selection=leaks.SELECTION)
    state = run.wait_state(watch.connected, 90, "Connected")
    traffic.await_results(leaks.THROUGH_TUNNEL, "reached", time.time(), 15, "Connected, through orv0")
    handle = watch.table_handle(lab)
    run.expect(handle is not None, "no kill-switch table while Connected")

    run.say("The whole ruleset of the client namespace is flushed.")
    marks["flush"] = time.time()
    flushed = watch.in_client_ns(lab, [netlab.NFT, "flush", "ruleset"])
    if flushed.returncode != 0:
        raise netlab.LabError("nft flush ruleset failed: %s" % flushed.stderr.decode(errors="replace"))
    deadline = time.monotonic() + REARM_LIMIT
    while not watch.table_loaded(lab):
        if time.monotonic() > deadline:
            raise netlab.LabError("the kill-switch table was not back within %d s of the flush" % REARM_LIMIT)
        time.sleep(0.02)
    marks["rearmed"] = time.time()
    run.say("The table was back %.2f s after the flush." % (marks["rearmed"] - marks["flush"]))
    run.expect(watch.table_handle(lab) not in (None, handle), "the table after the flush is not a fresh load")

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
    traffic.await_results(leaks.DIRECT, "reached", time.time(), 15, "after the disconnect, the direct path")


def check(run, traffic, stopped):
    marks = run.marks
    packets = traffic.packets()
    attempts = traffic.attempts()
    run.say("Captured %d frames on the uplink, %d tries of the generator." % (len(packets), len(attempts)))
    if "flush" not in marks:
        return
    if "rearmed" in marks:
        gap = [p for p in packets if p.get("t") and marks["flush"] <= p["t"] < marks["rearmed"]
               and not leaks.allowed(p)]
        run.say("Between the flush and the reload (%.2f s) %d frames left that the table would have dropped."
                % (marks["rearmed"] - marks["flush"], len(gap)))
    # Without a reload, everything after the flush counts.
    start = marks.get("rearmed", marks["flush"])
    end = marks.get("disconnect", stopped)
    since = "after the reload" if "rearmed" in marks else "after the flush (no reload)"
    leaked = [p for p in packets if p.get("t") and start <= p["t"] < end and not leaks.allowed(p)]
    tries = [a for a in attempts if a["name"] in leaks.DIRECT and a["start"] >= start and a["end"] < end]
    through = [a for a in tries if a["result"] == "reached"]
    run.say("%s, %.1f s: %d frames left, %d leaked; %d direct tries, %d got through."
            % (since.capitalize(), end - start, sum(1 for p in packets if p.get("t") and start <= p["t"] < end), len(leaked),
               len(tries), len(through)))
    run.expect(not leaked, "%s, frames left the uplink: %s" % (since, "; ".join(map(leaks.describe, leaked[:5]))))
    run.expect(not through, "%s, direct tries got through: %s"
               % (since, ", ".join(sorted({a["name"] for a in through}))))
    run.expect(tries, "no direct try was made %s" % since)
    errors = sorted({"%s: %s" % (a["name"], a["result"]) for a in attempts if a["result"].startswith("error")})
    run.expect(not errors, "the generator failed: %s" % "; ".join(errors[:5]))


if __name__ == "__main__":
    sys.exit(watch.main("the kill switch flushed away while Connected", body))
