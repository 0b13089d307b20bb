#!/usr/bin/python3
"""Stand-in for the proxy core in the lab.

  check -c FILE   exit 0 when FILE is a configuration document of exactly the
                  shape the daemon writes, else print why and exit 1
  run -c FILE     serve the authenticated SOCKS5 entry and relay every CONNECT
                  through the lab's VPN server named in the document, from a
                  socket bound to its bind_interface; with a TUN inbound, also
                  keep orv0 up with the routes that send the machine's traffic
                  into it and relay its packets to the VPN server. Exits on
                  SIGINT or SIGTERM after removing what it created.

The relay protocol to the VPN server: one JSON header line
{"secret", "kind": "connect"|"packets", "host", "port"}, one JSON answer line
{"ok": true} and then the stream, or 2-byte length-framed IP packets.

Self-contained on purpose: the daemon pins this one file by its digest.
The environment variable ORV_LAB_FAULTS may name the lab's fault-switch file.
"""

import fcntl
import ipaddress
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
SO_BINDTODEVICE = 25
IP = "/usr/sbin/ip"
TUN_NAME = "orv0"
ID_PATTERN = re.compile(r"[A-Za-z0-9_.:-]{1,128}")
PROTOCOLS = ("vless", "vmess", "trojan", "shadowsocks", "hysteria2", "naive")


class Invalid(Exception):
    pass


# --- strict reading of the configuration document ---------------------------


def _no_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise Invalid("duplicate key %r" % key)
        obj[key] = value
    return obj


def _obj(value, where, required, optional=()):
    if type(value) is not dict:
        raise Invalid("%s: not an object" % where)
    unknown = set(value) - set(required) - set(optional)
    if unknown:
        raise Invalid("%s: unknown keys %s" % (where, sorted(unknown)))
    missing = set(required) - set(value)
    if missing:
        raise Invalid("%s: missing keys %s" % (where, sorted(missing)))
    return value


def _is(value, kind, where, allow_empty=True):
    if type(value) is not kind:
        raise Invalid("%s: not a %s" % (where, kind.__name__))
    if kind is str and not allow_empty and value == "":
        raise Invalid("%s: empty" % where)
    return value


def _const(value, expected, where):
    if type(value) is not type(expected) or value != expected:
        raise Invalid("%s: must be %r" % (where, expected))


def _port(value, where):
    if type(value) is not int or not 1 <= value <= 65535:
        raise Invalid("%s: not a port" % where)


def _strings(value, where, allow_empty_list=False):
    if type(value) is not list or (not value and not allow_empty_list):
        raise Invalid("%s: not a non-empty list" % where)
    for i, item in enumerate(value):
        _is(item, str, "%s[%d]" % (where, i), allow_empty=False)


def _ip(value, where):
    try:
        ipaddress.ip_address(_is(value, str, where))
    except ValueError:
        raise Invalid("%s: not an IP address" % where) from None


def _check_socks(inbound):
    _obj(inbound, "socks inbound", ("type", "tag", "listen", "listen_port", "users"))
    _const(inbound["type"], "socks", "socks.type")
    _const(inbound["tag"], "probe", "socks.tag")
    _const(inbound["listen"], "127.0.0.1", "socks.listen")
    _port(inbound["listen_port"], "socks.listen_port")
    users = inbound["users"]
    if type(users) is not list or len(users) != 1:
        raise Invalid("socks.users: exactly one user")
    _obj(users[0], "socks user", ("username", "password"))
    for key in ("username", "password"):
        _is(users[0][key], str, "socks user " + key, allow_empty=False)
        if len(users[0][key].encode()) > 255:
            raise Invalid("socks user %s: too long" % key)


def _check_tun(inbound):
    _obj(inbound, "tun inbound",
         ("type", "tag", "interface_name", "address", "mtu", "auto_route", "strict_route", "stack"))
    _const(inbound["type"], "tun", "tun.type")
    _const(inbound["tag"], "system", "tun.tag")
    _const(inbound["interface_name"], TUN_NAME, "tun.interface_name")
    _const(inbound["address"], ["172.29.253.1/30"], "tun.address")
    _const(inbound["mtu"], 1400, "tun.mtu")
    _const(inbound["auto_route"], True, "tun.auto_route")
    _const(inbound["strict_route"], True, "tun.strict_route")
    _const(inbound["stack"], "gvisor", "tun.stack")


