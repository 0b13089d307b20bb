import hashlib
import unittest

from labtest import lab_profiles, lab_tool, profile_json
from orvlab import canonical


class FloatTest(unittest.TestCase):
    def test_shortest_digits_and_notation(self):
        cases = [
            (0.0, "0"), (5.0, "5"), (23.5, "23.5"), (0.1, "0.1"), (100.0, "100"),
            (1e-6, "0.000001"), (1e-7, "1e-7"), (1.5e-7, "1.5e-7"), (1e20, "100000000000000000000"),
            (1e21, "1e+21"), (1.25e22, "1.25e+22"), (123456789.125, "123456789.125"), (-2.5, "-2.5"),
            (0.995, "0.995"), (1e16, "10000000000000000"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(canonical.encode_float(value), text)


class InstantTest(unittest.TestCase):
    def test_fraction_and_zone(self):
        cases = [
            ("2026-07-14T14:25:16.500+02:00", '"2026-07-14T14:25:16.5+02:00"'),
            ("2026-07-14T14:25:16.000Z", '"2026-07-14T14:25:16Z"'),
            ("2026-07-14T14:25:16+00:00", '"2026-07-14T14:25:16Z"'),
            ("2026-07-14T14:25:16.123456789-05:30", '"2026-07-14T14:25:16.123456789-05:30"'),
            ("", '"0001-01-01T00:00:00Z"'),
        ]
        for text, encoded in cases:
            with self.subTest(text=text):
                self.assertEqual(canonical.encode_instant(text), encoded)

    def test_rejects_non_rfc3339(self):
        for text in ("2026-07-14 14:25:16Z", "2026-07-14T14:25:16", "yesterday"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                canonical.encode_instant(text)


class StringTest(unittest.TestCase):
    def test_escapes(self):
        cases = [
            ('a"b\\c', '"a\\"b\\\\c"'), ("\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'), ("\x01\x1f", '"\\u0001\\u001f"'),
            ("<&>", '"\\u003c\\u0026\\u003e"'), ("\u2028\u2029", '"\\u2028\\u2029"'), ("Мир é", '"Мир é"'),
        ]
        for text, encoded in cases:
            with self.subTest(text=text):
                self.assertEqual(canonical.encode_string(text), encoded)


class ProfileTest(unittest.TestCase):
    def test_absent_and_empty_lists_differ(self):
        base = lab_profiles()[0]
        absent = dict(base, exclusion_reasons=None)
        empty = dict(base, exclusion_reasons=[])
        self.assertIn(b'"exclusion_reasons":null', canonical.encode_profile(absent))
        self.assertIn(b'"exclusion_reasons":[]', canonical.encode_profile(empty))
        self.assertNotEqual(canonical.profile_digest(absent), canonical.profile_digest(empty))

    def test_empty_omitted_fields_vanish(self):
        base = lab_profiles()[0]
        self.assertEqual(canonical.encode_profile(dict(base, path="")), canonical.encode_profile(base))
        self.assertNotIn(b'"path"', canonical.encode_profile(base))

    def test_digest_ignores_the_hash_field(self):
        p = lab_profiles()[0]
        self.assertEqual(canonical.profile_digest(dict(p, profile_hash="x")), canonical.profile_digest(p))

    def test_agrees_with_the_daemon(self):
        # Every profile the lab service offers, re-encoded by the daemon's decoder
        # and encoder, must give the very bytes (and so the digest) the lab signs.
        for p in lab_profiles():
            with self.subTest(profile=p["endpoint_id"]):
                result = lab_tool("canonical", stdin=profile_json(p))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), canonical.encode_profile(p).decode())
                unhashed = dict(p, profile_hash="")
                daemon = lab_tool("canonical", stdin=profile_json(unhashed)).stdout
                self.assertEqual(hashlib.sha256(daemon).hexdigest(), p["profile_hash"])


if __name__ == "__main__":
    unittest.main()
