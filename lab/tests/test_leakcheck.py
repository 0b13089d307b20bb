"""The leak scenario's judges: the ruleset's record replayed into the tables
in force, and the frame classifier that allows exactly what such a table
accepts."""

import json
import os
import subprocess
import tempfile
import time
import unittest
import uuid

import labtest  # noqa: F401  (puts the lab on the import path)
from orvlab import netlab, rulewatch
import scenario_leaks as leaks

CORE_UID = 64360
SERVER = "45.83.104.11"
TABLE = """table inet orv_vpn {
chain output { type filter hook output priority -10; policy drop;
oifname "lo" accept
oifname "orv0" accept
meta skuid %(uid)d ip daddr %(server)s tcp dport 443 accept
meta skuid 0 ip daddr 93.184.12.80 tcp dport 443 accept
udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept
ip6 daddr ff02::/16 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } ip6 hoplimit 255 accept
}
chain forward { type filter hook forward priority -10; policy drop; oifname "orv0" accept;
iifname "orv0" ct state established,related accept; }
}
""" % {"uid": CORE_UID, "server": SERVER}
REPLACEMENT = """delete table inet orv_vpn
table inet orv_vpn {
chain output { type filter hook output priority -10; policy drop;
meta skuid %d ip daddr 45.83.104.13 udp dport 443 accept
}
}
""" % CORE_UID


def record(lines, t=100.0):
    return [{"t": t + i * 0.001, "line": line} for i, line in enumerate(lines)]


def frame(**fields):
    return dict({"kind": "ip4", "src": "192.168.77.2", "proto": "tcp", "sport": 40000}, **fields)


class TimelineTest(unittest.TestCase):
    """A transcript of `nft monitor` as nft prints it."""

    TRANSCRIPT = [
        "add table inet orv_vpn",
        "add chain inet orv_vpn output { type filter hook output priority filter - 10; policy drop; }",
        'add rule inet orv_vpn output oifname "lo" accept',
        "add rule inet orv_vpn output handle 2 meta skuid 64360 ip daddr 45.83.104.11 tcp dport 443 accept",
        "add rule inet orv_vpn output handle 4 udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept",
        "# new generation 2 by process 27757 (nft)",
        "add table inet other",
        "# new generation 3 by process 27758 (nft)",
        "delete rule inet orv_vpn output handle 2",
        "delete chain inet orv_vpn output",
        "delete table inet orv_vpn",
        "add table inet orv_vpn",
        "add chain inet orv_vpn output { type filter hook output priority filter - 10; policy drop; }",
        "add rule inet orv_vpn output meta skuid 64360 ip daddr 45.83.104.12 udp dport 443 accept",
        "# new generation 4 by process 27759 (nft)",
        "delete rule inet orv_vpn output handle 2",
        "delete table inet orv_vpn",
        "# new generation 5 by process 27760 (nft)",
    ]

    def test_states_after_each_transaction_of_the_table(self):
        states = rulewatch.timeline(record(self.TRANSCRIPT))
        # Another table's transaction is no state of this one; a replacement
        # in one transaction never shows the table missing.
        self.assertEqual([s.present for _, s in states], [True, True, False])
        first, second = states[0][1], states[1][1]
        self.assertEqual(first.accepts, {(CORE_UID, "tcp", SERVER, 443)})
        self.assertTrue(first.dhcp and first.output_drops and not first.neighbour)
        self.assertEqual(first.interfaces, {"lo"})
        self.assertEqual(second.accepts, {(CORE_UID, "udp", "45.83.104.12", 443)})
        self.assertEqual(first.problems + second.problems, [])

    def test_a_rule_of_another_shape_or_a_part_deleted_alone_is_a_problem(self):
        cases = [
            (["add rule inet orv_vpn output ct state established,related accept"], "does not know"),
            (["add rule inet orv_vpn output udp dport 53 accept"], "does not know"),
            (["add rule inet orv_vpn output meta skuid 64360 ip daddr 45.83.104.0/24 tcp dport 443 accept"],
             "does not know"),
            (["delete rule inet orv_vpn output handle 2"], "deleted on its own"),
        ]
        for lines, problem in cases:
            with self.subTest(lines=lines):
                states = rulewatch.timeline(record(self.TRANSCRIPT[:6] + lines + ["# new generation 9"]))
                self.assertEqual(len(states), 2)
                self.assertEqual(len(states[1][1].problems), 1)
                self.assertIn(problem, states[1][1].problems[0])

    def test_an_output_chain_that_accepts_by_default(self):
        lines = ["add table inet orv_vpn",
                 "add chain inet orv_vpn output { type filter hook output priority filter - 10; policy accept; }",
                 "# new generation 2"]
        self.assertFalse(rulewatch.timeline(record(lines))[0][1].output_drops)


