"""Every shape of profile the daemon's core document writer can be given.

One table, shared by whatever needs to walk it: the compatibility matrix asks
the real core's `check` about the document the daemon writes for each variant;
an end-to-end run connects through a lab server that serves each variant.

A `Variant` says what varies (protocol, transport, TLS, credentials shape) and
what the matrix expects of it. `profile(variant, endpoint)` turns it into a
complete wire-form profile (hash set) for one `Endpoint`: the server's address,
port and the secrets a real server would hold. `Endpoint.example()` makes
self-consistent secrets for runs that never reach a server (the matrix).
"""

import base64
import dataclasses
import datetime
import os
import uuid as uuidlib

from . import canonical, plans

# What the matrix expects of a variant.
ACCEPTED = "accepted"                # validation passes and the core's check accepts both documents
REFUSED_AT_VALIDATION = "refused at validation"  # the daemon never writes a document for it
# This core is built without the naive outbound (its cronet-go dependency is not
# on the module proxy): validation passes and the core's check refuses the
# document with exactly NAIVE_NOT_BUILT_MESSAGE. The daemon asks the verified
# core's check once about a naive document and then skips naive profiles as
# candidates, keeping the plan (alone they come to "no_eligible_profiles").
NAIVE_NOT_BUILT = "naive outbound not in this build: skipped as a candidate"
NAIVE_NOT_BUILT_MESSAGE = "naive outbound is not included in this build, rebuild with -tags with_naive_outbound"

SS_KEY_BYTES = {"2022-blake3-aes-128-gcm": 16, "2022-blake3-aes-256-gcm": 32, "2022-blake3-chacha20-poly1305": 32}


@dataclasses.dataclass
class OpenVPNMaterial:
    """PEM texts of an OpenVPN server's CA, a client certificate and key, and
    the two control-channel keys (OpenVPN static key format)."""
    ca: str
    cert: str
    key: str
    tls_auth: str
    tls_crypt: str
    server_name: str


@dataclasses.dataclass
class Endpoint:
    """One server a variant's profile is written for."""
    address: str
    port: int
    server_name: str              # TLS server name (SNI) of the TLS protocols
    uuid: str                     # vless, vmess
    password: str                 # trojan, hysteria2, naive, pre-2022 shadowsocks
    username: str                 # naive
    reality_public_key: str       # unpadded URL-safe Base64 of 32 bytes
    reality_short_id: str
    ss_2022_keys: dict            # method -> Base64 key of that method's length
    openvpn: OpenVPNMaterial
    openvpn_port: int = 1194

    @staticmethod
    def example():
        """Consistent made-up secrets for a public documentation-free address."""
        return Endpoint(
            address="185.10.20.30", port=443, server_name="vpn.orvane-lab.example", uuid=str(uuidlib.uuid4()),
            password="pw-" + os.urandom(8).hex(), username="lab",
            reality_public_key=base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("="),
            reality_short_id="0123abcd",
            ss_2022_keys={m: base64.b64encode(os.urandom(n)).decode() for m, n in SS_KEY_BYTES.items()},
            openvpn=example_openvpn_material("vpn.orvane-lab.example"),
        )


def static_key_text():
    """An OpenVPN static key (2048 bits) in its text form."""
    hex_text = os.urandom(256).hex()
    lines = [hex_text[i:i + 32] for i in range(0, len(hex_text), 32)]
    return "\n".join(["-----BEGIN OpenVPN Static key V1-----"] + lines + ["-----END OpenVPN Static key V1-----"])


def example_openvpn_material(server_name):
    """A throwaway CA and client certificate (P-256), and control-channel keys."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def certificate(subject, issuer, public_key, signing_key, ca):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                   .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=30))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        return builder.sign(signing_key, hashes.SHA256())

    def pem(cert):
        return cert.public_bytes(serialization.Encoding.PEM).decode().strip()

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Orvane lab OpenVPN CA")])
    ca = certificate(ca_name, ca_name, ca_key.public_key(), ca_key, True)
    client_key = ec.generate_private_key(ec.SECP256R1())
    client = certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "lab-client")]), ca_name,
                         client_key.public_key(), ca_key, False)
    key_pem = client_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()).decode().strip()
    return OpenVPNMaterial(ca=pem(ca), cert=pem(client), key=key_pem, tls_auth=static_key_text(),
                           tls_crypt=static_key_text(), server_name=server_name)


def openvpn_text(endpoint, proto="udp", client_certificate=False, wrap=None, directives=()):
    """A client configuration the daemon's OpenVPN translation accepts."""
    m = endpoint.openvpn
    lines = ["client", "dev tun", "nobind", "proto " + proto,
             "remote %s %d" % (endpoint.address, endpoint.openvpn_port),
             "verify-x509-name %s name" % m.server_name, "remote-cert-tls server"]
    lines += list(directives)
    lines += ["<ca>", m.ca, "</ca>"]
    if client_certificate:
        lines += ["<cert>", m.cert, "</cert>", "<key>", m.key, "</key>"]
    if wrap == "tls-auth":
        lines += ["<tls-auth>", m.tls_auth, "</tls-auth>"]
    elif wrap == "tls-crypt":
        lines += ["<tls-crypt>", m.tls_crypt, "</tls-crypt>"]
    return "\n".join(lines) + "\n"


