"""A timed record of every ruleset change in one network namespace, and what
the kill-switch table allowed at each moment of it.

Usage: rulewatch.py --out FILE --nft NFT

Run in the client namespace, it runs `nft monitor` and writes each line it
prints as {"t": seconds since the epoch when read, "line": text}, until
SIGTERM or SIGINT. nft prints one line per added or deleted object and
"# new generation N ..." after each committed transaction; the stamp is when
this program read the line, a few milliseconds after the commit.

As a module: `timeline(records)` replays such a record into the states of
the table after each transaction.
"""

import argparse
import ipaddress
import json
import os
import re
import signal
import subprocess
import sys
import time

TABLE = "inet orv_vpn"

# The rule shapes the daemon writes; a rule of any other shape is reported,
# so a wider accept never passes unnoticed as "not understood".
ACCEPT_TO = re.compile(r"meta skuid (\d+) (ip|ip6) daddr (\S+) (tcp|udp) dport (\d+) accept$")
INTERFACE = re.compile(r'oifname "([^"]+)" accept$')
DHCP = "udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept"
NEIGHBOUR = ("ip6 daddr ff02::/16 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } "
             "ip6 hoplimit 255 accept")
HANDLE = re.compile(r"^handle \d+ ")


def bare_address(text):
    """One address, not a prefix, range or set."""
    try:
        ipaddress.ip_address(text)
    except ValueError:
        return False
    return True


class Table:
    """The kill-switch table after one transaction: present or not, what its
    output chain accepts, and what could not be understood."""

    def __init__(self, present=False):
        self.present = present
        self.accepts = set()  # (uid, "tcp"/"udp", address, port)
        self.interfaces = set()
        self.dhcp = False
        self.neighbour = False
        self.output_drops = False  # the output chain's policy is drop
        self.problems = []

    def copy(self):
        other = Table(self.present)
        other.accepts, other.interfaces = set(self.accepts), set(self.interfaces)
        other.dhcp, other.neighbour, other.output_drops = self.dhcp, self.neighbour, self.output_drops
        other.problems = list(self.problems)
        return other

    def add(self, line):
        """One "add ..." or "delete ..." line about this table."""
        words = line.split(" ", 4)
        action, what = words[0], words[1]
        if what == "table":
            if action == "add":
                self.__init__(True)
            else:
                self.__init__(False)
            return
        if action == "delete":
            # The daemon replaces the whole table in one transaction; a part
            # deleted without its table is a change the daemon never makes.
            self.problems.append("deleted on its own: %s" % line)
            return
        rest = words[4] if len(words) > 4 else ""
        if what == "chain":
            if rest.startswith("output "):
                self.output_drops = "hook output" in rest and "policy drop;" in rest
            return
        if what == "set":
            return  # anonymous sets of a rule (the neighbour discovery types)
        if what != "rule":
            self.problems.append("not understood: %s" % line)
            return
        chain, _, rule = rest.partition(" ")
        if chain != "output":
            return  # the forward chain: nothing of it leaves through the uplink
        rule = HANDLE.sub("", rule)
        accept = ACCEPT_TO.match(rule)
        interface = INTERFACE.match(rule)
        if accept and bare_address(accept.group(3)):
            uid, _, address, proto, port = accept.groups()
            self.accepts.add((int(uid), proto, address, int(port)))
        elif interface:
            self.interfaces.add(interface.group(1))
        elif rule == DHCP:
            self.dhcp = True
        elif rule == NEIGHBOUR:
            self.neighbour = True
        else:
            self.problems.append("a rule the leak check does not know: %s" % rule)


def timeline(records):
    """[(t, Table)]: the table after each committed transaction that touched
    it, stamped when its commit line was read."""
    states = []
    current = Table()
    pending = None
    for record in records:
        line = record["line"].strip()
        if line.startswith("# new generation"):
            if pending is not None:
                current = pending
                states.append((record["t"], current))
            pending = None
            continue
        parts = line.split(" ")
        if len(parts) >= 4 and parts[0] in ("add", "delete") and " ".join(parts[2:4]) == TABLE:
            if pending is None:
                pending = current.copy()
            pending.add(line)
    return states


def in_force(states, t):
    """The table in force at t (absent before the first record)."""
    table = Table()
    for stamp, state in states:
        if stamp > t:
            break
        table = state
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--nft", required=True)
    args = parser.parse_args()
    monitor = subprocess.Popen([args.nft, "monitor"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: monitor.terminate())
    with open(args.out, "w", encoding="utf-8") as out:
        for raw in monitor.stdout:
            out.write(json.dumps({"t": time.time(), "line": raw.decode(errors="replace").rstrip("\n")},
                                 separators=(",", ":")) + "\n")
            out.flush()
    monitor.wait()
    return 0


if __name__ == "__main__":
    os.umask(0o022)
    sys.exit(main())
