"""Canonical JSON encoding of a connection profile and its SHA-256 digest.

The service signs plans whose profiles carry `profile_hash`, the digest of the
profile encoded exactly this way with the hash emptied. The encoding is part of
the wire contract, so this module is written from the contract itself and
never calls the daemon's encoder.

A profile here is a plain dict keyed by the JSON names. Instants are RFC 3339
texts (normalised on output), nullable values are None, floats are floats.
"""

import decimal
import hashlib
import re

ZERO_INSTANT = "0001-01-01T00:00:00Z"

# (key, kind) in declaration order. Kinds:
#   str / bool / int: always written
#   str?            : omitted when empty
#   list|null       : null when absent (None), [] when empty
#   instant         : always written (zero instant when absent)
#   instant|null, float|null: null when absent
#   tls / credentials: nested records, always written
PROFILE_FIELDS = [
    ("source", "str"),
    ("server_managed", "bool"),
    ("config_available", "bool"),
    ("exclusion_reasons", "list|null"),
    ("exit_country", "str"),
    ("supports_tcp", "bool"),
    ("camouflage_validation_status", "str"),
    ("measurement_origin", "str"),
    ("measurement_time", "instant|null"),
    ("site_latency_ms", "float|null"),
    ("site_throughput_mbps", "float|null"),
    ("site_reliability", "float|null"),
    ("schema_version", "int"),
    ("server_id", "str"),
    ("endpoint_id", "str"),
    ("endpoint_group_id", "str"),
    ("protocol", "str"),
    ("transport_profile_id", "str"),
    ("config_version", "str"),
    ("profile_hash", "str"),
    ("address", "str"),
    ("port", "int"),
    ("country", "str"),
    ("transport", "str"),
    ("path", "str?"),
    ("host", "str?"),
    ("tls", "tls"),
    ("credentials", "credentials"),
    ("camouflage_type", "str"),
    ("camouflage_verified", "bool"),
    ("app_eligible", "bool"),
    ("security_eligible", "bool"),
    ("redistribution_allowed", "bool"),
    ("supports_udp", "bool"),
    ("requires_udp", "bool"),
    ("supports_ipv6", "bool"),
    ("last_checked_at", "instant"),
    ("connect_before", "instant"),
    ("credentials_expire_at", "instant"),
    ("openvpn", "str?"),
]

TLS_FIELDS = [
    ("server_name", "str"),
    ("reality_key", "str?"),
    ("short_id", "str?"),
    ("fingerprint", "str?"),
    ("alpn", "list?"),
]

CREDENTIAL_FIELDS = [
    ("uuid", "str?"),
    ("password", "str?"),
    ("username", "str?"),
    ("method", "str?"),
    ("flow", "str?"),
]

_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
_HTML_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def encode_string(text):
    out = ['"']
    for ch in text:
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif ch in _HTML_ESCAPES:
            out.append(_HTML_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def encode_float(value):
    """Shortest round-trip digits; plain decimal in [1e-6, 1e21) and for 0."""
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError("a profile float must be finite")
    # repr() gives the shortest digits that read back to the same double.
    exact = decimal.Decimal(repr(value))
    if value == 0:
        return "-0" if repr(value).startswith("-") else "0"
    magnitude = abs(value)
    if 1e-6 <= magnitude < 1e21:
        return format(exact.normalize(), "f")
    sign, digits, exponent = exact.normalize().as_tuple()
    mantissa = str(digits[0])
    if len(digits) > 1:
        mantissa += "." + "".join(str(d) for d in digits[1:])
    exp10 = exponent + len(digits) - 1
    return ("-" if sign else "") + mantissa + "e" + ("+" if exp10 >= 0 else "-") + str(abs(exp10))


_INSTANT = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$"
)


def encode_instant(text):
    """RFC 3339 with the fraction trimmed of trailing zeros and the zone as Z or +hh:mm."""
    if text is None or text == "":
        return encode_string(ZERO_INSTANT)
    m = _INSTANT.match(text)
    if not m:
        raise ValueError("not an RFC 3339 instant: %r" % text)
    year, month, day, hour, minute, second, frac, zulu, sign, oh, om = m.groups()
    out = "%s-%s-%sT%s:%s:%s" % (year, month, day, hour, minute, second)
    frac = (frac or "").rstrip("0")
    if frac:
        out += "." + frac
    if zulu or (oh == "00" and om == "00"):
        out += "Z"
    else:
        out += "%s%s:%s" % (sign, oh, om)
    return encode_string(out)


def _encode_string_list(values):
    return "[" + ",".join(encode_string(v) for v in values) + "]"


def _encode_record(record, fields):
    parts = []
    for key, kind in fields:
        value = record.get(key)
        if kind == "str":
            parts.append((key, encode_string(value or "")))
        elif kind == "str?":
            if value:
                parts.append((key, encode_string(value)))
        elif kind == "bool":
            parts.append((key, "true" if value else "false"))
        elif kind == "int":
            parts.append((key, str(int(value or 0))))
        elif kind == "list|null":
            parts.append((key, "null" if value is None else _encode_string_list(value)))
        elif kind == "list?":
            if value:
                parts.append((key, _encode_string_list(value)))
        elif kind == "instant":
            parts.append((key, encode_instant(value)))
        elif kind == "instant|null":
            parts.append((key, "null" if value is None else encode_instant(value)))
        elif kind == "float|null":
            parts.append((key, "null" if value is None else encode_float(float(value))))
        elif kind == "tls":
            parts.append((key, _encode_record(value or {}, TLS_FIELDS)))
        elif kind == "credentials":
            parts.append((key, _encode_record(value or {}, CREDENTIAL_FIELDS)))
        else:
            raise AssertionError(kind)
    return "{" + ",".join(encode_string(k) + ":" + v for k, v in parts) + "}"


def encode_profile(profile):
    """The canonical bytes of one profile (its profile_hash included as given)."""
    return _encode_record(profile, PROFILE_FIELDS).encode("utf-8")


def profile_digest(profile):
    """Lower-case hex SHA-256 of the canonical encoding with profile_hash emptied."""
    unhashed = dict(profile)
    unhashed["profile_hash"] = ""
    return hashlib.sha256(encode_profile(unhashed)).hexdigest()