@dataclasses.dataclass(frozen=True)
class Variant:
    name: str           # unique, stable: used as a row key
    protocol: str
    transport: str
    tls: str            # how TLS is set, for the table
    fields: object      # endpoint -> the profile fields that make this variant
    expect: str = ACCEPTED
    why: str = ""       # why the row expects what it does, when that is not plain acceptance


def _tls(endpoint, **extra):
    return dict({"server_name": endpoint.server_name}, **extra)


def _reality(endpoint, **extra):
    return _tls(endpoint, reality_key=endpoint.reality_public_key, short_id=endpoint.reality_short_id, **extra)


def _vless(transport, tls, flow="", camouflage="tls", path="", host=""):
    def fields(e):
        f = dict(protocol="vless", transport=transport, camouflage_type=camouflage, tls=tls(e),
                 credentials=dict({"uuid": e.uuid}, **({"flow": flow} if flow else {})))
        if path:
            f["path"] = path
        if host:
            f["host"] = host
        return f
    return fields


def _simple(protocol, transport, tls=None, credentials=None, camouflage="tls", path="", host="", **extra):
    def fields(e):
        f = dict(protocol=protocol, transport=transport, camouflage_type=camouflage,
                 tls=tls(e) if tls else {"server_name": ""}, credentials=credentials(e), **extra)
        if path:
            f["path"] = path
        if host:
            f["host"] = host
        return f
    return fields


def _shadowsocks(method, transport="tcp", password=None, supports_udp=False):
    def credentials(e):
        return {"method": method, "password": password if password is not None
                else e.ss_2022_keys.get(method, e.password)}
    return _simple("shadowsocks", transport, credentials=credentials, camouflage="none", supports_udp=supports_udp)


def _hysteria2(**tls):
    return _simple("hysteria2", "udp", tls=lambda e: _tls(e, **tls), credentials=lambda e: {"password": e.password},
                   camouflage="http3_masquerade", requires_udp=True, supports_udp=True)


def _naive(**tls):
    return _simple("naive", "tcp", tls=lambda e: _tls(e, **tls),
                   credentials=lambda e: {"username": e.username, "password": e.password}, camouflage="naive")


def _openvpn(transport="udp", **text):
    def fields(e):
        return dict(protocol="openvpn", transport=transport, camouflage_type="none", port=e.openvpn_port,
                    tls={"server_name": ""}, credentials={},
                    openvpn=openvpn_text(e, proto="tcp-client" if transport == "tcp" else "udp", **text))
    return fields


def _uuid_credentials(e):
    return {"uuid": e.uuid}


def _password_credentials(e):
    return {"password": e.password}


