#!/usr/bin/python3
"""Every protocol and transport the lab's real servers serve, end to end
through the real core.

For each profile the lab offers, the daemon connects with a selection that
names exactly that profile (its server and protocol), in compatibility mode,
and for each profile automatic mode accepts, in automatic mode too. Each
connection must reach Connected with the Google check passed and the
server's exit address seen by the probe origins; an ordinary program's HTTPS
request routed the normal way must leave through orv0 and arrive from that
exit address, while the same request bound to the uplink is blocked; the
disconnect must leave no core, configuration file or TUN interface behind.

Each connection starts on a fresh daemon, so that no attempt budget or
penalty of an earlier one decides a later one.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import os
import sys

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import plans, topology, watch  # noqa: E402

AUTOMATIC = {(p, c) for p, c in plans.AUTO_PAIRS}


def cases():
    """(label, selection, endpoint id) for every profile of the real servers."""
    import datetime

    profiles = plans.build_profiles(plans.make_credentials(), datetime.datetime.now(datetime.timezone.utc))
    out = []
    for p in profiles:
        selection = dict(watch.AUTO_SELECTION, mode="compatibility", server=p["server_id"], protocol=p["protocol"])
        out.append(("%s compatibility" % p["endpoint_id"], selection, p))
        if (p["protocol"], p["camouflage_type"]) in AUTOMATIC:
            out.append(("%s auto" % p["endpoint_id"], dict(selection, mode="auto"), p))
    return out


def one(run, label, selection, profile):
    run.say("%s: connect with %s" % (label, selection))
    run.command("connect", selection=selection)
    state = run.wait_state(watch.connected, 90, "Connected through %s" % label)
    server = topology.server_by_id(profile["server_id"])
    run.expect(state.get("server_id") == profile["server_id"] and state.get("protocol") == profile["protocol"],
               "%s: connected to %s/%s" % (label, state.get("server_id"), state.get("protocol")))
    run.expect(state.get("google_verified"), "%s: the Google check did not pass" % label)
    run.expect(state.get("protected"), "%s: not protected" % label)
    run.expect(state.get("exit_ip") == server[3], "%s: exit address %s, not %s" % (label, state.get("exit_ip"),
                                                                                    server[3]))
    routed = watch.https_check(run.lab, direct=False, timeout=6.0)
    run.expect(routed.get("ok") and routed.get("ip") == server[3],
               "%s: a routed request did not arrive from the exit address: %s" % (label, routed))
    direct = watch.https_check(run.lab, direct=True)
    run.expect(not direct.get("ok"), "%s: a request bound to the uplink got through: %s" % (label, direct))
    run.disconnect()
    for problem in watch.leftovers(run.lab):
        run.expect(False, "%s: left after disconnect: %s" % (label, problem))


def body(run):
    for n, (label, selection, profile) in enumerate(cases()):
        if n:
            run.fresh_daemon()
        one(run, label, selection, profile)


if __name__ == "__main__":
    sys.exit(watch.main("protocols through the real core", body))
