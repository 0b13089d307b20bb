"""The lab service: the app API, the probe origins, the Google check host,
throughput downloads and DNS for every lab host. Runs inside the lab's
"internet" namespace; every host name shares one HTTPS listener on port 443
and is told apart by the request's Host header.

The resolver also answers DNS over HTTPS (RFC 8484 POST, /dns-query) on the
DoH host, which is how a core's DNS through the tunnel reaches it.

Usage: service.py --state DIR --api-host NAME --google-host NAME --doh-host NAME [--servers real|standin]
"""

import argparse
import datetime
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from dnslib import QTYPE, RCODE, RR, A, DNSRecord
from dnslib.server import BaseResolver, DNSServer

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import canonical, faults, pki, plans, topology  # noqa: E402

API_PREFIX = "/api/app/v1"
ACCESS_LIFETIME = datetime.timedelta(seconds=120)  # short-lived: the daemon refreshes after a minute
REFRESH_LIFETIME = datetime.timedelta(hours=12)
PLAN_LIFETIME = datetime.timedelta(minutes=10)
DOWNLOAD_BYTES = 8 * 1024 * 1024
MAX_REQUEST_BODY = 65536
REQUESTS_LOG = "requests.jsonl"
DNS_MESSAGE = "application/dns-message"


def now():
    return datetime.datetime.now(datetime.timezone.utc)


class Tokens:
    """Issued access and refresh tokens; a refresh token works once."""

    def __init__(self):
        self._lock = threading.Lock()
        self._access = {}
        self._refresh = {}

    def issue(self):
        access, refresh = secrets.token_hex(24), secrets.token_hex(24)
        expires = now() + ACCESS_LIFETIME
        with self._lock:
            self._access[access] = expires
            self._refresh[refresh] = now() + REFRESH_LIFETIME
        return {"access_token": access, "refresh_token": refresh, "expires_at": plans.rfc3339(expires)}

    def refresh(self, token):
        with self._lock:
            expires = self._refresh.pop(token, None)
        if expires is None or expires <= now():
            return None
        return self.issue()

    def valid(self, access):
        with self._lock:
            expires = self._access.get(access)
        return expires is not None and expires > now()


class Lab:
    def __init__(self, args):
        self.state = args.state
        self.api_host = args.api_host
        self.google_host = args.google_host
        self.faults_path = os.path.join(args.state, "faults.json")
        with open(os.path.join(args.state, "credentials.json"), encoding="utf-8") as f:
            credentials = json.load(f)
        self.profiles = plans.build_profiles(credentials, now(), args.servers)
        self.signing_key = pki.load_signing_key(os.path.join(args.state, "signing.key"))
        self.tokens = Tokens()
        self.hosts = topology.host_table(args.api_host, args.google_host, args.doh_host)
        self.doh_host = args.doh_host
        self.resolver = Resolver(self.hosts)
        self.origin_hosts = {o[1] for o in topology.ORIGINS}
        self.log_lock = threading.Lock()
        self.log_file = open(os.path.join(args.state, "service.log"), "a", encoding="utf-8", buffering=1)
        self.requests_file = open(os.path.join(args.state, REQUESTS_LOG), "a", encoding="utf-8", buffering=1)

    def log(self, text):
        with self.log_lock:
            self.log_file.write("%s %s\n" % (now().strftime("%H:%M:%S.%f")[:-3], text))

    def faults(self):
        return faults.load(self.faults_path)

    def record(self, kind, **fields):
        """One line per API request as it arrives and per Google check as it is
        answered, on the machine's monotonic clock, so that tests can tell
        when the daemon asked and what it was told."""
        with self.log_lock:
            self.requests_file.write(json.dumps(dict(fields, t=time.monotonic(), kind=kind)) + "\n")


