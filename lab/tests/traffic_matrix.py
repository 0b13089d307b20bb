#!/usr/bin/python3
"""Traffic through every profile variant the daemon can write, on the real core.

For each variant (protocol x transport x TLS shape), the lab's servers get an
endpoint of exactly that shape, the daemon's own document for it is made by
lab_tool (the daemon's CoreConfig), the real core's `check` is asked about it,
and, when it accepts, the core runs it in the client namespace while an HTTPS
request goes through its SOCKS5 entry to a probe origin and is read to the end:
the origin must see the server's exit address, and the stream must end clean.

A second request asks the origin to end its TLS stream without close_notify,
as careless servers do. Every variant must carry that one clean as well, but
for the Vision flow: the pinned core closes a Vision connection through its
outer TLS session after it has switched to passing the inner stream raw, so the
outer session's encrypted close_notify lands as a last record in the inner
stream, and a reader that reads past the end (no close_notify of its own came)
fails on it. A peer that ends its stream with close_notify, as TLS requires,
never reads that far. The matrix keeps that flaw in view: it fails when a
Vision row no longer shows it (then the note in lab/README.md goes).

Prints the table (variant, check, traffic) and fails when a row differs from
what is expected of it. Runs without orvd (the document is the daemon's; the kill
switch is not what is tested here); the client core trusts the lab CA through
SSL_CERT_FILE, standing in for the daemon's private /etc/ssl/certs.

Usage: traffic_matrix.py --build-dir DIR [--markdown FILE] [--only REGEX]
Exit status 77 (skipped) when this machine cannot run the lab.
"""

import argparse
import base64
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
from orvlab import canonical, netlab, plans, topology, variants  # noqa: E402

SKIPPED = 77
SOCKS_PORT = 18080
FIRST_PORT = 9400
CONNECT_RETRY_SECONDS = 10
SERVER_ID, _, SERVER_ADDRESS, SERVER_EXIT = topology.SERVERS[0]
ORIGIN_ID, ORIGIN_HOST, ORIGIN_ADDRESS, _ = topology.ORIGINS[0]
TLS_NAME = SERVER_ID + ".orvane-lab.example"
CORRUPTED = "stream end corrupted"


def ends_corrupted_without_close_notify(profile):
    """Whether the pinned core corrupts the end of a stream whose origin ends
    without close_notify (the Vision flow; see above)."""
    return profile["protocol"] == "vless" and profile["credentials"].get("flow") == "xtls-rprx-vision"

def openvpn_material(credentials):
    """The lab's OpenVPN PKI (the servers' core holds its server certificate)."""
    m = credentials["openvpn"]
    return variants.OpenVPNMaterial(ca=m["ca"], cert=m["cert"], key=m["key"], tls_auth=m["tls_auth"],
                                    tls_crypt=m["tls_crypt"], server_name=m["server_name"])


def endpoint_for(credentials, port, material):
    """A variant's endpoint on the first server: its address, the lab's TLS
    name and REALITY key pair, fresh secrets."""
    creds = credentials[SERVER_ID]
    return variants.Endpoint(
        address=SERVER_ADDRESS, port=port, server_name=TLS_NAME, uuid=str(uuid.uuid4()),
        password="pw-" + secrets.token_hex(8), username="lab", reality_public_key=creds["reality_public_key"],
        reality_short_id=plans.SHORT_ID,
        ss_2022_keys={m: base64.b64encode(os.urandom(n)).decode() for m, n in variants.SS_KEY_BYTES.items()},
        openvpn=material, openvpn_port=port)


def runnable(variant):
    """Variants whose document the daemon writes and the core accepts."""
    return variant.expect == variants.ACCEPTED


def variant_profiles(credentials, only=None):
    """(variant, profile) for every runnable variant of the shared table (or
    those whose name matches `only`), each on its own port of the first server."""
    out = []
    material = openvpn_material(credentials)
    chosen = (v for v in variants.VARIANTS if runnable(v) and (not only or re.search(only, v.name)))
    for i, v in enumerate(chosen):
        p = variants.profile(v, endpoint_for(credentials, FIRST_PORT + i, material))
        p["server_id"] = SERVER_ID  # served by the first server, leaving from its exit
        p["profile_hash"] = canonical.profile_digest(p)
        out.append((v, p))
    return out


