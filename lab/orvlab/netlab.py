"""Bringing the lab up and tearing it down.

Three network namespaces with a unique prefix:

  <prefix>-client  the user's machine: uplink eth0, default route to the
                   "router" in the internet namespace; orvd runs here as root
                   in a private mount namespace
  <prefix>-inet    the internet: the lab service (API, origins, Google check,
                   downloads, DNS at 1.1.1.1) and the routes to the VPN servers
  <prefix>-vpn     the VPN servers, their exit addresses and their NAT

Both ends of every link are created inside lab namespaces, and before anything
is started the lab checks that no namespace of it has a link or route that
leads anywhere else. Teardown removes processes, namespaces and files, and is
safe to call at any point of a half-finished bring-up.
"""

import hashlib
import json
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import sys
import time

from . import faults, pki, plans, topology

PYTHON = "/usr/bin/python3"
IP = "/usr/sbin/ip"
NFT = "/usr/sbin/nft"
LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(LAB_DIR)
REGISTRY = "/run/orvane-lab"
STANDIN = "standin"
CORE_ENV = "ORV_CORE_BINARY"


def find_core():
    """The real proxy core: $ORV_CORE_BINARY, else what scripts/core built at
    the repository's root."""
    path = os.environ.get(CORE_ENV) or os.path.join(REPO_DIR, "build-core", "sing-box")
    if not os.access(path, os.X_OK):
        raise LabError("The proxy core is not built: expected %s (run scripts/core, or set %s)."
                       % (path, CORE_ENV))
    return os.path.abspath(path)