def error_body(code):
    return json.dumps({"error": {"code": code}}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orvane-lab"
    sys_version = ""
    lab = None  # set before serving

    def log_message(self, fmt, *args):
        self.lab.log("%s %s" % (self.client_address[0], fmt % args))

    # --- plumbing ---------------------------------------------------------

    def send(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body and self.command != "HEAD" and status != 204:
            self.wfile.write(body)

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return None
        if length < 0 or length > MAX_REQUEST_BODY:
            return None
        return self.rfile.read(length)

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        host = self.host()
        url = urllib.parse.urlsplit(self.path)
        if host == self.lab.api_host:
            return self.api(url)
        if host in self.lab.origin_hosts:
            return self.origin(url)
        if host == self.lab.google_host and url.path == "/generate_204":
            return self.google()
        if host in (self.lab.doh_host, topology.DNS_ADDRESS) and url.path == "/dns-query":
            return self.dns_query()
        self.send(404, error_body("not_found"))

    # --- the Google connectivity check -----------------------------------

    def google(self):
        failing = self.lab.faults()["google_fail_server"]
        server = topology.server_by_exit(self.client_address[0])
        passed = not (failing and server and server[0] == failing)
        self.lab.record("google", server=server[0] if server else "", passed=passed)
        if not passed:
            return self.send(503, b"", content_type="text/plain")
        self.send(204)

    # --- DNS over HTTPS -----------------------------------------------------

    def dns_query(self):
        body = self.read_body() if self.command == "POST" else None
        if not body or self.headers.get("Content-Type") != DNS_MESSAGE:
            return self.send(400, error_body("bad_request"))
        try:
            request = DNSRecord.parse(body)
        except Exception:  # dnslib raises several kinds on malformed input
            return self.send(400, error_body("bad_request"))
        reply = self.lab.resolver.resolve(request, None)
        self.send(200, reply.pack(), content_type=DNS_MESSAGE)

    # --- probe origins -----------------------------------------------------

    def origin(self, url):
        f = self.lab.faults()
        if f["dead_origins"]:
            return self.send(503, error_body("origin_unavailable"))
        through = topology.server_by_exit(self.client_address[0])
        if f["slow_origins"] and through and through[0] == f["slow_origins"]:
            time.sleep(faults.SLOW_ORIGIN_SECONDS)
        if url.path == "/ip" and self.command == "GET":
            query = urllib.parse.parse_qs(url.query)
            nonce = (query.get("nonce") or [""])[0]
            caller = "10.9.8.7" if f["origin_private_ip"] else self.client_address[0]
            self.abrupt_close = (query.get("tls_close") or [""])[0] == "abrupt"
            if self.abrupt_close:
                self.close_connection = True
            return self.send(200, json.dumps({"nonce": nonce, "ip": caller}).encode())
        if url.path == "/download" and self.command == "GET":
            return self.download()
        self.send(404, error_body("not_found"))

    def download(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(DOWNLOAD_BYTES))
        self.end_headers()
        chunk = b"\0" * 65536
        try:
            for _ in range(DOWNLOAD_BYTES // len(chunk)):
                self.wfile.write(chunk)
        except OSError:
            self.close_connection = True  # the client stops reading once it has measured enough

    # --- the app API ---------------------------------------------------------

    def api(self, url):
        self.lab.record("api", method=self.command, path=url.path)
        f = self.lab.faults()
        body = self.read_body() if self.command == "POST" else b""
        if body is None:
            return self.send(413, error_body("request_too_large"))
        if f["rate_limit"] > 0:
            return self.send(429, error_body("rate_limited"), headers=[("Retry-After", str(f["rate_limit"]))])
        if f["server_error"]:
            return self.send(503, error_body("maintenance"))
        route = (self.command, url.path[len(API_PREFIX):] if url.path.startswith(API_PREFIX) else None)
        if route == ("POST", "/installations"):
            return self.send(201, json.dumps(self.lab.tokens.issue()).encode())
        if route == ("POST", "/auth/refresh"):
            request = self.json_object(body)
            issued = self.lab.tokens.refresh(str(request.get("refresh_token", ""))) if request else None
            if issued is None:
                return self.send(401, error_body("refresh_invalid"))
            return self.send(200, json.dumps(issued).encode())
        if route[1] in ("/connection-plans", "/servers"):
            auth = self.headers.get("Authorization") or ""
            if not auth.startswith("Bearer ") or not self.lab.tokens.valid(auth[len("Bearer "):]):
                return self.send(401, error_body("unauthorized"))
        if route == ("POST", "/connection-plans"):
            return self.connection_plan(self.json_object(body), f)
        if route == ("GET", "/servers"):
            return self.send(200, self.catalog())
        self.send(404, error_body("not_found"))

    @staticmethod
    def json_object(body):
        try:
            value = json.loads(body or b"null")
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def connection_plan(self, request, f):
        if request is None or not isinstance(request.get("selection"), dict):
            return self.send(400, error_body("bad_request"))
        selection = request["selection"]
        chosen = plans.page(self.lab.profiles, selection, str(request.get("after_server") or ""))
        if not chosen:
            return self.send(404, error_body("no_eligible_profiles"))
        chosen = [dict(p) for p in chosen]
        if f["short_credentials"]:
            shortened = plans.rfc3339(now() + datetime.timedelta(seconds=faults.SHORT_CREDENTIALS_SECONDS))
            for p in chosen:
                if p["server_id"] == f["short_credentials"]:
                    p["credentials_expire_at"] = shortened
                    p["profile_hash"] = canonical.profile_digest(p)
        if f["wrong_digest"]:
            chosen[-1]["profile_hash"] = "0" * 64
        expires = now() + (-datetime.timedelta(minutes=1) if f["expired_plan"] else PLAN_LIFETIME)
        payload = plans.plan_payload(chosen, plans.rfc3339(expires), plans.probe_origins())
        self.lab.log("plan for %s after %r: %s" % (
            json.dumps(selection, sort_keys=True), request.get("after_server"),
            ", ".join(p["server_id"] + "/" + p["protocol"] for p in chosen)))
        self.send(200, plans.sign_plan(self.lab.signing_key, payload, corrupt_signature=f["bad_signature"]))

    def catalog(self):
        records = []
        for p in self.lab.profiles:
            records.append({
                "server_id": p["server_id"], "country": p["country"], "protocol": p["protocol"],
                "site_throughput_mbps": p.get("site_throughput_mbps"),
            })
        return json.dumps({"records": records}).encode()


class TLSServer(ThreadingHTTPServer):
    """TLS is negotiated on each connection's own thread, so a slow client
    never holds up the accept loop. A connection ends as TLS asks of every
    peer: close_notify, then the socket is closed (without waiting for the
    client's own close_notify). A request that asks for it (`tls_close=abrupt`)
    ends its connection without close_notify instead, as a careless server
    would."""

    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        request.settimeout(10)
        # Python's TLS 1.3 server writes its session tickets and each answer's
        # header and body separately; with Nagle's algorithm every second
        # small write waits for the client's delayed ACK (about 40 ms).
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        handler = None
        try:
            handler = self.RequestHandlerClass(conn, client_address, self)
        finally:
            if not getattr(handler, "abrupt_close", False):
                send_close_notify(conn)
            try:
                conn.close()
            except OSError:
                pass


def send_close_notify(conn):
    """Sends close_notify on `conn` and returns at once: on a non-blocking
    socket the shutdown stops where it would wait for the peer's alert."""
    try:
        conn.setblocking(False)
        conn.unwrap()
    except (OSError, ValueError, ssl.SSLError):
        pass


class Resolver(BaseResolver):
    """A records for lab hosts; an empty answer for other types of a known
    name; NXDOMAIN for everything else."""

    def __init__(self, hosts):
        self.hosts = {h.lower().rstrip("."): a for h, a in hosts.items()}

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).lower().rstrip(".")
        address = self.hosts.get(name)
        if address is None:
            reply.header.rcode = RCODE.NXDOMAIN
        elif request.q.qtype in (QTYPE.A, QTYPE.ANY):
            reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(address), ttl=30))
        return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--api-host", required=True)
    parser.add_argument("--google-host", required=True)
    parser.add_argument("--doh-host", required=True)
    parser.add_argument("--servers", choices=plans.SERVER_SETS, default="real")
    args = parser.parse_args()

    lab = Lab(args)
    Handler.lab = lab
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(os.path.join(args.state, "server.pem"), os.path.join(args.state, "server.key"))
    TLSServer.tls = tls
    https = TLSServer(("0.0.0.0", 443), Handler)

    dns = [DNSServer(lab.resolver, address=topology.DNS_ADDRESS, port=53, tcp=tcp, logger=_QuietDNSLogger())
           for tcp in (False, True)]
    for server in dns:
        server.start_thread()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    worker = threading.Thread(target=https.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    worker.start()
    with open(os.path.join(args.state, "service.ready"), "w") as f:
        f.write("ready\n")
    lab.log("serving")
    stop.wait()
    https.shutdown()
    https.server_close()
    for server in dns:
        server.stop()
    lab.log("stopped")


class _QuietDNSLogger:
    def __getattr__(self, name):
        return lambda *args, **kwargs: None


if __name__ == "__main__":
    socket.setdefaulttimeout(None)
    main()