def _check_dns(dns):
    _obj(dns, "dns", ("servers", "final", "strategy"))
    _const(dns["final"], "protected-dns", "dns.final")
    _const(dns["strategy"], "ipv4_only", "dns.strategy")
    servers = dns["servers"]
    if type(servers) is not list or len(servers) != 1:
        raise Invalid("dns.servers: exactly one server")
    s = _obj(servers[0], "dns server", ("type", "tag", "server", "server_port", "path", "tls", "detour"))
    _const(s["type"], "https", "dns server type")
    _const(s["tag"], "protected-dns", "dns server tag")
    _const(s["server"], "1.1.1.1", "dns server address")
    _const(s["server_port"], 443, "dns server port")
    _const(s["path"], "/dns-query", "dns server path")
    _const(s["detour"], "vpn", "dns server detour")
    tls = _obj(s["tls"], "dns server tls", ("enabled", "server_name"))
    _const(tls["enabled"], True, "dns tls enabled")
    _is(tls["server_name"], str, "dns tls server_name", allow_empty=False)


def _check_route(route):
    _obj(route, "route", ("rules", "final", "default_domain_resolver"))
    _const(route["final"], "vpn", "route.final")
    _const(route["default_domain_resolver"], "protected-dns", "route.default_domain_resolver")
    rules = route["rules"]
    head = [{"port": 53, "action": "hijack-dns"}]
    tail = [{"ip_version": 6, "action": "reject"}, {"ip_is_private": True, "action": "reject"}]
    with_udp = head + [{"network": "udp", "action": "reject"}] + tail
    if not (_same(rules, head + tail) or _same(rules, with_udp)):
        raise Invalid("route.rules: not the expected rules")


