#!/usr/bin/python3
"""Always-on across a reboot and a crash, watched by the leak scenario's senders and capture.

The desktop user sets always-on and connects. Then what a reboot does: the
network goes down, orvd stops, the kill-switch table goes (a fresh boot has
none), `orvd block-at-boot` runs (as the early unit does, before the network
comes up), the network comes up, and orvd starts. The table must be in place
before the daemon starts, the daemon must reach Connected with no client
command, protected all the way, with the selection of the last connect; from
block-at-boot to Connected nothing may leave the uplink but what the table in
force accepts (root's TCP to the bootstrap address's 443, DHCP, neighbour
discovery and ARP at first; the core's connections to the candidates once the
daemon arms the pass). Then orvd is killed (SIGKILL) and started again: it
comes back to Connected by itself instead of stopping at Blocked. A disconnect
ends the session and lifts the block while always-on stays set. With
always-on off, block-at-boot loads nothing and a started daemon is
Disconnected, as without the setting.

The time from the daemon's start to Connected is reported, for the reboot and
for the crash.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import json
import os
import stat
import sys
import time

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(TESTS_DIR))
sys.path.insert(0, TESTS_DIR)
from orvlab import netlab, watch  # noqa: E402
import scenario_leaks as leaks  # noqa: E402

CONNECT_WITHIN = 90
FOLLOW_POLL = 0.02  # seconds between two status requests while timing a start


def body(run):
    leaks.with_traffic(run, session, check)


def set_always_on(run, on):
    reply = run.command("settings", settings={"always_on": on})
    run.expect(reply.get("settings") == {"always_on": on, "local_network": False} and "error" not in reply,
               "the settings reply was %s" % json.dumps(reply))


def settings_file(run):
    path = os.path.join(run.lab.var_orvane, "settings.json")
    st = os.lstat(path)
    run.expect(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0,
               "settings.json is not a root-owned 0600 file: mode %o uid %d" % (st.st_mode, st.st_uid))
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def follow_to_connected(run, start, what):
    """Polls every FOLLOW_POLL until Connected; returns (seconds since the
    monotonic reading `start`, the states seen on the way)."""
    seen = []
    shown = None
    deadline = start + CONNECT_WITHIN
    while time.monotonic() < deadline:
        state = run.status()
        if state is not None:
            seen.append(state)
            key = (state.get("state"), state.get("protected"), state.get("error"))
            if key != shown:
                run.say("  [+%5.2fs] %s protected %s%s" % (time.monotonic() - start, key[0],
                                                          "yes" if key[1] else "no", " (%s)" % key[2] if key[2] else ""))
                shown = key
            if watch.connected(state):
                return time.monotonic() - start, seen
        time.sleep(FOLLOW_POLL)
    raise netlab.LabError("%s not seen within %d s; last state %s" % (what, CONNECT_WITHIN, seen[-1] if seen else None))


def expect_protected_all_along(run, seen, first_names, what):
    names = [s.get("state") for s in seen]
    run.expect(seen and names[0] in first_names, "%s: the first state was %s, not %s" % (
        what, names[0] if names else None, " or ".join(first_names)))
    unprotected = sorted({s.get("state") for s in seen if s.get("protected") is not True})
    run.expect(not unprotected, "%s: not protected in %s" % (what, ", ".join(unprotected)))
    run.expect("Blocked" not in names, "%s: went through Blocked (%s)" % (
        what, [s.get("error") for s in seen if s.get("state") == "Blocked"]))
    last = seen[-1] if seen else {}
    run.expect(last.get("selection") == leaks.SELECTION, "%s: connected with the selection %s" % (
        what, last.get("selection")))


def reboot(run, traffic):
    """What a reboot does to the client; sets the marks of its steps."""
    lab = run.lab
    marks = run.marks
    run.say("A reboot: the network goes down, orvd stops, the table goes with the old boot.")
    leaks.labctl(lab, "fault", "uplink-down", "on")
    marks["shutdown"] = time.time()
    lab.stop_orvd()
    run.expect(watch.table_loaded(lab), "the orderly stop removed the table")
    deleted = watch.in_client_ns(lab, [netlab.NFT, "delete", "table", "inet", "orv_vpn"])
    if deleted.returncode != 0:
        raise netlab.LabError("could not delete the table: %s" % deleted.stderr.decode(errors="replace"))
    marks["table_deleted"] = time.time()

    run.say("The new boot: orvd block-at-boot, before the network comes up.")
    began = time.monotonic()
    blocked = lab.run_orvd_once("block-at-boot")
    took = time.monotonic() - began
    output = blocked.stdout.decode(errors="replace").strip()
    run.expect(blocked.returncode == 0 and output == "", "orvd block-at-boot exited %d: %s"
               % (blocked.returncode, output))
    marks["blocked_at_boot"] = time.time()
    run.expect(watch.table_loaded(lab), "block-at-boot did not load the table")
    run.say("block-at-boot took %.2f s." % took)

    leaks.labctl(lab, "fault", "uplink-down", "off")
    if traffic.ipv6:
        leaks.ipv6_route(lab)
    marks["network_up"] = time.time()
    # The boot's network is up and the daemon not yet started: everything direct is held back.
    traffic.await_results(leaks.DIRECT, "blocked", marks["network_up"], 15, "before the daemon starts, the direct path")
    run.expect(watch.table_loaded(lab), "the table went away before the daemon started")

    run.say("orvd starts, with no client command after it.")
    marks["daemon_start"] = time.time()
    started = time.monotonic()
    lab.start_orvd()
    run.say("Its socket was there %.2f s after the start." % (time.monotonic() - started))
    seconds, seen = follow_to_connected(run, started, "Connected after the reboot")
    marks["boot_connected"] = time.time()
    run.say("Connected %.2f s after the daemon's start (reboot)." % seconds)
    run.reboot_seconds = seconds
    expect_protected_all_along(run, seen, ("Reconnecting", "Preparing"), "after the reboot")
    run.expect(seen[0].get("generation") == 1, "after the reboot, generation %s: not the daemon's own connect"
               % seen[0].get("generation"))


def session(run, traffic):
    lab = run.lab
    marks = run.marks
    traffic.await_results(leaks.DIRECT, leaks.OPEN, 0, 15, "before the connect, the direct path")

    current = run.command("settings")
    run.expect(current.get("settings") == {"always_on": False, "local_network": False}, "a fresh daemon's settings: %s" % current)
    set_always_on(run, True)
    marks["connect"] = time.time()
    run.command("connect", selection=leaks.SELECTION)
    run.wait_state(watch.connected, CONNECT_WITHIN, "Connected")
    stored = settings_file(run)
    run.expect(stored.get("always_on") is True and stored.get("last_selection") == leaks.SELECTION,
               "settings.json holds %s" % stored)

    reboot(run, traffic)
    traffic.await_results(leaks.THROUGH_TUNNEL, "reached", marks["boot_connected"], 15,
                          "Connected after the reboot, through orv0")
    traffic.await_results(leaks.DIRECT, "blocked", marks["boot_connected"], 15,
                          "Connected after the reboot, the direct path")

    run.say("SIGKILL to orvd while Connected, then a start as the service manager's restart does.")
    marks["killed"] = time.time()
    watch.kill_daemon(lab)
    lab.stop_orvd()  # only the socket the killed daemon left is removed
    run.expect(watch.table_loaded(lab), "the table did not outlive the killed daemon")
    marks["restarted"] = time.time()
    started = time.monotonic()
    lab.start_orvd()
    seconds, seen = follow_to_connected(run, started, "Connected after the crash")
    marks["crash_connected"] = time.time()
    run.say("Connected %.2f s after the daemon's start (crash)." % seconds)
    run.crash_seconds = seconds
    expect_protected_all_along(run, seen, ("Reconnecting", "Preparing"), "after the crash")
    traffic.await_results(leaks.THROUGH_TUNNEL, "reached", marks["crash_connected"], 15,
                          "Connected after the crash, through orv0")

    run.say("The user disconnects: the session ends and the block lifts; always-on stays set.")
    marks["disconnect"] = time.time()
    run.disconnect()
    marks["disconnected"] = time.time()
    run.expect(not watch.table_loaded(lab), "the table is still loaded after the disconnect")
    traffic.await_results(leaks.DIRECT, leaks.OPEN, marks["disconnected"], 15, "after the disconnect, the direct path")
    after = run.command("settings")
    run.expect(after.get("settings") == {"always_on": True, "local_network": False}, "always-on after the disconnect: %s" % after)

    run.say("Always-on off: block-at-boot loads nothing and the daemon starts Disconnected.")
    set_always_on(run, False)
    lab.stop_orvd()
    blocked = lab.run_orvd_once("block-at-boot")
    run.expect(blocked.returncode == 0 and not blocked.stdout.strip(), "block-at-boot with always-on off: %d %s"
               % (blocked.returncode, blocked.stdout.decode(errors="replace")))
    run.expect(not watch.table_loaded(lab), "block-at-boot loaded the table with always-on off")
    state = watch.restart_daemon(run)
    run.expect(state.get("state") == "Disconnected" and state.get("protected") is False
               and state.get("generation") == 0,
               "with always-on off the daemon started %s protected %s generation %s" % (
                   state.get("state"), state.get("protected"), state.get("generation")))


def check(run, traffic, stopped):
    marks = run.marks
    packets = traffic.packets()
    attempts = traffic.attempts()
    states = traffic.tables()
    leaks.check_record(run, traffic, packets, attempts, states)
    if "blocked_at_boot" not in marks:
        return  # the reboot was not reached; the session's failure says why
    window = leaks.armed_window(states, marks, stopped)
    if window[0] is None:
        run.expect(False, "the ruleset's record shows no kill-switch table loaded after the connect")
        return
    # Between the table's deletion and block-at-boot's load, the old boot is over and the new one
    # has no network yet: the only moment without a table.
    loads = [t for t, table in states if table.present and t > marks["table_deleted"]]
    gap = (marks["shutdown"], loads[0] if loads else marks["blocked_at_boot"])
    run.expect(not loads or loads[0] <= marks["blocked_at_boot"] + leaks.MONITOR_LAG,
               "the record shows the table loaded only %.2f s after block-at-boot returned"
               % ((loads[0] if loads else 0) - marks["blocked_at_boot"]))
    in_gap = [p for p in packets if p.get("t") and gap[0] <= p["t"] <= gap[1] and p["kind"] != "arp"]
    run.say("Without a table (%.2f s, the network down): %d frames left." % (gap[1] - gap[0], len(in_gap)))
    run.expect(not in_gap, "frames left while the network was down: %s" % "; ".join(map(leaks.describe, in_gap[:5])))
    leaks.check_tables(run, states, window, gap)

    end = marks.get("disconnect", stopped)
    stretches = [("connected before the reboot", window[0], marks["shutdown"]),
                 ("block-at-boot to the daemon's start", marks["blocked_at_boot"], marks.get("daemon_start", end)),
                 ("the daemon's start to Connected", marks.get("daemon_start", end), marks.get("boot_connected", end)),
                 ("Connected after the reboot", marks.get("boot_connected", end), marks.get("killed", end)),
                 ("killed to Connected", marks.get("killed", end), marks.get("crash_connected", end)),
                 ("Connected after the crash", marks.get("crash_connected", end), end)]
    for name, start, stop in stretches:
        if stop <= start:
            continue
        leaked = leaks.disallowed(packets, states, start, stop, gap)
        tries = [a for a in attempts if a["name"] in leaks.DIRECT and a["start"] >= start and a["end"] < stop]
        through = [a for a in tries if a["result"] in leaks.OPEN]
        run.say("  %-38s %5.1f s: %4d frames left, %2d leaked; %3d direct tries, %d got through" % (
            name, stop - start, sum(1 for p in packets if p.get("t") and start <= p["t"] < stop), len(leaked),
            len(tries), len(through)))
        run.expect(not leaked, "%s: frames left the uplink: %s" % (name, "; ".join(map(leaks.describe, leaked[:5]))))
        run.expect(not through, "%s: direct tries got through: %s" % (
            name, ", ".join(sorted({a["name"] for a in through}))))


if __name__ == "__main__":
    sys.exit(watch.main("always-on across a reboot and a crash", body))
