"""The namespace isolation check refuses a lab that could reach the machine's
own network, and teardown leaves nothing behind."""

import os
import subprocess
import unittest

import labtest  # noqa: F401  (puts the lab on the import path)
from orvlab import netlab

CONSTANTS = {"api_host": "api.orvane.example", "google_host": "connectivitycheck.gstatic.com",
             "doh_server_name": "cloudflare-dns.com"}


class IsolationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            netlab.preflight()
        except netlab.LabError as e:
            raise unittest.SkipTest(str(e)) from None

    def setUp(self):
        self.lab = netlab.Lab("/nonexistent", CONSTANTS, say=lambda *_: None)
        os.makedirs(self.lab.dir, mode=0o755)
        self.lab._make_namespaces()
        self.lab._wire()

    def tearDown(self):
        self.assertEqual(self.lab.down(), [])
        listed = subprocess.run([netlab.IP, "netns", "list"], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertNotIn(self.lab.prefix, listed)
        self.assertFalse(os.path.exists(self.lab.dir))

    def test_wired_lab_passes(self):
        self.lab.check_isolation()

    def test_refuses_links_and_routes_that_leave_the_lab(self):
        client = self.lab.ns["client"]
        peer = self.lab.prefix + "x"
        cases = [
            # A veth whose other end sits in the machine's own namespace.
            ("veth to the machine", ["link", "add", "leak0", "type", "veth", "peer", "name", peer, "netns", "1"],
             "leak0"),
            # An interface that is not a lab veth at all.
            ("TUN interface", ["tuntap", "add", "dev", "leak1", "mode", "tun"], "leak1"),
        ]
        for name, create, link in cases:
            with self.subTest(case=name):
                netlab.run(netlab.IP, "-n", client, *create)
                with self.assertRaises(netlab.LabError):
                    self.lab.check_isolation()
                netlab.run(netlab.IP, "-n", client, "link", "del", link)
        self.lab.check_isolation()


if __name__ == "__main__":
    unittest.main()