VARIANTS = [
    # VLESS: REALITY (uTLS is what REALITY runs on), then plain TLS.
    Variant("vless-reality-tcp-chrome-vision", "vless", "tcp", "REALITY, fingerprint chrome, flow vision",
            _vless("tcp", lambda e: _reality(e, fingerprint="chrome"), flow="xtls-rprx-vision", camouflage="reality")),
    Variant("vless-reality-tcp-no-fingerprint", "vless", "tcp", "REALITY, no fingerprint",
            _vless("tcp", _reality, camouflage="reality")),
    Variant("vless-reality-tcp-no-fingerprint-vision", "vless", "tcp", "REALITY, no fingerprint, flow vision",
            _vless("tcp", _reality, flow="xtls-rprx-vision", camouflage="reality")),
    Variant("vless-reality-grpc-firefox", "vless", "grpc", "REALITY, fingerprint firefox",
            _vless("grpc", lambda e: _reality(e, fingerprint="firefox"), camouflage="reality", path="tunnel.Service")),
    Variant("vless-reality-ws-no-fingerprint", "vless", "ws", "REALITY, no fingerprint",
            _vless("ws", _reality, camouflage="reality", path="/reality")),
    Variant("vless-tls-tcp", "vless", "tcp", "TLS", _vless("tcp", _tls)),
    Variant("vless-tls-tcp-safari-vision-alpn", "vless", "tcp", "TLS, fingerprint safari, ALPN h2+http/1.1, flow vision",
            _vless("tcp", lambda e: _tls(e, fingerprint="safari", alpn=["h2", "http/1.1"]), flow="xtls-rprx-vision")),
    Variant("vless-tls-ws", "vless", "ws", "TLS, Host header",
            _vless("ws", _tls, path="/tunnel", host="cdn.orvane-lab.example")),
    Variant("vless-tls-grpc", "vless", "grpc", "TLS", _vless("grpc", _tls, path="tunnel.Service")),
    # VMess.
    Variant("vmess-tls-tcp", "vmess", "tcp", "TLS", _simple("vmess", "tcp", tls=_tls, credentials=_uuid_credentials)),
    Variant("vmess-tls-ws", "vmess", "ws", "TLS, Host header",
            _simple("vmess", "ws", tls=_tls, credentials=_uuid_credentials, path="/ws", host="cdn.orvane-lab.example")),
    Variant("vmess-tls-grpc-chrome", "vmess", "grpc", "TLS, fingerprint chrome",
            _simple("vmess", "grpc", tls=lambda e: _tls(e, fingerprint="chrome"), credentials=_uuid_credentials,
                    path="svc")),
    # Trojan.
    Variant("trojan-tls-tcp-alpn", "trojan", "tcp", "TLS, ALPN h2+http/1.1",
            _simple("trojan", "tcp", tls=lambda e: _tls(e, alpn=["h2", "http/1.1"]), credentials=_password_credentials)),
    Variant("trojan-tls-ws-firefox", "trojan", "ws", "TLS, fingerprint firefox, no Host, empty path",
            _simple("trojan", "ws", tls=lambda e: _tls(e, fingerprint="firefox"), credentials=_password_credentials)),
    Variant("trojan-tls-grpc", "trojan", "grpc", "TLS",
            _simple("trojan", "grpc", tls=_tls, credentials=_password_credentials, path="tunnel.Service")),
    # Shadowsocks: no TLS; every method, the 2022 ones with keys of their length.
    Variant("shadowsocks-aes-128-gcm", "shadowsocks", "tcp", "none", _shadowsocks("aes-128-gcm")),
    Variant("shadowsocks-aes-256-gcm-udp", "shadowsocks", "udp", "none",
            _shadowsocks("aes-256-gcm", transport="udp", supports_udp=True)),
    Variant("shadowsocks-chacha20-ietf-poly1305", "shadowsocks", "tcp", "none", _shadowsocks("chacha20-ietf-poly1305")),
    Variant("shadowsocks-2022-aes-128", "shadowsocks", "tcp", "none", _shadowsocks("2022-blake3-aes-128-gcm")),
    Variant("shadowsocks-2022-aes-256-udp", "shadowsocks", "udp", "none",
            _shadowsocks("2022-blake3-aes-256-gcm", transport="udp", supports_udp=True)),
    Variant("shadowsocks-2022-chacha20", "shadowsocks", "tcp", "none", _shadowsocks("2022-blake3-chacha20-poly1305")),
    Variant("shadowsocks-2022-password-not-a-key", "shadowsocks", "tcp", "none",
            _shadowsocks("2022-blake3-aes-128-gcm", password="correct horse battery staple"),
            REFUSED_AT_VALIDATION, "a 2022 method's password must be Base64 keys of the method's key length"),
    Variant("shadowsocks-2022-key-too-short", "shadowsocks", "tcp", "none",
            _shadowsocks("2022-blake3-aes-256-gcm", password=base64.b64encode(b"k" * 16).decode()),
            REFUSED_AT_VALIDATION, "a 16-byte key for a 32-byte method"),
    # Hysteria2 over QUIC.
    Variant("hysteria2-h3", "hysteria2", "udp", "TLS, ALPN h3", _hysteria2(alpn=["h3"])),
    Variant("hysteria2-no-alpn", "hysteria2", "udp", "TLS", _hysteria2()),
    Variant("hysteria2-chrome", "hysteria2", "udp", "TLS, fingerprint chrome (not written: QUIC has no uTLS)",
            _hysteria2(fingerprint="chrome")),
    Variant("hysteria2-alpn-h2", "hysteria2", "udp", "TLS, ALPN h2 (written as given)", _hysteria2(alpn=["h2"])),
    Variant("hysteria2-ws", "hysteria2", "ws", "TLS",
            _simple("hysteria2", "ws", tls=_tls, credentials=_password_credentials, camouflage="http3_masquerade",
                    requires_udp=True, supports_udp=True),
            REFUSED_AT_VALIDATION, "ws and grpc carry only vless, vmess and trojan"),
    # naive.
    Variant("naive-tcp", "naive", "tcp", "TLS", _naive(), NAIVE_NOT_BUILT,
            "this core is built without the naive outbound; the document parses (unknown or mistyped members "
            "would fail first), the outbound is refused when it is created. The daemon learns that once from the "
            "core's check and skips naive profiles as candidates without rejecting the plan; a selection that "
            "leaves only naive is Blocked with no_eligible_profiles"),
    Variant("naive-tcp-alpn", "naive", "tcp", "TLS, ALPN h2 (not written: naive refuses alpn)", _naive(alpn=["h2"]),
            NAIVE_NOT_BUILT, "as naive-tcp"),
    Variant("naive-tcp-chrome", "naive", "tcp", "TLS, fingerprint chrome", _naive(fingerprint="chrome"),
            REFUSED_AT_VALIDATION, "naive takes no fingerprint"),
    # OpenVPN, TLS mode.
    Variant("openvpn-udp-ca-only", "openvpn", "udp", "TLS (CA, server name)", _openvpn()),
    Variant("openvpn-tcp-cert-tls-auth", "openvpn", "tcp",
            "client certificate, tls-auth with key-direction 1, auth SHA256, cipher AES-256-GCM",
            _openvpn("tcp", client_certificate=True, wrap="tls-auth",
                     directives=["key-direction 1", "auth SHA256", "cipher AES-256-GCM"])),
    Variant("openvpn-udp-tls-crypt-key-direction", "openvpn", "udp", "tls-crypt with key-direction 1",
            _openvpn(wrap="tls-crypt", directives=["key-direction 1"])),
    Variant("openvpn-udp-key-direction-no-wrap", "openvpn", "udp", "key-direction 0 without a control key",
            _openvpn(directives=["key-direction 0"])),
    Variant("openvpn-udp-cipher-list-tls13", "openvpn", "udp",
            "cipher AES-256-GCM:CHACHA20-POLY1305, tls-version-min 1.3",
            _openvpn(directives=["cipher AES-256-GCM:CHACHA20-POLY1305", "tls-version-min 1.3"])),
    Variant("openvpn-tcp-data-ciphers-and-cipher", "openvpn", "tcp",
            "data-ciphers AES-128-GCM:AES-256-GCM, cipher CHACHA20-POLY1305, auth SHA512",
            _openvpn("tcp", directives=["data-ciphers AES-128-GCM:AES-256-GCM", "cipher CHACHA20-POLY1305",
                                        "auth SHA512"])),
    Variant("openvpn-ws", "openvpn", "ws", "TLS (CA, server name)", _openvpn("ws"),
            REFUSED_AT_VALIDATION, "ws and grpc carry only vless, vmess and trojan"),
    # The core has a TUIC outbound, but a profile cannot name it.
    Variant("tuic-udp", "tuic", "udp", "TLS, ALPN h3",
            _simple("tuic", "udp", tls=lambda e: _tls(e, alpn=["h3"]), credentials=_uuid_credentials,
                    camouflage="none", requires_udp=True, supports_udp=True),
            REFUSED_AT_VALIDATION, "not a protocol of the profile record"),
]


