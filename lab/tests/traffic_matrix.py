#!/usr/bin/python3
"""Traffic through every profile variant the daemon can write, on the real core.

For each variant (protocol x transport x TLS shape), the lab's servers get an
endpoint of exactly that shape, the daemon's own document for it is made by
lab_tool (the daemon's CoreConfig), the real core's `check` is asked about it,
and, when it accepts, the core runs it in the client namespace while an HTTPS
request goes through its SOCKS5 entry to a probe origin and is read to the end:
the origin must see the server's exit address, and the stream must end clean.

Prints the table (variant, check, traffic) and fails when a row differs from
what is expected of it: accepted and carrying traffic, unless KNOWN says
otherwise and why. Runs without orvd (the document is the daemon's; the kill
switch is not what is tested here); the client core trusts the lab CA through
SSL_CERT_FILE, standing in for the daemon's private /etc/ssl/certs.

Usage: traffic_matrix.py --build-dir DIR [--markdown FILE]
Exit status 77 (skipped) when this machine cannot run the lab.
"""

import argparse
import base64
import datetime
import json
import os
import re
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import time
import uuid

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import netlab, plans, topology  # noqa: E402

SKIPPED = 77
SOCKS_PORT = 18080
FIRST_PORT = 9400
SERVER_ID, _, SERVER_ADDRESS, SERVER_EXIT = topology.SERVERS[0]
ORIGIN_ID, ORIGIN_HOST, ORIGIN_ADDRESS, _ = topology.ORIGINS[0]
TLS_NAME = SERVER_ID + ".orvane-lab.example"

# Rows that do not carry traffic, and why: (check accepted, traffic) -> reason.
KNOWN = {
    "vless-reality-vision": ("accepted", "stream end corrupted",
                             "with the Vision flow the pinned core corrupts the last record of every stream"),
    "vless-reality-no-fingerprint": ("refused", None, "the core requires uTLS for a REALITY client"),
    "hysteria2-fingerprint": ("accepted", "SOCKS5 CONNECT failed",
                              "the core accepts uTLS on Hysteria2 but cannot connect with it over QUIC"),
    "naive-h2": ("refused", None, "the pinned core is built without the naive outbound"),
    "openvpn-tls-auth": ("refused", None, "the pinned core is built without with_openvpn"),
}
# OpenVPN: the lab has no OpenVPN server (the pinned core cannot carry the
# client side at all), so its rows stop at check.
OVPN = "\n".join([
    "client", "dev tun", "proto tcp-client", "remote %s 1194" % SERVER_ADDRESS,
    "verify-x509-name vpn.orvane-lab.example name", "key-direction 1", "cipher AES-256-GCM", "<ca>",
    "-----BEGIN CERTIFICATE-----", "MIIB", "-----END CERTIFICATE-----", "</ca>", "<tls-auth>",
    "-----BEGIN OpenVPN Static key V1-----", "abcd", "-----END OpenVPN Static key V1-----", "</tls-auth>", "",
])
SERVERLESS = ("openvpn",)


def key(n):
    return base64.b64encode(os.urandom(n)).decode("ascii")


