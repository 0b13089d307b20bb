"""The lab service's profiles and its signed connection plans."""

import base64
import datetime
import json
import os
import secrets
import uuid

from . import canonical, topology

KEY_ID = "lab-1"
PAGE_SIZE = 3
AUTO_PAIRS = {("vless", "reality"), ("naive", "naive"), ("hysteria2", "http3_masquerade")}


def rfc3339(moment, offset_hours=0):
    """An RFC 3339 text with microseconds, in UTC ("Z") or at a fixed offset."""
    zone = datetime.timezone(datetime.timedelta(hours=offset_hours))
    text = moment.astimezone(zone).isoformat(timespec="microseconds")
    return text.replace("+00:00", "Z")


def make_credentials():
    """Per-run secrets of the lab's VPN endpoints, shared with the VPN server."""
    return {
        "de-fra-01": {"uuid": str(uuid.uuid4())},
        "nl-ams-01": {"uuid": str(uuid.uuid4()), "trojan_password": "lab&" + secrets.token_hex(12)},
        "se-sto-01": {"username": "lab", "password": secrets.token_hex(16)},
    }


def _reality_key():
    return base64.urlsafe_b64encode(os.urandom(32)).decode("ascii").rstrip("=")


def build_profiles(credentials, started):
    """Every profile the service offers, in the service's order (hash not yet set)."""
    checked = started - datetime.timedelta(minutes=10)
    measured = started - datetime.timedelta(minutes=5)
    common = {
        "source": "lab",
        "server_managed": True,
        "config_available": True,
        "supports_tcp": True,
        "measurement_origin": "lab-monitor",
        "schema_version": 1,
        "port": topology.SERVER_PORT,
        "app_eligible": True,
        "security_eligible": True,
        "redistribution_allowed": True,
        "supports_udp": False,
        "requires_udp": False,
        "supports_ipv6": False,
        "last_checked_at": rfc3339(checked),
        "connect_before": rfc3339(started + datetime.timedelta(hours=6)),
        "credentials_expire_at": rfc3339(started + datetime.timedelta(days=2)),
        "profile_hash": "",
    }
    profiles = []
    for server_id, country, address, _ in topology.SERVERS:
        base = dict(common, server_id=server_id, country=country, exit_country=country, address=address,
                    endpoint_group_id=server_id.rsplit("-", 1)[0])
        creds = credentials[server_id]
        if server_id == "se-sto-01":
            profiles.append(dict(
                base, endpoint_id=server_id + "-naive", protocol="naive", transport_profile_id="naive-h2",
                config_version="3", transport="tcp", camouflage_type="naive", camouflage_verified=True,
                camouflage_validation_status="verified",
                measurement_time=rfc3339(measured, offset_hours=3), site_latency_ms=41.0,
                site_throughput_mbps=95.5, site_reliability=0.98,
                tls={"server_name": server_id + ".orvane-lab.example", "alpn": ["h2"]},
                credentials={"username": creds["username"], "password": creds["password"]},
            ))
            continue
        profiles.append(dict(
            base, endpoint_id=server_id + "-reality", protocol="vless", transport_profile_id="reality-tcp",
            config_version="7", transport="tcp", camouflage_type="reality", camouflage_verified=True,
            camouflage_validation_status="verified", measurement_time=rfc3339(measured),
            site_latency_ms=23.5 if server_id == "de-fra-01" else 31.25,
            site_throughput_mbps=180.25 if server_id == "de-fra-01" else 1.5e-7,
            site_reliability=0.995,
            tls={"server_name": "www.lab-cover.example", "reality_key": _reality_key(), "short_id": "0123abcd",
                 "fingerprint": "chrome"},
            credentials={"uuid": creds["uuid"], "flow": "xtls-rprx-vision"},
        ))
        if "trojan_password" in creds:
            # Offered only in compatibility mode: its camouflage is not verified.
            profiles.append(dict(
                base, endpoint_id=server_id + "-trojan", protocol="trojan", transport_profile_id="trojan-ws",
                config_version="2", transport="ws", path="/tunnel", host="cdn.orvane-lab.example",
                camouflage_type="tls", camouflage_verified=False, camouflage_validation_status="unverified",
                exclusion_reasons=[], measurement_time=None, site_latency_ms=None, site_throughput_mbps=None,
                site_reliability=None,
                tls={"server_name": server_id + ".orvane-lab.example", "alpn": ["h2", "http/1.1"]},
                credentials={"password": creds["trojan_password"]},
            ))
    for p in profiles:
        p["profile_hash"] = canonical.profile_digest(p)
    return profiles


def matches(profile, selection):
    if selection.get("country") and selection["country"] != profile["country"]:
        return False
    if selection.get("protocol") and selection["protocol"] != profile["protocol"]:
        return False
    if selection.get("server") and selection["server"] != profile["server_id"]:
        return False
    if selection.get("mode") == "auto":
        if not profile["camouflage_verified"] or profile["camouflage_validation_status"] != "verified":
            return False
        if (profile["protocol"], profile["camouflage_type"]) not in AUTO_PAIRS:
            return False
    return True


def page(profiles, selection, after_server):
    """Up to PAGE_SIZE matching profiles that follow after_server's last profile,
    starting again from the top when nothing follows."""
    eligible = [p for p in profiles if matches(p, selection)]
    if not eligible:
        return []
    start = 0
    if after_server:
        last = max((i for i, p in enumerate(eligible) if p["server_id"] == after_server), default=-1)
        start = last + 1 if 0 <= last < len(eligible) - 1 else 0
    return eligible[start:start + PAGE_SIZE]


def probe_origins():
    origins = []
    for origin_id, host, _, download in topology.ORIGINS:
        o = {"id": origin_id, "url": "https://%s/ip" % host, "format": "nonce"}
        if download:
            o["throughput_url"] = "https://%s/download" % host
        origins.append(o)
    return origins


def plan_payload(profiles, expires_at, probes):
    """The plan's JSON text: keys in declaration order, profiles canonical."""
    return (
        '{"schema_version":1,"expires_at":' + canonical.encode_instant(expires_at)
        + ',"profiles":[' + ",".join(canonical.encode_profile(p).decode("utf-8") for p in profiles)
        + '],"probes":' + json.dumps(probes, separators=(",", ":")) + "}"
    ).encode("utf-8")


def sign_plan(signing_key, payload, corrupt_signature=False):
    signature = bytearray(signing_key.sign(payload))
    if corrupt_signature:
        signature[0] ^= 0x01
    return json.dumps({
        "key_id": KEY_ID,
        "payload": base64.b64encode(payload).decode("ascii"),
        "signature": base64.b64encode(bytes(signature)).decode("ascii"),
    }).encode("utf-8")