def socks_https(port, abrupt=False, timeout=8.0):
    """GET /ip from the first origin through the core's SOCKS5 entry, read to
    the end of the stream; with `abrupt` the origin ends its TLS stream without
    close_notify. Returns (ok, detail)."""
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
        tls.sendall(("GET /ip?nonce=%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                     % (nonce, "&tls_close=abrupt" if abrupt else "", ORIGIN_HOST)).encode())
        data = b""
        try:
            while True:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ssl.SSLError as e:
            if b"\r\n\r\n" in data:
                return False, "%s (%s)" % (CORRUPTED, e.reason)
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
    """(check, traffic, traffic when the origin ends without close_notify)."""
    doc, why = document(build_dir, profile)
    if doc is None:
        return "not written", why, ""
    path = os.path.join(lab.dir, "variant-%s.json" % name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    checked = subprocess.run(in_client(lab, [lab.core, "check", "-c", path]), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, timeout=30, check=False)
    if checked.returncode != 0:
        said = re.sub(r"\x1b\[[0-9;]*m", "", checked.stdout.decode(errors="replace")).strip().splitlines()
        return "refused", said[-1][:200] if said else "exit %d" % checked.returncode, ""
    core = subprocess.Popen(in_client(lab, [lab.core, "run", "-c", path]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 10
        while not listening(lab):
            if core.poll() is not None or time.monotonic() > deadline:
                return "accepted", "the core did not start (exit %s)" % core.poll(), ""
            time.sleep(0.05)
        return "accepted", fetch(lab, env), fetch(lab, env, abrupt=True)
    finally:
        netlab.terminate(core, timeout=5)


def fetch(lab, env, abrupt=False):
    """"ok" when a fetch through the running core reads to a clean end, else
    what went wrong. The core dials its server when the first stream comes; on
    a loaded machine a handshake over UDP (OpenVPN) can outlast that first
    dial (one took over two seconds at load 10), so a refused CONNECT is
    tried again, a second apart, for up to CONNECT_RETRY_SECONDS."""
    deadline = time.monotonic() + CONNECT_RETRY_SECONDS
    while True:
        result = subprocess.run(in_client(lab, [netlab.PYTHON, os.path.abspath(__file__), "--fetch", str(SOCKS_PORT)]
                                          + (["--abrupt"] if abrupt else [])),
                                stdout=subprocess.PIPE, env=env, timeout=30, check=False)
        try:
            ok, detail = json.loads(result.stdout)
        except ValueError:
            ok, detail = False, "no result from the fetch"
        if ok or not detail.startswith("SOCKS5 CONNECT failed") or time.monotonic() > deadline:
            break
        time.sleep(1.0)
    return "ok" if ok else detail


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
    parser.add_argument("--only", help="run only the variants whose name matches this regular expression")
    parser.add_argument("--fetch", type=int, help=argparse.SUPPRESS)  # inside the client namespace
    parser.add_argument("--abrupt", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.fetch:
        print(json.dumps(socks_https(args.fetch, args.abrupt)))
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
            matrix.extend(variant_profiles(credentials, args.only))
            return [p for _, p in matrix]

        lab.up(daemon=False, extra_profiles=extra)
        bundle = os.path.join(lab.dir, "trust.pem")
        with open(bundle, "wb") as out, open(os.path.join(lab.state, "ca.pem"), "rb") as ca:
            out.write(ca.read())
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SSL_CERT_FILE": bundle,
               "LAB_CA": os.path.join(lab.state, "ca.pem")}
        for variant, profile in matrix:
            check, traffic, abrupt = try_variant(lab, args.build_dir, variant.name, profile, env)
            rows.append((variant, check, traffic, abrupt))
            print("%-42s check %-9s traffic %s; origin without close_notify: %s"
                  % (variant.name, check, traffic, abrupt), flush=True)
            if (check, traffic) != ("accepted", "ok"):
                failures.append("%s: check %s, traffic %s" % (variant.name, check, traffic))
            elif ends_corrupted_without_close_notify(profile) != abrupt.startswith(CORRUPTED) or (
                    not abrupt.startswith(CORRUPTED) and abrupt != "ok"):
                failures.append("%s: from an origin that ends without close_notify: %s (expected %s)" % (
                    variant.name, abrupt, CORRUPTED if ends_corrupted_without_close_notify(profile) else "ok"))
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
    """Every variant of the shared table: the traffic columns for those run here."""
    ran = {v.name: (check, traffic, abrupt) for v, check, traffic, abrupt in rows}
    lines = ["| Variant | Protocol | Transport | TLS | Traffic end to end | Origin ends without close_notify |",
             "|---|---|---|---|---|---|"]
    for v in variants.VARIANTS:
        if v.name in ran:
            check, traffic, abrupt = ran[v.name]
            cells = (traffic, abrupt) if check == "accepted" else ("check %s: %s" % (check, traffic), "")
        else:
            cells = ("not run: %s" % v.expect, "")
        lines.append("| %s | %s | %s | %s | %s | %s |" % ((v.name, v.protocol, v.transport, v.tls) + cells))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