def _same(a, b):
    """Equality that tells JSON true from 1."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return a == b


def _check_tls(tls, protocol):
    # As the real core: naive takes no min_version, alpn or utls; QUIC
    # (hysteria2) has no uTLS; REALITY runs only over uTLS.
    naive = protocol == "naive"
    required = ("enabled", "server_name") if naive else ("enabled", "server_name", "min_version")
    if naive:
        optional = ("reality",)
    elif protocol == "hysteria2":
        optional = ("alpn", "reality")
    else:
        optional = ("alpn", "utls", "reality")
    _obj(tls, "tls", required, optional)
    if "reality" in tls and not naive and "utls" not in tls:
        raise Invalid("tls.reality: needs tls.utls")
    _const(tls["enabled"], True, "tls.enabled")
    _is(tls["server_name"], str, "tls.server_name")
    if not naive:
        _const(tls["min_version"], "1.2", "tls.min_version")
    if "alpn" in tls:
        _strings(tls["alpn"], "tls.alpn")
    if "utls" in tls:
        _obj(tls["utls"], "tls.utls", ("enabled", "fingerprint"))
        _const(tls["utls"]["enabled"], True, "tls.utls.enabled")
        _is(tls["utls"]["fingerprint"], str, "tls.utls.fingerprint", allow_empty=False)
    if "reality" in tls:
        _obj(tls["reality"], "tls.reality", ("enabled", "public_key", "short_id"))
        _const(tls["reality"]["enabled"], True, "tls.reality.enabled")
        _is(tls["reality"]["public_key"], str, "tls.reality.public_key", allow_empty=False)
        _is(tls["reality"]["short_id"], str, "tls.reality.short_id")


def _check_transport(transport):
    _is(transport, dict, "transport")
    kind = transport.get("type")
    if kind == "ws":
        _obj(transport, "transport", ("type", "path"), ("headers",))
        _is(transport["path"], str, "transport.path")
        if "headers" in transport:
            _obj(transport["headers"], "transport.headers", ("Host",))
            _is(transport["headers"]["Host"], str, "transport.headers.Host", allow_empty=False)
    elif kind == "grpc":
        _obj(transport, "transport", ("type", "service_name"))
        _is(transport["service_name"], str, "transport.service_name")
    else:
        raise Invalid("transport.type: neither ws nor grpc")


PROTOCOL_MEMBERS = {
    "vless": (("uuid",), ("flow",)),
    "vmess": (("uuid", "security", "alter_id"), ()),
    "trojan": (("password",), ()),
    "hysteria2": (("password",), ()),
    "shadowsocks": (("method", "password"), ()),
    "naive": (("username", "password"), ()),
}


def _check_outbound(out):
    _is(out, dict, "outbound")
    protocol = out.get("type")
    if protocol not in PROTOCOLS:
        raise Invalid("outbound.type: unknown protocol %r" % protocol)
    required, optional = PROTOCOL_MEMBERS[protocol]
    common = ("type", "tag", "server", "server_port", "bind_interface")
    extra_optional = ("transport",) if protocol in ("vless", "vmess", "trojan") else ()
    tls_key = () if protocol == "shadowsocks" else ("tls",)
    _obj(out, "outbound", common + required + tls_key, optional + extra_optional)
    _const(out["tag"], "vpn", "outbound.tag")
    _ip(out["server"], "outbound.server")
    _port(out["server_port"], "outbound.server_port")
    _bind_interface(out["bind_interface"])
    if tls_key:
        _check_tls(out["tls"], protocol)
    if "transport" in out:
        _check_transport(out["transport"])
    if protocol == "vmess":
        _const(out["security"], "auto", "outbound.security")
        _const(out["alter_id"], 0, "outbound.alter_id")
        _is(out["uuid"], str, "outbound.uuid", allow_empty=False)
        return
    for key in required:
        _is(out[key], str, "outbound." + key, allow_empty=(key == "username"))
    if "flow" in out:
        _const(out["flow"], "xtls-rprx-vision", "outbound.flow")


def _bind_interface(name):
    if type(name) is not str or not ID_PATTERN.fullmatch(name):
        raise Invalid("bind_interface: not an interface name")


OPENVPN_CIPHERS = ("AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305")


def _check_endpoint(ep):
    required = ("type", "tag", "mode", "system", "route_no_pull", "allow_compression", "tls", "server",
                "server_port", "network", "bind_interface")
    # TLS mode: no "cipher" and no top-level "key_direction" (the real core refuses both).
    _obj(ep, "endpoint", required, ("auth", "data_ciphers", "data_ciphers_fallback"))
    _const(ep["type"], "openvpn-client", "endpoint.type")
    _const(ep["tag"], "vpn", "endpoint.tag")
    _const(ep["mode"], "tls", "endpoint.mode")
    _const(ep["system"], False, "endpoint.system")
    _const(ep["route_no_pull"], True, "endpoint.route_no_pull")
    _const(ep["allow_compression"], "no", "endpoint.allow_compression")
    _ip(ep["server"], "endpoint.server")
    _port(ep["server_port"], "endpoint.server_port")
    if ep["network"] not in ("tcp", "udp"):
        raise Invalid("endpoint.network: neither tcp nor udp")
    _bind_interface(ep["bind_interface"])
    if "auth" in ep and ep["auth"] not in ("SHA256", "SHA384", "SHA512"):
        raise Invalid("endpoint.auth")
    if "data_ciphers_fallback" in ep and ep["data_ciphers_fallback"] not in OPENVPN_CIPHERS:
        raise Invalid("endpoint.data_ciphers_fallback")
    if "data_ciphers" in ep:
        _strings(ep["data_ciphers"], "endpoint.data_ciphers")
        if not ep["data_ciphers"] or any(c not in OPENVPN_CIPHERS for c in ep["data_ciphers"]):
            raise Invalid("endpoint.data_ciphers")
    tls = _obj(ep["tls"], "endpoint.tls",
               ("version_min", "remote_certificate_tls", "certificate_profile", "server_name", "certificate"),
               ("client_certificate", "client_key", "control_wrap"))
    if tls["version_min"] not in ("1.2", "1.3"):
        raise Invalid("endpoint.tls.version_min")
    _const(tls["remote_certificate_tls"], "server", "endpoint.tls.remote_certificate_tls")
    _const(tls["certificate_profile"], "preferred", "endpoint.tls.certificate_profile")
    _is(tls["server_name"], str, "endpoint.tls.server_name", allow_empty=False)
    for key in ("certificate", "client_certificate", "client_key"):
        if key in tls:
            _strings(tls[key], "endpoint.tls." + key)
            if len(tls[key]) != 1:
                raise Invalid("endpoint.tls.%s: exactly one text" % key)
    if ("client_certificate" in tls) != ("client_key" in tls):
        raise Invalid("endpoint.tls: client certificate and key come together")
    if "control_wrap" in tls:
        wrap = _obj(tls["control_wrap"], "control_wrap", ("type", "key"), ("direction",))
        if wrap["type"] not in ("tls_auth", "tls_crypt"):
            raise Invalid("control_wrap.type")
        _strings(wrap["key"], "control_wrap.key")
        if "direction" in wrap and (wrap["type"] != "tls_auth" or wrap["direction"] not in ("server", "client")):
            raise Invalid("control_wrap.direction")


def read_config(path):
    """The parsed document, or Invalid with the reason."""
    try:
        with open(path, "rb") as f:
            raw = f.read(1 << 20)
        doc = json.loads(raw.decode("utf-8"), object_pairs_hook=_no_duplicates)
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise Invalid("unreadable: %s" % e) from None
    server_key = "endpoints" if type(doc) is dict and "endpoints" in doc else "outbounds"
    _obj(doc, "document", ("log", "inbounds", "dns", "route", server_key))
    _obj(doc["log"], "log", ("disabled",))
    _const(doc["log"]["disabled"], True, "log.disabled")
    inbounds = doc["inbounds"]
    if type(inbounds) is not list or len(inbounds) not in (1, 2):
        raise Invalid("inbounds: one or two")
    _check_socks(inbounds[0])
    if len(inbounds) == 2:
        _check_tun(inbounds[1])
    _check_dns(doc["dns"])
    _check_route(doc["route"])
    servers = doc[server_key]
    if type(servers) is not list or len(servers) != 1:
        raise Invalid("%s: exactly one" % server_key)
    if server_key == "endpoints":
        _check_endpoint(servers[0])
    else:
        _check_outbound(servers[0])
    return doc


# --- running ------------------------------------------------------------------


def log(text):
    try:
        sys.stderr.write("sing-box stand-in: %s\n" % text)
        sys.stderr.flush()
    except OSError:
        pass


def load_faults():
    path = os.environ.get("ORV_LAB_FAULTS")
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


class Instance:
    def __init__(self, doc):
        self.socks = doc["inbounds"][0]
        self.tun = doc["inbounds"][1] if len(doc["inbounds"]) == 2 else None
        self.server = (doc.get("outbounds") or doc.get("endpoints"))[0]
        self.address = self.server["server"]
        self.port = self.server["server_port"]
        self.interface = self.server["bind_interface"]
        self.secret = self.server.get("uuid") or self.server.get("password") or ""
        self.stopping = threading.Event()
        self.host_route = None
        self.tun_fd = None

    # The server connection, always leaving through the bound uplink.
    def dial_server(self, header, timeout=4.0):
        sock = socket.socket(socket.AF_INET6 if ":" in self.address else socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, self.interface.encode())
            sock.settimeout(timeout)
            sock.connect((self.address, self.port))
            sock.sendall(json.dumps(dict(header, secret=self.secret)).encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = sock.recv(1)
                if not chunk or len(answer) > 4096:
                    raise OSError("server closed the relay")
                answer += chunk
            reply = json.loads(answer)
            if not isinstance(reply, dict) or reply.get("ok") is not True:
                raise OSError("server refused: %s" % (reply.get("error") if isinstance(reply, dict) else reply))
            sock.settimeout(None)
            return sock
        except BaseException:
            sock.close()
            raise

    # --- SOCKS5 entry ---

    def serve_socks(self, listener):
        while not self.stopping.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.socks_session, args=(conn,), daemon=True).start()

    def socks_session(self, conn):
        user = self.socks["users"][0]
        try:
            conn.settimeout(10)
            version, count = _recv(conn, 2)
            methods = _recv(conn, count)
            if version != 5 or 2 not in methods:
                conn.sendall(b"\x05\xff")
                return
            conn.sendall(b"\x05\x02")
            if _recv(conn, 1)[0] != 1:
                return
            name = _recv(conn, _recv(conn, 1)[0])
            password = _recv(conn, _recv(conn, 1)[0])
            if name != user["username"].encode() or password != user["password"].encode():
                conn.sendall(b"\x01\x01")
                return
            conn.sendall(b"\x01\x00")
            version, command, _, atyp = _recv(conn, 4)
            if atyp == 1:
                host = socket.inet_ntop(socket.AF_INET, _recv(conn, 4))
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, _recv(conn, 16))
            elif atyp == 3:
                host = _recv(conn, _recv(conn, 1)[0]).decode("utf-8", "replace")
            else:
                return _socks_reply(conn, 8)
            port = struct.unpack("!H", _recv(conn, 2))[0]
            if version != 5 or command != 1:
                return _socks_reply(conn, 7)
            if _refused_by_route(host):
                return _socks_reply(conn, 2)
            try:
                upstream = self.dial_server({"kind": "connect", "host": host, "port": port})
            except (OSError, ValueError) as e:
                log("connect %s:%d failed: %s" % (host, port, e))
                return _socks_reply(conn, 5)
            _socks_reply(conn, 0)
            conn.settimeout(None)
            other = threading.Thread(target=_pipe, args=(upstream, conn), daemon=True)
            other.start()
            _pipe(conn, upstream)
            other.join()
            upstream.close()
        except (OSError, ValueError, IndexError):
            pass
        finally:
            conn.close()

    # --- tunnel mode ---

    def start_tunnel(self):
        session = self.dial_server({"kind": "packets"})
        self.tun_fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.tun_fd, TUNSETIFF, struct.pack("16sH", TUN_NAME.encode(), IFF_TUN | IFF_NO_PI))
        _run_ip("addr", "add", self.tun["address"][0], "dev", TUN_NAME)
        _run_ip("link", "set", TUN_NAME, "mtu", str(self.tun["mtu"]), "up")
        # The server stays on the uplink; everything else goes into orv0.
        gateway = _default_gateway(self.interface)
        self.host_route = [self.address + "/32"] + (["via", gateway] if gateway else []) + ["dev", self.interface]
        _run_ip("route", "replace", *self.host_route)
        _run_ip("route", "replace", "0.0.0.0/1", "dev", TUN_NAME)
        _run_ip("route", "replace", "128.0.0.0/1", "dev", TUN_NAME)
        threading.Thread(target=self.tun_to_server, args=(session,), daemon=True).start()
        threading.Thread(target=self.server_to_tun, args=(session,), daemon=True).start()

    def tun_to_server(self, session):
        try:
            while True:
                packet = os.read(self.tun_fd, 65535)
                session.sendall(struct.pack("!H", len(packet)) + packet)
        except OSError:
            pass
        self.stopping.set()

    def server_to_tun(self, session):
        try:
            while True:
                (length,) = struct.unpack("!H", _recv(session, 2))
                os.write(self.tun_fd, _recv(session, length))
        except (OSError, ValueError):
            pass
        if not self.stopping.is_set():
            log("the server ended the packet session")
            self.failed = True
        self.stopping.set()

    def cleanup(self):
        if self.host_route:
            subprocess.run([IP, "route", "del"] + self.host_route, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
        if self.tun_fd is not None:
            os.close(self.tun_fd)  # orv0 and its routes go with it

    failed = False


def _recv(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def _socks_reply(conn, status):
    conn.sendall(bytes([5, status, 0, 1, 0, 0, 0, 0, 0, 0]))


def _refused_by_route(host):
    """The document's rules: IPv6 and private destinations are rejected."""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.version == 6 or address.is_private or address.is_loopback or address.is_link_local


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


