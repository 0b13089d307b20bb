#!/usr/bin/python3
"""Brings a lab up and checks that each service fault switch reaches the
daemon as the state and error a user would see, then tears the lab down.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import argparse
import os
import sys
import time

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
import demo  # noqa: E402
from orvlab import faults, netlab  # noqa: E402

# (switch, value, the state and error orvd must report). The rate limit comes
# last: the daemon then holds back every request for Retry-After seconds.
CASES = [
    ("bad_signature", True, "Blocked", "signature_rejected"),
    ("expired_plan", True, "Blocked", "signature_rejected"),
    ("wrong_digest", True, "Blocked", "profile_rejected"),
    ("server_error", True, "Blocked", "api_unavailable"),
    ("dead_origins", True, "Blocked", "candidates_unverified"),
    ("rate_limit", 120, "Blocked", "api_rate_limited"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the lab needs root")
        return 77
    try:
        netlab.preflight()
    except netlab.LabError as e:
        print("skipped: %s" % e)
        return 77
    lab = netlab.Lab(args.build_dir, demo.lab_constants(args.build_dir), say=print)
    control = None
    failures = []
    try:
        lab.up()
        control = demo.Control(lab)
        for switch, value, state, error in CASES:
            faults.store(lab.faults_path, dict(faults.DEFAULTS, **{switch: value}))
            reply = control.send({"command": "connect", "selection": demo.AUTO_SELECTION})
            seen, _ = demo.watch(control, time.monotonic(),
                                 lambda s: s.get("state") == state and s.get("error") == error, 60)
            print("%s: %s" % (switch, "orvd reported %s / %s" % (state, error) if seen else "NOT SEEN"))
            if not (reply or {}).get("ok") or seen is None:
                failures.append(switch)
            # Disconnect removes whatever the pass left (the dead-origins pass arms the kill switch).
            reply = control.send({"command": "disconnect"})
            final = control.status() or {}
            if not (reply or {}).get("ok") or final.get("state") != "Disconnected" or final.get("protected"):
                failures.append(switch + " (disconnect)")
    except netlab.LabError as e:
        failures.append(str(e))
    finally:
        if control is not None:
            control.close()
        problems = lab.down()
        failures += ["teardown: " + p for p in problems]
    for f in failures:
        print("FAILED: %s" % f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