class AllowedTest(unittest.TestCase):
    def setUp(self):
        self.table = rulewatch.Table(True)
        self.table.accepts = {(CORE_UID, "tcp", SERVER, 443), (CORE_UID, "udp", "45.83.104.13", 443),
                              (0, "tcp", "93.184.12.80", 443)}
        self.table.dhcp = self.table.neighbour = self.table.output_drops = True

    def test_exactly_what_the_table_accepts(self):
        generator_port = leaks.PORTS["tcp4 server direct"][0]
        cases = [
            ("the core to its endpoint", frame(dst=SERVER, dport=443), True),
            ("the bootstrap address", frame(dst="93.184.12.80", dport=443), True),
            ("UDP to a TCP endpoint", frame(proto="udp", dst=SERVER, dport=443), False),
            ("another port of the server", frame(dst=SERVER, dport=8443), False),
            ("another server's 443", frame(dst="45.83.104.12", dport=443), False),
            ("the UDP endpoint", frame(proto="udp", dst="45.83.104.13", dport=443), True),
            ("a generator's port to an endpoint", frame(dst=SERVER, dport=443, sport=generator_port), False),
            ("a generator's echo", frame(proto="icmp", dst="151.101.64.11", icmp_type=8,
                                         icmp_id=leaks.PORTS["echo4 direct"][0]), False),
            ("DHCP", frame(proto="udp", sport=68, dport=67, dst="255.255.255.255"), True),
            ("DHCP to a server", frame(proto="udp", sport=68, dport=67, dst="192.168.77.1"), False),
            ("neighbour solicitation", frame(kind="ip6", proto="icmp6", icmp_type=135, dst="ff02::1:ff77:1",
                                             hlim=255), True),
            ("routed neighbour solicitation", frame(kind="ip6", proto="icmp6", icmp_type=135, dst="ff02::1:ff77:1",
                                                    hlim=64), False),
            ("DHCPv6", frame(kind="ip6", proto="udp", sport=546, dport=547, dst="ff02::1:2"), False),
            ("ARP", {"kind": "arp"}, True),
        ]
        for what, packet, expected in cases:
            with self.subTest(what):
                self.assertEqual(leaks.allowed(packet, self.table), expected)

    def test_no_table_allows_only_arp(self):
        absent = rulewatch.Table(False)
        self.assertFalse(leaks.allowed(frame(dst=SERVER, dport=443), absent))
        self.assertTrue(leaks.allowed({"kind": "arp"}, absent))

    def test_a_frame_just_before_a_change_is_judged_by_either_table(self):
        before = rulewatch.Table(True)
        states = [(100.0, before), (110.0, self.table)]
        packet = frame(dst=SERVER, dport=443)
        self.assertEqual(leaks.disallowed([dict(packet, t=110.0 - leaks.MONITOR_LAG / 2)], states, 0, 200), [])
        early = dict(packet, t=110.0 - 2 * leaks.MONITOR_LAG)
        self.assertEqual(leaks.disallowed([early], states, 0, 200), [early])
        # Inside the flush's gap nothing is judged.
        self.assertEqual(leaks.disallowed([early], states, 0, 200, gap=(early["t"] - 1, early["t"] + 1)), [])


class RecordTest(unittest.TestCase):
    """rulewatch.py on the real nft, in a namespace of its own."""

    @classmethod
    def setUpClass(cls):
        try:
            netlab.preflight()
        except netlab.LabError as e:
            raise unittest.SkipTest(str(e)) from None

    def setUp(self):
        self.ns = "orvltest-%s" % uuid.uuid4().hex[:8]
        netlab.run(netlab.IP, "netns", "add", self.ns)
        self.addCleanup(netlab.run, netlab.IP, "netns", "delete", self.ns)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def nft(self, text):
        netlab.run(netlab.IP, "netns", "exec", self.ns, netlab.NFT, "-f", "-", input=text.encode())

    def test_every_transaction_recorded_in_order(self):
        out = os.path.join(self.dir.name, "rules.jsonl")
        proc = subprocess.Popen([netlab.IP, "netns", "exec", self.ns, netlab.PYTHON,
                                 os.path.join(netlab.LAB_DIR, "orvlab", "rulewatch.py"), "--out", out,
                                 "--nft", netlab.NFT], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # Until a table made for the purpose shows, nft may not have subscribed.
            deadline = time.monotonic() + 10
            while not any("orvltest_ready" in r["line"] for r in self.lines(out)):
                self.assertLess(time.monotonic(), deadline, "the record did not start")
                self.nft("add table inet orvltest_ready\ndelete table inet orvltest_ready\n")
                time.sleep(0.1)
            self.nft(TABLE)
            self.nft(REPLACEMENT)
            netlab.run(netlab.IP, "netns", "exec", self.ns, netlab.NFT, "flush", "ruleset")
            deadline = time.monotonic() + 10
            while len(rulewatch.timeline(self.lines(out))) < 3:
                self.assertLess(time.monotonic(), deadline, "the record missed a transaction")
                time.sleep(0.05)
        finally:
            self.assertEqual(netlab.terminate(proc), 0, proc.stderr.read().decode())
            proc.stderr.close()
        states = [s for _, s in rulewatch.timeline(self.lines(out))]
        self.assertEqual([s.present for s in states], [True, True, False])
        self.assertEqual(states[0].accepts, {(CORE_UID, "tcp", SERVER, 443), (0, "tcp", "93.184.12.80", 443)})
        self.assertTrue(states[0].dhcp and states[0].neighbour and states[0].output_drops)
        self.assertEqual(states[0].interfaces, {"lo", "orv0"})
        self.assertEqual(states[0].problems, [])
        self.assertEqual(states[1].accepts, {(CORE_UID, "udp", "45.83.104.13", 443)})

    @staticmethod
    def lines(path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]


if __name__ == "__main__":
    unittest.main()
