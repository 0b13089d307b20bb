#!/usr/bin/python3
"""The daemon killed with SIGKILL while protected.

The kill-switch table outlives the daemon and keeps the direct path blocked;
a restarted daemon reports Blocked / network_recovery_required; `orvctl
disconnect` ends in Disconnected and the direct path works again. Then, in a
second protected session killed the same way, `orvd recover-network` alone
removes the table, and the daemon started afterwards is Disconnected.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import os
import sys

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import watch  # noqa: E402

RECOVERY_WARNING = "Explicit recovery ends VPN protection and restores direct network access."
RECOVERY_REMOVED = "orvd: the VPN block was removed; traffic now goes directly."
# The lab answers in milliseconds: a request unanswered this long is blocked.
BLOCKED_WAIT = 1.5


def killed_while_protected(run):
    run.connect()
    run.say("SIGKILL to orvd while Connected.")
    watch.kill_daemon(run.lab)
    run.expect(watch.table_loaded(run.lab), "the kill-switch table did not outlive the daemon")
    direct = watch.https_check(run.lab, direct=True, timeout=BLOCKED_WAIT)
    run.expect(not direct["ok"], "direct traffic flowed with the daemon dead: %s" % direct)
    routed = watch.https_check(run.lab, direct=False, timeout=BLOCKED_WAIT)
    run.expect(not routed["ok"], "routed traffic left without a tunnel with the daemon dead: %s" % routed)


def disconnect_after_restart(run):
    killed_while_protected(run)
    run.say("Restarting orvd.")
    state = watch.restart_daemon(run)
    run.expect(state.get("state") == "Blocked" and state.get("error") == "network_recovery_required"
               and state.get("protected") is True,
               "the restarted daemon reported %s/%s protected %s, not Blocked/network_recovery_required "
               "protected" % (state.get("state"), state.get("error"), state.get("protected")))
    blocked = watch.https_check(run.lab, direct=True, timeout=BLOCKED_WAIT)
    run.expect(not blocked["ok"], "direct traffic flowed after the restart: %s" % blocked)

    run.say("orvctl disconnect, as the desktop user.")
    result = run.lab.in_client(["/usr/lib/orvane/orvctl", "disconnect"], as_user=True)
    run.expect(result.returncode == 0, "orvctl disconnect exited %d: %s"
               % (result.returncode, result.stdout.decode(errors="replace").strip()))
    state = run.wait_state(lambda s: s.get("state") == "Disconnected", 15, "Disconnected")
    run.expect(state.get("protected") is False, "still protected after disconnect")
    run.expect(not watch.table_loaded(run.lab), "the table is still loaded after disconnect")
    direct = watch.https_check(run.lab, direct=True)
    run.expect(direct["ok"], "direct traffic did not come back after disconnect: %s" % direct)


def recover_network(run):
    killed_while_protected(run)
    run.say("orvd recover-network with the daemon dead.")
    result = watch.in_client_ns(run.lab, [os.path.join(run.lab.build_dir, "orvd"), "recover-network"])
    err = result.stderr.decode(errors="replace").strip()
    run.expect(result.returncode == 0, "orvd recover-network exited %d: %s" % (result.returncode, err))
    run.expect(err.splitlines() == [RECOVERY_WARNING, RECOVERY_REMOVED],
               "recover-network's warning and result were %r" % err)
    run.expect(not watch.table_loaded(run.lab), "recover-network left the table loaded")
    direct = watch.https_check(run.lab, direct=True)
    run.expect(direct["ok"], "direct traffic did not come back after recover-network: %s" % direct)
    state = watch.restart_daemon(run)
    run.expect(state.get("state") == "Disconnected" and state.get("protected") is False,
               "the daemon started after recovery reported %s protected %s" % (
                   state.get("state"), state.get("protected")))


def body(run):
    disconnect_after_restart(run)
    recover_network(run)


if __name__ == "__main__":
    sys.exit(watch.main("daemon killed while protected", body))
