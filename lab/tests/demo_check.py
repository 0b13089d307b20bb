#!/usr/bin/python3
"""Runs the lab demo once and checks what it promises: a Connected, verified
and protected session with the connected server's exit address, the direct
path blocked, the tunnel path working, and nothing of the lab left afterwards.

Exit status 77 (skipped) when this machine cannot run the lab at all.
"""

import argparse
import os
import re
import subprocess
import sys

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import topology  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the lab needs root")
        return 77
    run = subprocess.run(["/usr/bin/python3", os.path.join(LAB_DIR, "demo.py"), "--build-dir", args.build_dir,
                          "--once"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=380)
    out = run.stdout.decode(errors="replace")
    print(out)
    if run.returncode == 2:
        print("skipped: this machine cannot run the lab")
        return 77

    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    expect(run.returncode == 0, "the demo exited with %d" % run.returncode)
    connected = re.search(r"Connected and verified: server (\S+) \((\w+)\), protocol (\S+), camouflage (\S+), "
                          r"exit address (\S+), Google check (\w+), protected by the kill switch: (\w+)\.", out)
    expect(connected is not None, "no Connected and verified line")
    if connected:
        server = topology.server_by_id(connected.group(1))
        expect(server is not None, "connected to an unknown server %s" % connected.group(1))
        expect(server is None or connected.group(5) == server[3],
               "exit address %s is not the server's exit" % connected.group(5))
        expect(connected.group(6) == "passed", "Google check not passed")
        expect(connected.group(7) == "yes", "not protected")
    expect(re.search(r"^\s+blocked by the kill switch", out, re.M) is not None, "the direct path was not blocked")
    expect("reached the internet namespace; the origin saw the exit address" in out, "the tunnel path failed")
    expect("table inet orv_vpn {" in out, "the kill-switch table was not shown")
    expect("state=Connected protected=true verified=true" in out, "orvctl status did not report Connected")
    expect("After disconnect: state Disconnected, protected no." in out, "disconnect did not finish")
    expect("Teardown complete" in out, "teardown reported problems")

    prefix = re.search(r"Lab prefix: (orvl[0-9a-f]{6})", out)
    expect(prefix is not None, "no lab prefix printed")
    if prefix:
        namespaces = subprocess.run(["/usr/sbin/ip", "netns", "list"], stdout=subprocess.PIPE).stdout.decode()
        expect(prefix.group(1) not in namespaces, "lab namespaces are left")
        expect(not os.path.exists("/tmp/orvane-lab-" + prefix.group(1)), "the lab directory is left")
        leftovers = subprocess.run(["pgrep", "-f", "orvane-lab-" + prefix.group(1)], stdout=subprocess.PIPE)
        expect(leftovers.stdout.strip() == b"", "lab processes are left: %s" % leftovers.stdout.decode().split())

    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("The demo showed everything it promises.")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