def terminate(proc, timeout=10):
    """SIGTERM, then SIGKILL after timeout seconds; the process is reaped.
    Returns its exit status, or a sentence when it had to be killed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return "did not exit within %d s of SIGTERM" % timeout
    return proc.returncode


class LabError(Exception):
    """A failure told as one plain sentence."""


def run(*args, input=None, check=True, timeout=30):
    result = subprocess.run(list(args), input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout, check=False)
    if check and result.returncode != 0:
        raise LabError("%s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace").strip()))
    return result


def ip_json(ns, *args):
    out = run(IP, "-n", ns, "-j", *args).stdout
    return json.loads(out or b"[]")


def free_uid(start, taken=()):
    uid = start
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if uid not in taken:
                return uid
        uid += 1


def preflight():
    """Raises LabError with a clear sentence when this machine cannot run the lab."""
    if os.geteuid() != 0:
        raise LabError("The lab needs root: it creates network namespaces and runs orvd as root. "
                       "Run it again with sudo.")
    if not os.access(IP, os.X_OK):
        raise LabError("The ip tool (%s) is missing: install iproute2." % IP)
    if not os.access(NFT, os.X_OK):
        raise LabError("The nftables tool (%s) is missing: install nftables." % NFT)
    if not os.path.exists("/dev/net/tun"):
        raise LabError("TUN devices are unavailable on this machine (/dev/net/tun is missing).")
    for module in ("cryptography", "dnslib"):
        probe = run(PYTHON, "-c", "import " + module, check=False)
        if probe.returncode != 0:
            raise LabError("The Python module %s is missing: run scripts/deps." % module)
    name = "orvlab-probe-" + secrets.token_hex(3)
    made = run(IP, "netns", "add", name, check=False)
    if made.returncode != 0:
        raise LabError("Network namespaces are unavailable here (ip netns add: %s)."
                       % made.stderr.decode(errors="replace").strip())
    try:
        listed = run(IP, "netns", "exec", name, NFT, "list", "tables", check=False)
        if listed.returncode != 0:
            raise LabError("nftables does not work inside a network namespace here (%s)."
                           % listed.stderr.decode(errors="replace").strip())
    finally:
        run(IP, "netns", "del", name, check=False)


class Lab:
    """core: None for the real core (find_core), a path to a core binary, or
    STANDIN for lab/standin_core.py. The real core's lab serves real VPN
    servers (orvlab/servers.py); the stand-in's serves the stand-in relay
    (orvlab/vpnserver.py)."""

    def __init__(self, build_dir, constants, say=print, core=None, delay_ms=0):
        """delay_ms: one-way delay in milliseconds added on the client's uplink
        (both directions), so a round trip from the client takes 2 * delay_ms
        more; 0 for a plain veth."""
        self.say = say
        self.delay_ms = delay_ms
        self.core = core
        self.server_set = "standin" if core == STANDIN else "real"
        self.build_dir = os.path.abspath(build_dir)
        self.constants = constants
        self.prefix = "orvl" + secrets.token_hex(3)
        self.ns = {role: "%s-%s" % (self.prefix, role) for role in ("client", "inet", "vpn")}
        self.dir = "/tmp/orvane-lab-" + self.prefix
        self.state = os.path.join(self.dir, "state")
        self.run_orvane = os.path.join(self.dir, "run-orvane")
        self.socket_path = os.path.join(self.run_orvane, "control.sock")
        # The daemon's /var/lib/orvane (its settings), kept across its restarts.
        self.var_orvane = os.path.join(self.dir, "var-orvane")
        self.faults_path = os.path.join(self.state, "faults.json")
        self.registry_file = os.path.join(REGISTRY, self.prefix + ".json")
        self.core_uid = free_uid(64360)
        self.user_uid = free_uid(self.core_uid + 1)
        self.processes = {}  # name -> Popen
        self.delayed_links = set()  # (namespace, tap) of the delaying hub
        self.made_namespaces = []
        self.log_files = []

    # --- bring-up -------------------------------------------------------------

    def up(self, daemon=True, extra_profiles=None):
        """extra_profiles: a function of the lab's credentials that returns further
        endpoints (profile dicts) for the real servers to serve."""
        if self.core != STANDIN:
            self.core = self.core or find_core()
        os.makedirs(self.dir, mode=0o755)
        os.chmod(self.dir, 0o755)
        self.say("Creating network namespaces %s." % ", ".join(self.ns.values()))
        self._make_namespaces()
        self._wire()
        self.say("Checking that no lab namespace has a link or route to this machine's real network.")
        self.check_isolation()
        self.say("Provisioning: lab CA, plan-signing key, VPN server credentials, /etc/orvane/helper.json "
                 "(core: %s)." % ("the stand-in lab/standin_core.py" if self.core == STANDIN else self.core))
        self._provision()
        self._register()
        if extra_profiles:
            with open(os.path.join(self.state, "extra-profiles.json"), "w", encoding="utf-8") as f:
                json.dump(extra_profiles(self.credentials), f)
        self.say("Starting the lab service (API on %s:443, probe origins, Google check, DNS at %s)."
                 % (topology.API_ADDRESS, topology.DNS_ADDRESS))
        self._start("service", self.ns["inet"],
                    [PYTHON, os.path.join(LAB_DIR, "orvlab", "service.py"), "--state", self.state,
                     "--api-host", self.constants["api_host"], "--google-host", self.constants["google_host"],
                     "--doh-host", self.constants["doh_server_name"], "--servers", self.server_set])
        self._await_file("service", os.path.join(self.state, "service.ready"))
        self.say("Starting the VPN servers %s (%s)." % (
            ", ".join("%s at %s" % (s[0], s[2]) for s in topology.SERVERS),
            "the stand-in relay" if self.core == STANDIN else "inbounds of the real core"))
        if self.core == STANDIN:
            server = [PYTHON, os.path.join(LAB_DIR, "orvlab", "vpnserver.py"), "--state", self.state]
        else:
            server = [PYTHON, os.path.join(LAB_DIR, "orvlab", "servers.py"), "--state", self.state,
                      "--core", self.core]
        self._start("vpnserver", self.ns["vpn"], server)
        self._await_file("vpnserver", os.path.join(self.state, "vpnserver.ready"))
        if not daemon:
            return
        self.say("Starting orvd as root in %s with a private mount namespace (core_uid %d, user_uid %d)."
                 % (self.ns["client"], self.core_uid, self.user_uid))
        self._start_orvd()
        self._await_file("orvd", self.socket_path)

    def _make_namespaces(self):
        for name in self.ns.values():
            run(IP, "netns", "add", name)
            self.made_namespaces.append(name)
            run(IP, "-n", name, "link", "set", "lo", "up")
            for key in ("all", "default"):
                run(IP, "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv4.conf.%s.rp_filter=0" % key)

    def _wire(self):
        c, i, v = self.ns["client"], self.ns["inet"], self.ns["vpn"]
        # Both ends are born inside lab namespaces: nothing touches the machine's own.
        if self.delay_ms:
            self._delayed_client_link()
        else:
            run(IP, "-n", c, "link", "add", topology.CLIENT_UPLINK, "type", "veth",
                "peer", "name", topology.INET_CLIENT_SIDE, "netns", i)
        run(IP, "-n", v, "link", "add", topology.VPN_UPLINK, "type", "veth",
            "peer", "name", topology.INET_VPN_SIDE, "netns", i)

        run(IP, "-n", c, "addr", "add", "%s/%d" % (topology.CLIENT_ADDRESS, topology.CLIENT_PREFIX),
            "dev", topology.CLIENT_UPLINK)
        run(IP, "-n", c, "link", "set", topology.CLIENT_UPLINK, "up")
        run(IP, "-n", c, "route", "add", "default", "via", topology.GATEWAY, "dev", topology.CLIENT_UPLINK)

        for lan_host in (topology.GATEWAY, topology.GATEWAY_ALTERNATE, topology.LAN_PRINTER):
            run(IP, "-n", i, "addr", "add", "%s/%d" % (lan_host, topology.CLIENT_PREFIX),
                "dev", topology.INET_CLIENT_SIDE)
        run(IP, "-n", i, "addr", "add", topology.PRIVATE_OFF_LINK + "/32", "dev", topology.INET_CLIENT_SIDE)
        for address in topology.INET_ADDRESSES:
            run(IP, "-n", i, "addr", "add", address + "/32", "dev", topology.INET_VPN_SIDE)
        for side in (topology.INET_CLIENT_SIDE, topology.INET_VPN_SIDE):
            run(IP, "-n", i, "link", "set", side, "up")
        for net in (topology.SERVER_NET, topology.EXIT_NET):
            run(IP, "-n", i, "route", "add", net, "dev", topology.INET_VPN_SIDE)
        run(IP, "netns", "exec", i, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")

        for _, _, address, exit_address in topology.SERVERS:
            for a in (address, exit_address):
                run(IP, "-n", v, "addr", "add", a + "/32", "dev", topology.VPN_UPLINK)
        run(IP, "-n", v, "link", "set", topology.VPN_UPLINK, "up")
        run(IP, "-n", v, "route", "add", "default", "via", topology.API_ADDRESS, "dev", topology.VPN_UPLINK,
            "onlink")
        run(IP, "netns", "exec", v, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")

    def _delayed_client_link(self):
        """The client's uplink through a VDE hub and a wirefilter that delays
        every frame by delay_ms in each direction (the kernel may lack netem):
        a tap in the client namespace made by the hub, a tap in the internet
        namespace made by the filter, and nothing else on the hub, whose socket
        lives in the lab's own directory."""
        c, i = self.ns["client"], self.ns["inet"]
        for tool in ("vde_switch", "wirefilter"):
            if shutil.which(tool) is None:
                raise LabError("A delayed link needs %s (Debian's vde2; scripts/deps installs it)." % tool)
        hub = os.path.join(self.dir, "uplink-hub")
        run(IP, "netns", "exec", c, "vde_switch", "--daemon", "--hub", "--tap", topology.CLIENT_UPLINK,
            "--sock", hub, "--pidfile", os.path.join(self.dir, "uplink-hub.pid"))
        self._await_link(c, topology.CLIENT_UPLINK)
        # wirefilter reads commands on its standard input and ends at its end:
        # a sleep that never ends keeps it open.
        self._start("uplink-delay", i, ["/bin/sh", "-c", 'sleep infinity | exec wirefilter -v "$0:tap://$1" -d "$2"',
                                        hub, topology.INET_CLIENT_SIDE, str(self.delay_ms)])
        self._await_link(i, topology.INET_CLIENT_SIDE)
        self.delayed_links = {(c, topology.CLIENT_UPLINK), (i, topology.INET_CLIENT_SIDE)}

    def _await_link(self, ns, name, timeout=10.0):
        deadline = time.monotonic() + timeout
        while run(IP, "-n", ns, "link", "show", name, check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise LabError("The delayed link's %s did not appear in %s." % (name, ns))
            time.sleep(0.05)

    def check_isolation(self):
        """Every link of every lab namespace is loopback or a veth whose peer is in
        a lab namespace, and every route uses only such links."""
        lab = set(self.ns.values())
        for ns in lab:
            peers = {entry["nsid"]: entry.get("name") for entry in ip_json(ns, "netns", "list-id")}
            allowed = {"lo"}
            for link in ip_json(ns, "-d", "link", "show"):
                name = link.get("ifname")
                if name == "lo":
                    continue
                kind = (link.get("linkinfo") or {}).get("info_kind")
                if kind == "tun" and (ns, name) in self.delayed_links:
                    allowed.add(name)  # a tap of the lab's own delaying hub
                    continue
                if kind != "veth":
                    raise LabError("Refusing to run: %s has a %s interface %s that the lab did not make."
                                   % (ns, kind or "physical", name))
                peer_ns = peers.get(link.get("link_netnsid"))
                if peer_ns not in lab:
                    raise LabError("Refusing to run: %s in %s is linked to a namespace outside the lab (%s)."
                                   % (name, ns, peer_ns or "the machine's own network"))
                allowed.add(name)
            for family in ("-4", "-6"):
                for route in ip_json(ns, family, "route", "show", "table", "all"):
                    dev = route.get("dev")
                    if dev is not None and dev not in allowed:
                        raise LabError("Refusing to run: %s has a route through %s, outside the lab." % (ns, dev))

    def _provision(self):
        os.makedirs(self.state, mode=0o755)
        hosts = topology.host_table(self.constants["api_host"], self.constants["google_host"],
                                    self.constants["doh_server_name"])
        # One certificate for every lab name: the service's hosts, the VPN
        # servers' TLS names and the REALITY cover site.
        names = sorted(set(hosts) | {s[0] + ".orvane-lab.example" for s in topology.SERVERS} | {plans.COVER_NAME})
        ca_pem = pki.make_pki(self.state, names, ip_addresses=[topology.DNS_ADDRESS])
        public_key = pki.make_signing_key(os.path.join(self.state, "signing.key"))
        self.credentials = plans.make_credentials()
        with open(os.path.join(self.state, "credentials.json"), "w", encoding="utf-8") as f:
            json.dump(self.credentials, f)
        openvpn = self.credentials["openvpn"]
        with open(os.path.join(self.state, "openvpn-server.pem"), "w", encoding="utf-8") as f:
            f.write(openvpn["server_cert"] + "\n" + openvpn["ca"] + "\n")
        fd = os.open(os.path.join(self.state, "openvpn-server.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(openvpn["server_key"] + "\n")
        os.chmod(os.path.join(self.state, "credentials.json"), 0o600)
        faults.store(self.faults_path, dict(faults.DEFAULTS))

        # Upper layers of the daemon's private /etc, /run, /var/lib and /usr/lib.
        for layer in ("etc", "run", "varlib", "usrlib"):
            for part in ("upper", "work"):
                self._mkdir(os.path.join(self.dir, "mnt", "%s-%s" % (layer, part)))
        etc = os.path.join(self.dir, "mnt", "etc-upper")
        self._mkdir(os.path.join(etc, "orvane"))
        certs = os.path.join(etc, "ssl", "certs")
        self._mkdir(os.path.join(etc, "ssl"))
        self._mkdir(certs)
        try:
            with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
                bundle = f.read()
        except FileNotFoundError:
            bundle = b""  # no system bundle: the lab CA alone
        with open(os.path.join(certs, "ca-certificates.crt"), "wb") as f:
            f.write(bundle + (b"" if not bundle or bundle.endswith(b"\n") else b"\n") + ca_pem)
        with open(os.path.join(certs, "orvane-lab-ca.pem"), "wb") as f:
            f.write(ca_pem)
        subject_hash = run("openssl", "x509", "-hash", "-noout", "-in",
                           os.path.join(self.state, "ca.pem")).stdout.decode().strip()
        os.symlink("orvane-lab-ca.pem", os.path.join(certs, subject_hash + ".0"))

        self._mkdir(os.path.join(self.dir, "mnt", "run-upper", "orvane"))
        self._mkdir(self.run_orvane)
        self._mkdir(os.path.join(self.run_orvane, "core"))
        self._mkdir(os.path.join(self.dir, "mnt", "varlib-upper", "orvane"))
        self._mkdir(self.var_orvane)
        os.chmod(self.var_orvane, 0o700)

        lib = os.path.join(self.dir, "mnt", "usrlib-upper", "orvane")
        self._mkdir(lib)
        core = os.path.join(lib, "sing-box")
        shutil.copyfile(os.path.join(LAB_DIR, "standin_core.py") if self.core == STANDIN else self.core, core)
        os.chmod(core, 0o755)
        for program in ("orvd", "orvctl"):
            source = os.path.join(self.build_dir, program)
            if not os.access(source, os.X_OK):
                raise LabError("%s is not built: expected %s." % (program, source))
            shutil.copyfile(source, os.path.join(lib, program))
            os.chmod(os.path.join(lib, program), 0o755)
        ui = os.path.join(self.build_dir, "ui", "orvane_vpn")
        if os.access(ui, os.X_OK):
            self._mkdir(os.path.join(lib, "ui"))
            shutil.copyfile(ui, os.path.join(lib, "ui", "orvane_vpn"))
            os.chmod(os.path.join(lib, "ui", "orvane_vpn"), 0o755)
        unit = _packaged_unit()
        if unit:
            unit_dir = os.path.join(self.dir, "mnt", "usrlib-upper", "systemd", "system")
            for d in (os.path.dirname(unit_dir), unit_dir):
                self._mkdir(d)
            shutil.copyfile(unit, os.path.join(unit_dir, "orvane.service"))
            os.chmod(os.path.join(unit_dir, "orvane.service"), 0o644)

        core_digest = _sha256_file(core)
        config = {
            "api_addresses": [topology.API_ADDRESS],
            "core_path": "/usr/lib/orvane/sing-box",
            "core_sha256": core_digest,
            "core_uid": self.core_uid,
            "user_uid": self.user_uid,
            "api_origin": "https://%s/api/app/v1" % self.constants["api_host"],
            "signing_keys": {plans.KEY_ID: public_key},
        }
        path = os.path.join(etc, "orvane", "helper.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(config, f, indent=2)
            f.write("\n")
        self.config = config

    @staticmethod
    def _mkdir(path):
        os.makedirs(path, mode=0o755, exist_ok=True)
        os.chmod(path, 0o755)
        os.chown(path, 0, 0)

    def _register(self):
        self._mkdir(REGISTRY)
        record = {"prefix": self.prefix, "namespaces": self.ns, "dir": self.dir, "faults": self.faults_path,
                  "core_uid": self.core_uid, "user_uid": self.user_uid, "driver_pid": os.getpid(),
                  "servers": self.server_set}
        with open(self.registry_file, "w", encoding="utf-8") as f:
            json.dump(record, f)

    def _start(self, name, ns, argv, env=None):
        log = open(os.path.join(self.dir, name + ".log"), "ab")
        self.log_files.append(log)
        # A session of its own: the terminal's Ctrl-C reaches only the driver,
        # which then disconnects and tears down in order.
        self.processes[name] = subprocess.Popen(
            [IP, "netns", "exec", ns] + argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True, env=env or {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})

    def _await_file(self, name, path, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return
            if self.processes[name].poll() is not None:
                raise LabError("%s exited during start-up: %s" % (name, self.log_tail(name)))
            time.sleep(0.05)
        raise LabError("%s did not become ready within %d seconds: %s" % (name, timeout, self.log_tail(name)))

    def log_lines(self, name):
        """Every line a lab process has written to its log so far."""
        try:
            with open(os.path.join(self.dir, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace").splitlines()
        except OSError:
            return []

    def log_tail(self, name, lines=5):
        try:
            with open(os.path.join(self.dir, name + ".log"), "rb") as f:
                text = f.read().decode(errors="replace").strip().splitlines()
        except OSError:
            return "(no log)"
        return " | ".join(text[-lines:]) or "(empty log)"

    def _orvd_script(self, command):
        """The shell script that runs `orvd COMMAND` as the service manager
        would: the lab's /etc/orvane, /run/orvane, /var/lib/orvane and core over
        the machine's, in a private mount namespace."""
        mnt = os.path.join(self.dir, "mnt")
        return "\n".join([
            "set -e",
            "overlay() { mount -t overlay overlay -o lowerdir=$1,upperdir=%s/$2-upper,workdir=%s/$2-work $1; }"
            % (mnt, mnt),
            "overlay /etc etc",
            "overlay /run run",
            "mount --bind %s /run/orvane" % self.run_orvane,
            "overlay /var/lib varlib",
            "mount --bind %s /var/lib/orvane" % self.var_orvane,
            "overlay /usr/lib usrlib",
            # The machine's /dev/net/tun may be root-only; a desktop's is open to all.
            "mount -t tmpfs -o mode=0755 tmpfs /dev/net",
            "mknod -m 0666 /dev/net/tun c 10 200",
            "exec /usr/lib/orvane/orvd %s" % command,
        ])

    def _start_orvd(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ORV_LAB_FAULTS": self.faults_path}
        self._start("orvd", self.ns["client"],
                    ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                     self._orvd_script("serve")], env=env)

    def run_orvd_once(self, command, timeout=30):
        """Runs a one-shot `orvd COMMAND` (block-at-boot, recover-network) in the
        client namespace with the daemon's files, whether or not orvd serves.
        Returns the CompletedProcess (stdout and stderr together)."""
        return subprocess.run(
            [IP, "netns", "exec", self.ns["client"], "unshare", "--mount", "--propagation", "private", "--",
             "/bin/sh", "-c", self._orvd_script(command)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
            check=False, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})

    def install_orvd(self, source):
        """Puts another orvd binary in place for the next start (orvd must not
        be running): benchmarks compare two builds in one lab."""
        target = os.path.join(self.dir, "mnt", "usrlib-upper", "orvane", "orvd")
        shutil.copyfile(source, target + ".new")
        os.chmod(target + ".new", 0o755)
        os.replace(target + ".new", target)

    def install_core(self, source):
        """Puts another core binary in place for orvd's next start (orvd must
        not be running) and pins its digest in helper.json; the VPN servers
        keep the core they started with."""
        target = os.path.join(self.dir, "mnt", "usrlib-upper", "orvane", "sing-box")
        shutil.copyfile(source, target + ".new")
        os.chmod(target + ".new", 0o755)
        os.replace(target + ".new", target)
        self.config["core_sha256"] = _sha256_file(target)
        path = os.path.join(self.dir, "mnt", "etc-upper", "orvane", "helper.json")
        with open(path + ".new", "w", encoding="utf-8") as f:
            os.fchmod(f.fileno(), 0o600)
            json.dump(self.config, f, indent=2)
            f.write("\n")
        os.replace(path + ".new", path)

    def stop_orvd(self, timeout=10):
        """Stops orvd (SIGTERM) and removes a socket it left."""
        p = self.processes.get("orvd")
        if p is not None:
            terminate(p, timeout)
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass

    def start_orvd(self):
        """Starts orvd (after stop_orvd) and waits for its socket."""
        self._start_orvd()
        self._await_file("orvd", self.socket_path)

    def restart_orvd(self, timeout=10):
        """Stops orvd and starts a fresh one (new budget, no penalties, no tokens)."""
        self.stop_orvd(timeout)
        self.start_orvd()

    def orvd_pid(self):
        p = self.processes.get("orvd")
        return p.pid if p and p.poll() is None else None

    def in_client(self, argv, as_user=False, timeout=30):
        """Runs argv in orvd's network and mount namespaces, as root or as the lab user."""
        pid = self.orvd_pid()
        if pid is None:
            raise LabError("orvd is not running: %s" % self.log_tail("orvd"))
        prefix = ["nsenter", "-t", str(pid), "-m", "-n", "--"]
        if as_user:
            prefix += ["setpriv", "--reuid=%d" % self.user_uid, "--regid=%d" % self.user_uid, "--clear-groups"]
        return subprocess.run(prefix + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                              check=False)

    # --- teardown ---------------------------------------------------------------

    def down(self):
        """Stops everything the lab started and removes what it made. Returns a
        list of problems (empty when everything is gone)."""
        problems = []
        for name in ("orvd", "vpnserver", "service", "uplink-delay"):
            p = self.processes.get(name)
            if p is None:
                continue
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.log_files:
            f.close()
        # Anything still running inside a lab namespace (core children, strays).
        for ns in self.made_namespaces:
            for _ in range(50):
                pids = [int(x) for x in run(IP, "netns", "pids", ns, check=False).stdout.split()]
                if not pids:
                    break
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.1)
            else:
                problems.append("processes still running in %s" % ns)
        for ns in self.made_namespaces:
            if run(IP, "netns", "del", ns, check=False).returncode != 0:
                problems.append("namespace %s could not be removed" % ns)
        listed = run(IP, "netns", "list", check=False).stdout.decode()
        for ns in self.ns.values():
            if ns in listed.split():
                problems.append("namespace %s still exists" % ns)
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.exists(self.dir):
            problems.append("%s could not be removed" % self.dir)
        try:
            os.unlink(self.registry_file)
        except FileNotFoundError:
            pass
        try:
            os.rmdir(REGISTRY)
        except OSError:
            pass  # another lab is registered, or it never existed
        return problems


def _sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _packaged_unit():
    repo = os.path.dirname(LAB_DIR)
    for candidate in ("packaging/orvane.service", "packaging/systemd/orvane.service"):
        path = os.path.join(repo, candidate)
        if os.path.isfile(path):
            return path
    return None


def tunnel_core_pids(namespaces, core_uid):
    """The tunnel cores: processes of the core's user in the client namespace
    that hold a TUN device open."""
    pids = []
    for pid in run(IP, "netns", "pids", namespaces["client"], check=False).stdout.split():
        pid = pid.decode()
        try:
            if os.stat("/proc/" + pid).st_uid != core_uid:
                continue
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == "/dev/net/tun" for fd in fds):
                pids.append(int(pid))
        except OSError:
            continue  # exited meanwhile
    return pids


def crash_tunnel_cores(namespaces, core_uid):
    """Kills every running tunnel core abruptly (SIGKILL: nothing is cleaned
    up, as in a crash). Returns how many there were."""
    pids = tunnel_core_pids(namespaces, core_uid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return len(pids)


def find_lab(prefix=None):
    """The registry record of a running lab (the only one, or the one named)."""
    try:
        names = sorted(n[:-5] for n in os.listdir(REGISTRY) if n.endswith(".json"))
    except FileNotFoundError:
        names = []
    if prefix:
        names = [n for n in names if n == prefix]
    if not names:
        raise LabError("No lab is running%s." % (" with prefix " + prefix if prefix else ""))
    if len(names) > 1:
        raise LabError("Several labs are running (%s): name one with --lab." % ", ".join(names))
    with open(os.path.join(REGISTRY, names[0] + ".json"), encoding="utf-8") as f:
        return json.load(f)


if __name__ == "__main__":
    sys.exit("netlab is a module; run lab/demo or lab/labctl")