def variants():
    """(name, profile fields) for every shape: the lab profile's common fields
    come from plans.build_profiles, these override them."""
    vless = {"protocol": "vless", "credentials": {"uuid": str(uuid.uuid4())}}
    vmess = {"protocol": "vmess", "credentials": {"uuid": str(uuid.uuid4())}}
    trojan = {"protocol": "trojan", "credentials": {"password": secrets.token_hex(12)}}
    tls = {"server_name": TLS_NAME}
    ws = {"transport": "ws", "path": "/v", "host": "cdn.orvane-lab.example"}
    grpc = {"transport": "grpc", "path": "orvane.Tunnel"}
    out = []
    reality = {"server_name": plans.COVER_NAME, "short_id": plans.SHORT_ID}
    out += [
        ("vless-reality", dict(vless, transport="tcp", camouflage_type="reality",
                               tls=dict(reality, fingerprint="chrome"))),
        ("vless-reality-vision", dict(vless, transport="tcp", camouflage_type="reality",
                                      tls=dict(reality, fingerprint="chrome"),
                                      credentials=dict(vless["credentials"], flow="xtls-rprx-vision"))),
        ("vless-reality-no-fingerprint", dict(vless, transport="tcp", camouflage_type="reality", tls=dict(reality))),
        ("vless-tls-tcp", dict(vless, transport="tcp", tls=dict(tls, alpn=["h2", "http/1.1"]))),
        ("vless-tls-ws", dict(vless, tls=dict(tls), **ws)),
        ("vless-tls-grpc", dict(vless, tls=dict(tls, alpn=["h2"]), **grpc)),
        ("vmess-tls-tcp", dict(vmess, transport="tcp", tls=dict(tls))),
        ("vmess-tls-ws-firefox", dict(vmess, tls=dict(tls, fingerprint="firefox"), **ws)),
        ("vmess-tls-grpc", dict(vmess, tls=dict(tls), **grpc)),
        ("trojan-tls-tcp-safari", dict(trojan, transport="tcp", tls=dict(tls, fingerprint="safari"))),
        ("trojan-tls-ws", dict(trojan, tls=dict(tls, alpn=["h2", "http/1.1"]), **ws)),
        ("trojan-tls-grpc-chrome", dict(trojan, tls=dict(tls, fingerprint="chrome"), **grpc)),
        ("hysteria2", dict(protocol="hysteria2", transport="udp", requires_udp=True, supports_udp=True,
                           camouflage_type="http3_masquerade", tls=dict(tls, alpn=["h3"]),
                           credentials={"password": secrets.token_hex(12)})),
        ("hysteria2-no-alpn", dict(protocol="hysteria2", transport="udp", requires_udp=True, supports_udp=True,
                                   tls=dict(tls), credentials={"password": secrets.token_hex(12)})),
        ("hysteria2-fingerprint", dict(protocol="hysteria2", transport="udp", requires_udp=True, supports_udp=True,
                                       tls=dict(tls, alpn=["h3"], fingerprint="chrome"),
                                       credentials={"password": secrets.token_hex(12)})),
        ("naive-h2", dict(protocol="naive", transport="tcp", tls=dict(tls, alpn=["h2"]),
                          credentials={"username": "lab", "password": secrets.token_hex(12)})),
    ]
    out.append(("openvpn-tls-auth", dict(protocol="openvpn", transport="tcp", port=1194, camouflage_type="none",
                                         tls={}, credentials={}, openvpn=OVPN)))
    for method, password in (("aes-128-gcm", secrets.token_hex(8)), ("aes-256-gcm", secrets.token_hex(8)),
                             ("chacha20-ietf-poly1305", secrets.token_hex(8)),
                             ("2022-blake3-aes-128-gcm", key(16)), ("2022-blake3-aes-256-gcm", key(32)),
                             ("2022-blake3-chacha20-poly1305", key(32))):
        out.append(("shadowsocks-" + method, dict(protocol="shadowsocks", transport="tcp", supports_udp=True,
                                                  camouflage_type="none", tls={},
                                                  credentials={"method": method, "password": password})))
    return out


def variant_profiles(credentials):
    """Lab profiles, one per variant, each on its own port of the first server."""
    base = plans.build_profiles(credentials, datetime.datetime.now(datetime.timezone.utc))[0]
    profiles = []
    for i, (name, fields) in enumerate(variants()):
        p = dict(base, endpoint_id="%s-%s" % (SERVER_ID, name), port=FIRST_PORT + i, camouflage_type="tls",
                 camouflage_verified=False, camouflage_validation_status="unverified", requires_udp=False,
                 supports_udp=False, path="", host="")
        p.update(fields)
        if p["tls"].get("server_name") == plans.COVER_NAME:
            p["tls"]["reality_key"] = credentials[SERVER_ID]["reality_public_key"]
        for optional in ("path", "host"):
            if not p[optional]:
                del p[optional]
        profiles.append((name, p))
    return profiles


