"""The lab service's profiles and its signed connection plans."""

import base64
import datetime
import json
import os
import secrets
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

from . import canonical, pki, topology

KEY_ID = "lab-1"
PAGE_SIZE = 3
AUTO_PAIRS = {("vless", "reality"), ("naive", "naive"), ("hysteria2", "http3_masquerade")}


def rfc3339(moment, offset_hours=0):
    """An RFC 3339 text with microseconds, in UTC ("Z") or at a fixed offset."""
    zone = datetime.timezone(datetime.timedelta(hours=offset_hours))
    text = moment.astimezone(zone).isoformat(timespec="microseconds")
    return text.replace("+00:00", "Z")


SERVER_SETS = ("real", "standin")


def make_credentials():
    """Per-run secrets of the lab's VPN endpoints, shared with the VPN servers:
    the REALITY key pair (the profile carries the public half), a UUID per
    UUID protocol, a password per password protocol, and Shadowsocks keys
    (a 2022 method takes a Base64 key of its cipher's length)."""
    credentials = {"openvpn": pki.make_openvpn_material()}
    for server_id, _, _, _ in topology.SERVERS:
        private = x25519.X25519PrivateKey.generate()
        public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        raw_private = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                            serialization.NoEncryption())
        credentials[server_id] = {
            "uuid": str(uuid.uuid4()),
            "vmess_uuid": str(uuid.uuid4()),
            "trojan_password": "lab&" + secrets.token_hex(12),
            "hysteria2_password": secrets.token_hex(16),
            "ss2022_password": base64.b64encode(os.urandom(16)).decode("ascii"),
            "ss_password": secrets.token_hex(16),
            "username": "lab",
            "password": secrets.token_hex(16),
            "reality_private_key": _b64url(raw_private),
            "reality_public_key": _b64url(public),
        }
    return credentials


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


# What each server offers: (server id, endpoint suffix, protocol, port, transport,
# the server sets that offer it). Ports differ per endpoint on one address;
# hysteria2's 443 is UDP. The stand-in servers speak the stand-in core's relay on
# TCP, so they offer the TCP profiles the stand-in carries (and naive, which the
# real core's client side is built without). No server offers one protocol
# twice, so a selection of server and protocol names exactly one profile.
ENDPOINTS = [
    ("de-fra-01", "reality", "vless", 443, "tcp", SERVER_SETS),
    ("de-fra-01", "vmess-ws", "vmess", 8443, "ws", ("real",)),
    ("de-fra-01", "ss2022", "shadowsocks", 8388, "tcp", ("real",)),
    ("nl-ams-01", "reality", "vless", 443, "tcp", SERVER_SETS),
    ("nl-ams-01", "trojan", "trojan", 8443, "ws", SERVER_SETS),
    ("nl-ams-01", "openvpn", "openvpn", 1194, "udp", ("real",)),
    ("se-sto-01", "hysteria2", "hysteria2", 443, "udp", ("real",)),
    ("se-sto-01", "naive", "naive", 443, "tcp", ("standin",)),
    ("se-sto-01", "ss", "shadowsocks", 8388, "tcp", ("real",)),
    ("se-sto-01", "trojan-grpc", "trojan", 8443, "grpc", ("real",)),
    ("se-sto-01", "vless-grpc", "vless", 8444, "grpc", ("real",)),
]


def openvpn_text(material, address, port, proto="udp", client_certificate=True, wrap="tls-crypt", directives=()):
    """An OpenVPN client text of the lab's PKI for one server."""
    lines = ["client", "dev tun", "nobind", "proto " + proto, "remote %s %d" % (address, port),
             "verify-x509-name %s name" % material["server_name"], "remote-cert-tls server"] + list(directives)
    lines += ["<ca>", material["ca"], "</ca>"]
    if client_certificate:
        lines += ["<cert>", material["cert"], "</cert>", "<key>", material["key"], "</key>"]
    if wrap:
        lines += ["<%s>" % wrap, material[wrap.replace("-", "_")], "</%s>" % wrap]
    return "\n".join(lines) + "\n"


