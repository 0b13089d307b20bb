import base64
import datetime
import json
import os
import tempfile
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from labtest import lab_profiles
from orvlab import canonical, pki, plans

AUTO = {"mode": "auto", "country": "", "protocol": "", "server": "", "metered": False}


class PlanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(cls.tmp.name, "signing.key")
        cls.public = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(pki.make_signing_key(path)))
        cls.key = pki.load_signing_key(path)
        cls.profiles = lab_profiles()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def envelope(self, corrupt=False):
        payload = plans.plan_payload(self.profiles[:2], "2030-01-01T00:00:00Z", plans.probe_origins())
        return json.loads(plans.sign_plan(self.key, payload, corrupt_signature=corrupt))

    def test_signature_covers_the_decoded_payload(self):
        env = self.envelope()
        self.assertEqual(set(env), {"key_id", "payload", "signature"})
        payload = base64.b64decode(env["payload"], validate=True)
        self.public.verify(base64.b64decode(env["signature"], validate=True), payload)
        plan = json.loads(payload)
        self.assertEqual(list(plan), ["schema_version", "expires_at", "profiles", "probes"])
        for p in plan["profiles"]:
            self.assertEqual(p["profile_hash"], canonical.profile_digest(p))

    def test_corrupted_signature_fails(self):
        env = self.envelope(corrupt=True)
        with self.assertRaises(InvalidSignature):
            self.public.verify(base64.b64decode(env["signature"]), base64.b64decode(env["payload"]))

    def test_probe_origins_follow_the_plan_rules(self):
        origins = plans.probe_origins()
        self.assertIn(len(origins), (2, 3))
        hosts = set()
        for o in origins:
            host = o["url"].split("/")[2]
            self.assertIn(".", host)
            self.assertNotIn(host.lower(), hosts)
            hosts.add(host.lower())
            if "throughput_url" in o:
                self.assertEqual(o["throughput_url"].split("/")[2], host)

    def test_selection_filter_and_paging(self):
        auto = plans.page(self.profiles, AUTO, "")
        self.assertEqual([p["protocol"] for p in auto], ["vless", "vless", "hysteria2"])
        compat = {(p["protocol"], p["transport"]) for p in self.profiles
                  if plans.matches(p, dict(AUTO, mode="compatibility"))}
        # Every protocol the real servers serve, and every transport the daemon writes.
        self.assertEqual({c[0] for c in compat}, {"vless", "vmess", "trojan", "shadowsocks", "hysteria2", "openvpn"})
        self.assertEqual({c[1] for c in compat}, {"tcp", "ws", "grpc", "udp"})
        standin = plans.build_profiles(plans.make_credentials(), datetime.datetime.now(datetime.timezone.utc),
                                       "standin")
        self.assertEqual([p["protocol"] for p in plans.page(standin, AUTO, "")], ["vless", "vless", "naive"])
        cases = [
            ("", ["de-fra-01", "nl-ams-01", "se-sto-01"]),
            ("de-fra-01", ["nl-ams-01", "se-sto-01"]),
            ("se-sto-01", ["de-fra-01", "nl-ams-01", "se-sto-01"]),  # nothing follows: from the top
            ("unknown", ["de-fra-01", "nl-ams-01", "se-sto-01"]),
        ]
        for after, servers in cases:
            with self.subTest(after=after):
                self.assertEqual([p["server_id"] for p in plans.page(self.profiles, AUTO, after)], servers)
        self.assertEqual(plans.page(self.profiles, dict(AUTO, country="SE"), "")[0]["server_id"], "se-sto-01")
        self.assertEqual(plans.page(self.profiles, dict(AUTO, country="FR"), ""), [])


if __name__ == "__main__":
    unittest.main()