def socks_https(port, timeout=8.0):
    """GET /ip from the first origin through the core's SOCKS5 entry, read to
    the end of the stream. Returns (ok, detail)."""
    nonce = secrets.token_hex(8)
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        sock.sendall(b"\x05\x01\x02")
        if sock.recv(2) != b"\x05\x02":
            return False, "SOCKS5 greeting refused"
        sock.sendall(b"\x01\x05probe\x08" + b"password")
        if sock.recv(2) != b"\x01\x00":
            return False, "SOCKS5 authentication refused"
        host = ORIGIN_HOST.encode()
        sock.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack("!H", 443))
        reply = sock.recv(10)
        if len(reply) < 2 or reply[1] != 0:
            return False, "SOCKS5 CONNECT failed (%s)" % reply[1:2].hex()
        context = ssl.create_default_context(cafile=os.environ["LAB_CA"])
        tls = context.wrap_socket(sock, server_hostname=ORIGIN_HOST)
        tls.sendall(("GET /ip?nonce=%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                     % (nonce, ORIGIN_HOST)).encode())
        data = b""
        try:
            while True:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ssl.SSLError as e:
            if b"\r\n\r\n" in data:
                return False, "stream end corrupted (%s)" % e.reason
            raise
        answer = json.loads(data.partition(b"\r\n\r\n")[2])
        if answer.get("nonce") != nonce:
            return False, "wrong nonce"
        if answer.get("ip") != SERVER_EXIT:
            return False, "origin saw %s, not the exit %s" % (answer.get("ip"), SERVER_EXIT)
        return True, "exit %s" % SERVER_EXIT
    except (OSError, ValueError, ssl.SSLError) as e:
        return False, "failed: %s" % (e.__class__.__name__ + (": " + str(e) if str(e) else ""))
    finally:
        sock.close()


def document(build_dir, profile):
    profile = dict(profile, port=profile["port"])
    tool = os.path.join(build_dir, "lab", "lab_tool")
    done = subprocess.run([tool, "coreconfig", "probe", topology.CLIENT_UPLINK, str(SOCKS_PORT)],
                          input=json.dumps(profile).encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False, timeout=30)
    if done.returncode != 0:
        return None, done.stderr.decode(errors="replace").strip() or "lab_tool failed"
    # The document uses the password the SOCKS client here knows.
    doc = json.loads(done.stdout)
    doc["inbounds"][0]["users"] = [{"username": "probe", "password": "password"}]
    return doc, ""


def in_client(lab, argv, **kwargs):
    return [netlab.IP, "netns", "exec", lab.ns["client"]] + argv


def try_variant(lab, build_dir, name, profile, env):
    doc, why = document(build_dir, profile)
    if doc is None:
        return "not written", why
    path = os.path.join(lab.dir, "variant-%s.json" % name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    checked = subprocess.run(in_client(lab, [lab.core, "check", "-c", path]), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, timeout=30, check=False)
    if checked.returncode != 0:
        said = re.sub(r"\x1b\[[0-9;]*m", "", checked.stdout.decode(errors="replace")).strip().splitlines()
        return "refused", said[-1][:200] if said else "exit %d" % checked.returncode
    core = subprocess.Popen(in_client(lab, [lab.core, "run", "-c", path]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 10
        while not listening(lab):
            if core.poll() is not None or time.monotonic() > deadline:
                return "accepted", "the core did not start (exit %s)" % core.poll()
            time.sleep(0.05)
        result = subprocess.run(in_client(lab, [netlab.PYTHON, os.path.abspath(__file__), "--fetch",
                                                str(SOCKS_PORT)]),
                                stdout=subprocess.PIPE, env=env, timeout=30, check=False)
        try:
            ok, detail = json.loads(result.stdout)
        except ValueError:
            ok, detail = False, "no result from the fetch"
        return "accepted", "ok" if ok else detail
    finally:
        netlab.terminate(core, timeout=5)


def listening(lab):
    probe = subprocess.run(in_client(lab, [netlab.PYTHON, "-c",
                                           "import socket;socket.create_connection(('127.0.0.1',%d),0.2)"
                                           % SOCKS_PORT]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return probe.returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    parser.add_argument("--markdown")
    parser.add_argument("--fetch", type=int, help=argparse.SUPPRESS)  # inside the client namespace
    args = parser.parse_args()
    if args.fetch:
        print(json.dumps(socks_https(args.fetch)))
        return 0
    if os.geteuid() != 0:
        print("skipped: the lab needs root")
        return SKIPPED
    import demo  # the lab's constants

    try:
        netlab.preflight()
        constants = demo.lab_constants(args.build_dir)
    except netlab.LabError as e:
        print("skipped: %s" % e)
        return SKIPPED
    lab = netlab.Lab(args.build_dir, constants)
    failures = []
    rows = []
    try:
        matrix = []

        def extra(credentials):
            matrix.extend(variant_profiles(credentials))
            return [p for _, p in matrix if p["protocol"] not in SERVERLESS]

        lab.up(daemon=False, extra_profiles=extra)
        bundle = os.path.join(lab.dir, "trust.pem")
        with open(bundle, "wb") as out, open(os.path.join(lab.state, "ca.pem"), "rb") as ca:
            out.write(ca.read())
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SSL_CERT_FILE": bundle,
               "LAB_CA": os.path.join(lab.state, "ca.pem")}
        for name, profile in matrix:
            check, traffic = try_variant(lab, args.build_dir, name, profile, env)
            rows.append((name, profile, check, traffic))
            print("%-34s check %-11s traffic %s" % (name, check, traffic), flush=True)
            known = KNOWN.get(name)
            if known:
                if check != known[0] or (known[1] and not traffic.startswith(known[1])):
                    failures.append("%s: expected %s/%s (%s), got %s/%s" % (name, known[0], known[1], known[2],
                                                                           check, traffic))
            elif (check, traffic) != ("accepted", "ok"):
                failures.append("%s: check %s, traffic %s" % (name, check, traffic))
    except netlab.LabError as e:
        failures.append(str(e))
    finally:
        failures += ["teardown: %s" % p for p in lab.down()]
    if args.markdown and rows:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(table(rows))
    for f in failures:
        print("FAILED: %s" % f)
    print("traffic matrix: %s (%d variants)" % ("passed" if not failures else "FAILED", len(rows)))
    return 1 if failures else 0


def table(rows):
    lines = ["| variant | protocol | transport | TLS | `check` | traffic end to end |", "|---|---|---|---|---|---|"]
    for name, p, check, traffic in rows:
        t = p.get("tls") or {}
        shape = ", ".join(x for x in (
            "REALITY" if t.get("reality_key") else ("TLS" if p["protocol"] != "shadowsocks" else "none"),
            "fingerprint " + t["fingerprint"] if t.get("fingerprint") else "",
            "ALPN " + "/".join(t["alpn"]) if t.get("alpn") else "",
            "flow " + p["credentials"]["flow"] if p["credentials"].get("flow") else "",
            p["credentials"].get("method", "")) if x)
        reason = KNOWN.get(name, (None, None, ""))[2]
        lines.append("| %s | %s | %s | %s | %s | %s |" % (name, p["protocol"], p["transport"], shape, check,
                                                         traffic + (" (%s)" % reason if reason else "")))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