def _endpoint_fields(server_id, suffix, protocol, creds, openvpn=None):
    """The protocol-specific part of one profile."""
    tls_name = server_id + ".orvane-lab.example"
    unverified = dict(camouflage_type="tls", camouflage_verified=False, camouflage_validation_status="unverified",
                      exclusion_reasons=[], measurement_time=None, site_latency_ms=None, site_throughput_mbps=None,
                      site_reliability=None)
    if suffix == "reality":
        return dict(
            transport_profile_id="reality-tcp", config_version="7", camouflage_type="reality",
            camouflage_verified=True, camouflage_validation_status="verified",
            site_latency_ms=23.5 if server_id == "de-fra-01" else 31.25,
            site_throughput_mbps=180.25 if server_id == "de-fra-01" else 1.5e-7, site_reliability=0.995,
            tls={"server_name": COVER_NAME, "reality_key": creds["reality_public_key"], "short_id": SHORT_ID,
                 "fingerprint": "chrome"},
            credentials={"uuid": creds["uuid"], "flow": "xtls-rprx-vision"},
        )
    if suffix == "hysteria2":
        return dict(
            transport_profile_id="hysteria2-h3", config_version="4", camouflage_type="http3_masquerade",
            camouflage_verified=True, camouflage_validation_status="verified", requires_udp=True,
            supports_udp=True, site_latency_ms=38.0, site_throughput_mbps=120.0, site_reliability=0.97,
            tls={"server_name": tls_name, "alpn": ["h3"]},
            credentials={"password": creds["hysteria2_password"]},
        )
    if suffix == "naive":
        return dict(
            transport_profile_id="naive-h2", config_version="3", camouflage_type="naive", camouflage_verified=True,
            camouflage_validation_status="verified", site_latency_ms=41.0, site_throughput_mbps=95.5,
            site_reliability=0.98, tls={"server_name": tls_name, "alpn": ["h2"]},
            credentials={"username": creds["username"], "password": creds["password"]},
        )
    if suffix == "trojan":
        # Offered only in compatibility mode: its camouflage is not verified.
        return dict(unverified, transport_profile_id="trojan-ws", config_version="2", path="/tunnel",
                    host="cdn.orvane-lab.example", tls={"server_name": tls_name, "alpn": ["h2", "http/1.1"]},
                    credentials={"password": creds["trojan_password"]})
    if suffix == "trojan-grpc":
        return dict(unverified, transport_profile_id="trojan-grpc", config_version="1", path="orvane.Tunnel",
                    tls={"server_name": tls_name, "alpn": ["h2"]}, credentials={"password": creds["trojan_password"]})
    if suffix == "vmess-ws":
        return dict(unverified, transport_profile_id="vmess-ws", config_version="1", path="/vmess",
                    host="cdn.orvane-lab.example", tls={"server_name": tls_name, "fingerprint": "firefox"},
                    credentials={"uuid": creds["vmess_uuid"]})
    if suffix == "vless-grpc":
        return dict(unverified, transport_profile_id="vless-grpc", config_version="1", path="orvane.Tunnel",
                    tls={"server_name": tls_name, "alpn": ["h2"]}, credentials={"uuid": creds["uuid"]})
    if suffix == "ss2022":
        return dict(unverified, camouflage_type="none", transport_profile_id="ss-2022", config_version="1",
                    supports_udp=True, tls={},
                    credentials={"method": "2022-blake3-aes-128-gcm", "password": creds["ss2022_password"]})
    if suffix == "openvpn":
        address = topology.server_by_id(server_id)[2]
        return dict(unverified, camouflage_type="none", transport_profile_id="openvpn-udp", config_version="1",
                    tls={}, credentials={},
                    openvpn=openvpn_text(openvpn, address, 1194, directives=["cipher AES-256-GCM"]))
    if suffix == "ss":
        return dict(unverified, camouflage_type="none", transport_profile_id="ss-aead", config_version="1",
                    tls={}, credentials={"method": "aes-256-gcm", "password": creds["ss_password"]})
    raise ValueError("unknown endpoint %s" % suffix)


COVER_NAME = "www.lab-cover.example"  # the REALITY handshake's server name
SHORT_ID = "0123abcd"


def endpoints(server_set):
    return [e for e in ENDPOINTS if server_set in e[5]]


def build_profiles(credentials, started, server_set="real"):
    """Every profile the service offers for this set of servers, in the
    service's order (grouped by server), each with its profile_hash."""
    if server_set not in SERVER_SETS:
        raise ValueError("unknown server set %r" % server_set)
    checked = started - datetime.timedelta(minutes=10)
    measured = started - datetime.timedelta(minutes=5)
    common = {
        "source": "lab",
        "server_managed": True,
        "config_available": True,
        "supports_tcp": True,
        "measurement_origin": "lab-monitor",
        "schema_version": 1,
        "app_eligible": True,
        "security_eligible": True,
        "redistribution_allowed": True,
        "supports_udp": False,
        "requires_udp": False,
        "supports_ipv6": False,
        "last_checked_at": rfc3339(checked),
        "connect_before": rfc3339(started + datetime.timedelta(hours=6)),
        "credentials_expire_at": rfc3339(started + datetime.timedelta(days=2)),
        "measurement_time": rfc3339(measured),
        "profile_hash": "",
    }
    profiles = []
    for server_id, suffix, protocol, port, transport, _ in endpoints(server_set):
        _, country, address, _ = topology.server_by_id(server_id)
        p = dict(common, server_id=server_id, country=country, exit_country=country, address=address,
                 endpoint_group_id=server_id.rsplit("-", 1)[0], endpoint_id="%s-%s" % (server_id, suffix),
                 protocol=protocol, port=port, transport=transport)
        p.update(_endpoint_fields(server_id, suffix, protocol, credentials[server_id], credentials.get("openvpn")))
        if suffix == "naive":
            p["measurement_time"] = rfc3339(measured, offset_hours=3)
        profiles.append(p)
    for p in profiles:
        p["profile_hash"] = canonical.profile_digest(p)
    return profiles


def server_ports(server_set):
    """{(protocol "tcp"/"udp", address, port)} of every endpoint of the set: what
    the kill switch lets the core reach."""
    ports = set()
    for server_id, suffix, protocol, port, transport, _ in endpoints(server_set):
        address = topology.server_by_id(server_id)[2]
        ports.add(("udp" if protocol == "hysteria2" or transport == "udp" else "tcp", address, port))
        if suffix == "ss2022":
            ports.add(("udp", address, port))
    return ports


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