def _run_ip(*args):
    subprocess.run([IP] + list(args), check=True, stdout=subprocess.DEVNULL)


def _default_gateway(interface):
    try:
        with open("/proc/net/route", encoding="ascii") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if len(fields) >= 3 and fields[0] == interface and fields[1] == "00000000":
                    gateway = int(fields[2], 16)
                    return socket.inet_ntoa(struct.pack("<I", gateway)) if gateway else None
    except OSError:
        pass
    return None


def run(doc):
    instance = Instance(doc)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    faults = load_faults()
    crash_mark = faults.get("core_crash", 0)
    delay = faults.get("slow_core", 0)
    if type(delay) in (int, float) and delay > 0:
        if stop.wait(min(delay, 30)):
            return 0
    try:
        if instance.tun:
            instance.start_tunnel()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", instance.socks["listen_port"]))
        listener.listen(64)
    except (OSError, subprocess.CalledProcessError) as e:
        log("start failed: %s" % e)
        instance.cleanup()
        return 1
    threading.Thread(target=instance.serve_socks, args=(listener,), daemon=True).start()
    while not stop.wait(0.25):
        if instance.tun and instance.stopping.is_set():
            break
        if instance.tun and load_faults().get("core_crash", 0) != crash_mark:
            os._exit(70)  # a crash: nothing is cleaned up
    listener.close()
    instance.cleanup()
    return 1 if instance.failed else 0


def main(argv):
    if len(argv) != 3 or argv[0] not in ("check", "run") or argv[1] != "-c":
        sys.stderr.write("usage: sing-box check|run -c FILE\n")
        return 1
    try:
        doc = read_config(argv[2])
    except Invalid as e:
        log("configuration rejected: %s" % e)
        return 1
    return 0 if argv[0] == "check" else run(doc)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