def by_name(name):
    for v in VARIANTS:
        if v.name == name:
            return v
    raise KeyError(name)


def profile(variant, endpoint, now=None):
    """The complete wire-form profile of `variant` for `endpoint`, hash set;
    valid for connecting from `now` (default: the current time) for six hours."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    p = {
        "source": "lab", "server_managed": True, "config_available": True, "exclusion_reasons": None,
        "exit_country": "DE", "supports_tcp": True, "camouflage_validation_status": "verified",
        "measurement_origin": "", "measurement_time": None, "site_latency_ms": None, "site_throughput_mbps": None,
        "site_reliability": None, "schema_version": 1, "server_id": "matrix-" + variant.name,
        "endpoint_id": variant.name, "endpoint_group_id": "matrix", "transport_profile_id": variant.name,
        "config_version": "1", "profile_hash": "", "address": endpoint.address, "port": endpoint.port,
        "country": "DE", "camouflage_verified": True, "app_eligible": True, "security_eligible": True,
        "redistribution_allowed": True, "supports_udp": False, "requires_udp": False, "supports_ipv6": False,
        "last_checked_at": plans.rfc3339(now - datetime.timedelta(minutes=1)),
        "connect_before": plans.rfc3339(now + datetime.timedelta(hours=6)),
        "credentials_expire_at": plans.rfc3339(now + datetime.timedelta(days=1)),
    }
    p.update(variant.fields(endpoint))
    p["profile_hash"] = canonical.profile_digest(p)
    return p
