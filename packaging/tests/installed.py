#!/usr/bin/python3
"""The installed product under a real systemd: both packages, as a user installs
them, in a Debian 12 container booted with systemd-nspawn inside a lab's client
network namespace.

  rootfs     Debian 12 from Debian's packages (mmdebstrap), with the packages'
             dependencies downloaded into apt's cache; cached between runs on
             this machine, keyed by what goes into it
  container  booted with --boot in the lab's client namespace (its only network:
             the lab checks before and after the boot that no link or route
             leads out of the lab), the lab CA in its trust store, the
             provisioning file with the lab's bootstrap address and signing key,
             a desktop user and an administrator
  phases     one function each, in order (PHASES): install with apt-get from
             the local cache; setup through pkexec with its pkttyagent answering
             for the administrator; connect, traffic through the tunnel, the
             direct path blocked; nftables restarted; the service stopped and
             started (Blocked until disconnect); reinstall while connected; a
             core package upgrade while connected; poweroff and boot; always-on
             set, connected, poweroff and boot: the early unit's block in place
             before the daemon starts, the daemon connected by itself with the
             last selection, the time from its start to Connected printed;
             removal while connected and purge

What it cannot prove, and why:
  - DevicePolicy=/DeviceAllow=: systemd-nspawn here gives the container no
    device cgroup controller, so the unit's device confinement is not enforced;
    the daemon and the core run, but nothing shows that they could not open
    another device.
  - A reboot of a real kernel: the container's network namespace is the lab's
    and outlives its poweroff, so firewall tables, routes and TUN interfaces
    would survive a "reboot" that a real one clears. The plain reboot powers
    off disconnected and checks that nothing of the daemon's is left in the
    namespace before it boots again; the always-on reboot deletes the table
    that the stop keeps while the container is down, so the boot starts
    without one, as a real one does. What the early unit does before the
    daemon starts is seen through the unit's timestamps and the table as the
    daemon's start finds it (a drop-in of the test's own lists it right
    before ExecStart), not by a capture of the boot's traffic.
  - The desktop app (no display) and a logind session: the setup runs outside
    any session, so polkit answers under allow_any (auth_admin) rather than
    allow_active. The agent is pkttyagent, registered for the desktop
    user's shell and answered on a pseudo-terminal; no polkit rule is added.

Exit status 77 (skipped) when this machine lacks root, the lab, mmdebstrap or
systemd-nspawn; CI counts a skip as a failure.
"""

import argparse
import fcntl
import glob
import hashlib
import json
import os
import re
import secrets
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "lab"))
from orvlab import netlab, topology  # noqa: E402

import demo  # noqa: E402  (lab/demo.py: the lab's build-time constants)

SKIPPED = 77
SUITE = "bookworm"
CACHE_DIR = "/var/cache/orvane-installed-test"
# What the root file system holds besides Debian's required packages: the init, the system bus,
# the trust store's tools and the interpreter of the lab's path check. Everything the packages
# need comes from apt's cache, installed by apt-get inside the container.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "ca-certificates", "python3"]
DESKTOP_USER = ("alice", 1000)
ADMIN_USER = "admin"
BOOT_WAIT = 90
CONNECT_WAIT = 90
DE_SERVER = [s for s in topology.SERVERS if s[1] == "DE"][0]
ORIGIN = topology.ORIGINS[0]
PATHCHECK = "/usr/local/bin/lab-pathcheck"
STORE = "/var/lib/orvane/core"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}


class Failed(Exception):
    """A check that the phases after it depend on did not hold."""


def say(text):
    print(text, flush=True)


def run(argv, timeout=120, check=True, input=None, stdin=None):
    """Runs argv in a process group of its own; on timeout the whole group is killed (a
    grandchild that holds the output open cannot stall the test)."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(input=input, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        try:
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            out = b""
        proc.wait()
        raise Failed("%s did not finish within %d s: %s" % (" ".join(argv), timeout,
                                                           out.decode(errors="replace").strip()[-1000:]))
    result = subprocess.CompletedProcess(argv, proc.returncode, out, None)
    if check and result.returncode != 0:
        raise Failed("%s failed (%d): %s" % (" ".join(argv), result.returncode,
                                             result.stdout.decode(errors="replace").strip()[-2000:]))
    return result


# --- the root file system ----------------------------------------------------------------------

def debian_mirror():
    """The Debian mirror this machine's apt uses (its sources for the release)."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            continue
        for stanza in re.split(r"\n\s*\n", text):
            fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", stanza, re.M))
            if SUITE in fields.get("Suites", "").split() and "main" in fields.get("Components", "").split():
                return fields["URIs"].split()[0]
        for line in text.splitlines():
            words = line.split()
            if len(words) >= 4 and words[0] == "deb" and words[2] == SUITE and "main" in words[3:]:
                return words[1] if not words[1].startswith("[") else words[2]
    raise Failed("no Debian %s mirror in /etc/apt/sources.list*" % SUITE)


def dependency_names(debs):
    """The package names the two packages depend on, but themselves."""
    names = set()
    for deb in debs:
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.decode()
        for item in depends.split(","):
            name = item.split("(")[0].split("|")[0].strip()
            if name and not name.startswith("orvane-"):
                names.add(name)
    return sorted(names)


def rootfs(debs):
    """The cached root file system tarball for these dependencies, built when missing."""
    mirror = debian_mirror()
    deps = dependency_names(debs)
    recipe = {"suite": SUITE, "mirror": mirror, "base": BASE_PACKAGES, "deps": deps, "format": 2}
    key = hashlib.sha256(json.dumps(recipe, sort_keys=True).encode()).hexdigest()[:16]
    os.makedirs(CACHE_DIR, mode=0o700, exist_ok=True)
    tarball = os.path.join(CACHE_DIR, "rootfs-%s.tar" % key)
    with open(os.path.join(CACHE_DIR, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(tarball):
            say("Root file system: cached %s." % tarball)
            return tarball
        say("Root file system: mmdebstrap %s from %s, with %d dependencies in apt's cache." % (SUITE, mirror, len(deps)))
        began = time.monotonic()
        partial = tarball[:-len(".tar")] + ".partial.tar"
        # Downloaded as a user's apt-get would install them (with their recommendations), into the
        # cache that the container's apt-get installs from once it has no network.
        hook = 'chroot "$1" apt-get install --download-only -y -o APT::Install-Recommends=true %s' % " ".join(deps)
        run(["mmdebstrap", "--quiet", "--variant=apt", "--include=" + ",".join(BASE_PACKAGES),
             "--customize-hook=" + hook, "--skip=cleanup/apt/lists", "--skip=cleanup/apt/cache",
             SUITE, partial, mirror], timeout=1200)
        os.rename(partial, tarball)
        for old in glob.glob(os.path.join(CACHE_DIR, "rootfs-*.tar")):
            if old != tarball:
                os.unlink(old)
        say("Root file system built in %.0f s." % (time.monotonic() - began))
        return tarball


def repack(deb, out_dir, version, core_marker=None):
    """A copy of a package at another version (orvane-vpn then depends on orvane-core of that
    version); with core_marker, the core binary gets those bytes appended: a different file, the
    same program."""
    work = tempfile.mkdtemp(dir=out_dir)
    try:
        run(["dpkg-deb", "-R", deb, work])
        control = os.path.join(work, "DEBIAN", "control")
        text = open(control, encoding="utf-8").read()
        text = re.sub(r"^Version: .*$", "Version: " + version, text, flags=re.M)
        text = re.sub(r"orvane-core \(= [^)]*\)", "orvane-core (= %s)" % version, text)
        open(control, "w", encoding="utf-8").write(text)
        if core_marker:
            core = os.path.join(work, "usr", "lib", "orvane", "sing-box")
            with open(core, "ab") as f:
                f.write(core_marker)
            digest = hashlib.md5(open(core, "rb").read()).hexdigest()  # noqa: S324 (dpkg's md5sums)
            sums = os.path.join(work, "DEBIAN", "md5sums")
            lines = open(sums, encoding="utf-8").read().splitlines()
            lines = [("%s  usr/lib/orvane/sing-box" % digest) if l.endswith(" usr/lib/orvane/sing-box") else l
                     for l in lines]
            open(sums, "w", encoding="utf-8").write("\n".join(lines) + "\n")
        name = os.path.basename(deb).split("_")[0]
        out = os.path.join(out_dir, "%s_%s_amd64.deb" % (name, version))
        run(["dpkg-deb", "--root-owner-group", "--build", work, out])
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --- the container ------------------------------------------------------------------------------

class Container:
    """A booted systemd-nspawn container of root in the lab's client namespace."""

    def __init__(self, root, netns, log_path, tun):
        self.root = root
        self.tun = tun
        self.netns = netns
        self.log_path = log_path
        self.proc = None
        self.name = "orvtest-" + secrets.token_hex(3)

    def boot(self):
        env = dict(ENV, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--boot", "--directory=" + self.root, "--machine=" + self.name,
             "--network-namespace-path=/run/netns/" + self.netns, "--register=no", "--keep-unit",
             "--capability=all", "--bind=%s:/dev/net/tun" % self.tun, "--console=read-only"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True)
        log.close()
        deadline = time.monotonic() + BOOT_WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failed("systemd-nspawn exited (%d): %s" % (self.proc.returncode, self.console_tail()))
            if self.leader() and self.sh("systemctl is-system-running --wait", check=False, timeout=BOOT_WAIT
                                         ).stdout.strip() in (b"running", b"degraded"):
                failed = self.sh("systemctl --failed --no-legend --plain", check=False).stdout.decode().strip()
                if failed:
                    say("  units that failed at boot: " + failed.replace("\n", "; "))
                return
            time.sleep(0.2)
        raise Failed("the container did not finish booting within %d s: %s" % (BOOT_WAIT, self.console_tail()))

    def leader(self):
        """The container's PID 1, as this machine sees it."""
        if self.proc is None or self.proc.poll() is not None:
            return None
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], stdout=subprocess.PIPE, check=False).stdout
        pids = out.split()
        return int(pids[0]) if pids else None

    def exec(self, argv, user=None, timeout=120, check=True, stdin=None):
        leader = self.leader()
        if leader is None:
            raise Failed("the container is not running: %s" % self.console_tail())
        prefix = ["nsenter", "-t", str(leader), "-a", "--", "/usr/bin/env", "-i"] + \
                 ["%s=%s" % kv for kv in ENV.items()]
        if user:
            prefix += ["HOME=/home/" + user, "/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                       "--init-groups", "--"]
        return run(prefix + argv, timeout=timeout, check=check, stdin=stdin)

    def sh(self, script, user=None, timeout=120, check=True):
        return self.exec(["/bin/sh", "-c", script], user=user, timeout=timeout, check=check)

    def with_terminal(self, argv, answer, timeout=120, hide=()):
        """Runs argv on a new pseudo-terminal as its controlling terminal; answer(text) returns
        what to type once the output so far asks for it. Returns (status, output)."""
        leader = self.leader()
        master, slave = os.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen(["nsenter", "-t", str(leader), "-a", "--", "/usr/bin/env", "-i"]
                                + ["%s=%s" % kv for kv in ENV.items()] + argv,
                                stdin=slave, stdout=slave, stderr=slave, preexec_fn=controlling_terminal)
        os.close(slave)
        output, typed = b"", 0
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break  # the terminal's other end closed
                    if not chunk:
                        break
                    output += chunk
                    reply = answer(output.decode(errors="replace"), typed)
                    if reply is not None:
                        # A password prompt turns echo off and flushes pending input: wait for
                        # that, or the answer is lost (or echoed).
                        secret = reply.strip() and not reply.strip().isdigit()
                        while secret and termios.tcgetattr(master)[3] & termios.ECHO and \
                                time.monotonic() < deadline and proc.poll() is None:
                            time.sleep(0.02)
                        time.sleep(0.05)
                        os.write(master, reply.encode())
                        typed += 1
                elif proc.poll() is not None:
                    break
            try:
                proc.wait(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                text = output.decode(errors="replace")
                for h in hide:
                    text = text.replace(h, "(hidden)")
                raise Failed("%s did not finish within %d s: %s" % (argv[-1], timeout, text))
        finally:
            os.close(master)
        return proc.returncode, output.decode(errors="replace")

    def poweroff(self, timeout=60):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.sh("systemctl poweroff", check=False, timeout=30)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failed("the container did not power off within %d s" % timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def console_tail(self, lines=15):
        try:
            text = open(self.log_path, "rb").read().decode(errors="replace")
        except OSError:
            return "(no console log)"
        return " | ".join(re.sub(r"\x1b\[[0-9;]*m", "", text).strip().splitlines()[-lines:])


# --- the checks of one run -----------------------------------------------------------------------

class Run:
    def __init__(self, lab, container, debs, upgrade_debs):
        self.lab = lab
        self.c = container
        self.debs = debs
        self.upgrade_debs = upgrade_debs
        self.failures = []

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)
            say("  FAILED: " + what)
        return condition

    def require(self, condition, what):
        if not self.expect(condition, what):
            raise Failed(what)

    def orvctl(self, *args, timeout=30):
        r = self.c.exec(["/usr/bin/orvctl"] + list(args), user=DESKTOP_USER[0], timeout=timeout, check=False)
        return r.returncode, r.stdout.decode(errors="replace").strip()

    def status(self):
        code, out = self.orvctl("status", "--json")
        try:
            return json.loads(out) if code == 0 else {}
        except ValueError:
            return {}

    def wait_status(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        state = {}
        while time.monotonic() < deadline:
            state = self.status()
            if predicate(state):
                return state
            time.sleep(0.2)
        return state

    def table_loaded(self):
        out = self.c.sh("nft list tables", check=False).stdout.decode()
        return "table inet orv_vpn" in out.splitlines()

    def path(self, bind=None, user=DESKTOP_USER[0]):
        argv = [PATHCHECK, "--address", ORIGIN[2], "--host", ORIGIN[1], "--ca", "/etc/ssl/certs/ca-certificates.crt",
                "--timeout", "3"]
        if bind:
            argv += ["--bind", bind]
        out = self.c.exec(argv, user=user, check=False).stdout.decode(errors="replace").strip()
        try:
            return json.loads(out.splitlines()[-1])
        except (ValueError, IndexError):
            return {"ok": False, "error": out}

    def main_pid(self):
        return self.c.sh("systemctl show -p MainPID --value orvane.service").stdout.decode().strip()

    def apt_install(self, *debs, extra=()):
        names = " ".join("./" + os.path.basename(d) for d in debs)
        # Everything comes from apt's cache: the container has no way out, and a package missing
        # from the cache fails within seconds instead of apt's minutes of retries.
        return self.c.sh("cd /root/packages && apt-get install -y -o Acquire::Retries=0 -o Acquire::http::Timeout=5 "
                         "%s %s" % (" ".join(extra), names),
                         timeout=600, check=False)

    def connect(self):
        code, out = self.orvctl("connect", "--country", "DE", "--timeout", str(CONNECT_WAIT), timeout=CONNECT_WAIT + 30)
        self.require(code == 0 and out.splitlines()[-1:] == [
            "state=Connected protected=true verified=true server=%s" % DE_SERVER[0]],
            "orvctl connect reaches Connected through %s (exit %d: %s)" % (DE_SERVER[0], code, out[-500:]))

    def disconnect(self):
        code, out = self.orvctl("disconnect")
        state = self.wait_status(lambda s: s.get("state") == "Disconnected")
        self.require(code == 0 and state.get("state") == "Disconnected" and not self.table_loaded(),
                     "orvctl disconnect ends the session and lifts the block (%d %s; %s)" % (code, out, state))

    def core_processes(self):
        """The executables of the running core processes (the core user's)."""
        out = self.c.sh("for p in $(pgrep -u orvane-core); do readlink /proc/$p/exe; done", check=False)
        return sorted(set(out.stdout.decode().split()))

    def pinned(self):
        cfg = json.loads(self.c.exec(["/bin/cat", "/etc/orvane/helper.json"]).stdout)
        return cfg["core_path"], cfg["core_sha256"]


# --- the phases -----------------------------------------------------------------------------------

def phase_install(r):
    out = r.apt_install(*r.debs)
    r.require(out.returncode == 0, "apt-get install ./orvane-core_*.deb ./orvane-vpn_*.deb succeeds offline: %s"
              % out.stdout.decode(errors="replace")[-1500:])
    r.expect(r.c.sh("test -x /usr/lib/orvane/sing-box && test -x /usr/lib/orvane/orvd", check=False).returncode == 0,
             "the core and the daemon are installed")
    r.expect(r.c.sh("systemctl is-active --quiet orvane.service", check=False).returncode != 0,
             "installing does not start the service")


# The setup as a desktop user runs it from a terminal: pkttyagent registered for this shell (its
# --notify-fd closes once it is), then pkexec. (pkexec's own fallback agent fails here with "No
# session for cookie"; the explicit agent is the documented way.) The shell is the parent that
# pkexec names to polkit: it must be a process of the container.
SETUP_WITH_AGENT = """
fifo=$(mktemp -u /tmp/agent.XXXXXX) && mkfifo -m 0600 "$fifo" || exit 1
pkttyagent --process $$ --notify-fd 3 3>"$fifo" &
agent=$!
cat "$fifo" >/dev/null
rm -f "$fifo"
/usr/bin/pkexec /usr/lib/orvane/configure-service
status=$?
kill $agent 2>/dev/null
wait $agent 2>/dev/null
exit $status
"""


def phase_setup(r):
    typed = {"identity": False, "passwords": 0}

    def answer(text, _):
        # pkttyagent asks which administrator when there are several, then for the password.
        if "Choose identity" in text and not typed["identity"]:
            typed["identity"] = True
            m = re.search(r"(\d+)\. [^\n]*\b%s\b" % ADMIN_USER, text)
            return (m.group(1) if m else "1") + "\n"
        if text.rstrip().endswith("Password:") and text.count("Password:") > typed["passwords"]:
            typed["passwords"] += 1
            return r.admin_password + "\n"
        return None

    user = DESKTOP_USER[0]
    status, output = r.c.with_terminal(
        ["HOME=/home/" + user, "/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--",
         "/bin/sh", "-c", SETUP_WITH_AGENT], answer, timeout=120,
        hide=[r.admin_password])
    output = output.replace(r.admin_password, "(password)")
    r.require(status == 0 and "is set up for user id %d" % DESKTOP_USER[1] in output,
              "the setup through pkexec, with pkttyagent answering for %s, succeeds (%d): %s"
              % (ADMIN_USER, status, output[-1500:]))
    r.expect("AUTHENTICATING FOR org.orvane.vpn.configure-service" in output,
             "the setup asked for the administrator through polkit's text agent")
    r.expect(r.pinned()[0].startswith(STORE + "/"), "the daemon runs the core's own copy (%s)" % (r.pinned(),))
    r.require(r.status().get("state") == "Disconnected", "the daemon answers the desktop user")


def phase_connect(r):
    r.connect()
    through = r.path()
    say("  through the tunnel the origin saw %s" % through.get("ip"))
    r.expect(through.get("ok") and through.get("ip") == DE_SERVER[3],
             "traffic leaves through the tunnel, at %s's exit address (%s)" % (DE_SERVER[0], through))
    direct = r.path(bind=topology.CLIENT_UPLINK, user=None)
    r.expect(not direct.get("ok"), "the direct path is blocked (%s)" % direct)


def phase_nftables_restart(r):
    r.c.sh("systemctl restart nftables.service")
    began = time.monotonic()
    while time.monotonic() - began < 10 and not r.table_loaded():
        time.sleep(0.05)
    back = r.table_loaded()
    r.expect(back, "the kill switch is back after systemctl restart nftables")
    if back:
        say("  the table was back %.2f s after the restart returned" % (time.monotonic() - began))
    state = r.wait_status(lambda s: s.get("state") == "Connected", timeout=15)
    r.expect(state.get("state") == "Connected", "still Connected after the firewall restart (%s)" % state.get("state"))


def phase_stop_start(r):
    r.c.sh("systemctl stop orvane.service")
    r.expect(r.table_loaded(), "the block stays while the service is stopped")
    r.c.sh("systemctl start orvane.service")
    state = r.wait_status(lambda s: s.get("state") == "Blocked")
    r.expect(state.get("state") == "Blocked" and state.get("error") == "network_recovery_required",
             "after stop and start: Blocked, network_recovery_required (%s %s)" % (state.get("state"), state.get("error")))
    r.expect(not r.path(bind=topology.CLIENT_UPLINK, user=None).get("ok"), "the direct path stays blocked")
    r.disconnect()
    r.expect(r.path().get("ip") == topology.CLIENT_ADDRESS, "after the disconnect traffic leaves directly")


def phase_reinstall(r):
    r.connect()
    pid = r.main_pid()
    out = r.apt_install(r.debs[1], extra=["--reinstall"])
    r.expect(out.returncode == 0, "apt-get install --reinstall while connected succeeds: %s"
             % out.stdout.decode(errors="replace")[-800:])
    r.expect(r.main_pid() == pid, "the reinstall did not restart the daemon (%s, then %s)" % (pid, r.main_pid()))
    r.expect(r.status().get("state") == "Connected" and r.table_loaded(), "still Connected and protected")


def phase_core_upgrade(r):
    # Connected since the reinstall: the daemon keeps running its core; the new one is pinned
    # beside it and taken up at the next start.
    pid = r.main_pid()
    old_path, old_digest = r.pinned()
    out = r.apt_install(*r.upgrade_debs)
    r.require(out.returncode == 0, "the upgrade of both packages while connected succeeds: %s"
              % out.stdout.decode(errors="replace")[-800:])
    new_path, new_digest = r.pinned()
    packaged = r.c.exec(["/usr/bin/sha256sum", "/usr/lib/orvane/sing-box"]).stdout.decode().split()[0]
    r.expect(new_digest == packaged and new_digest != old_digest and new_path == "%s/%s/sing-box" % (STORE, new_digest),
             "the upgrade pinned the new core's copy (%s)" % new_path)
    r.expect(r.c.sh("/usr/lib/orvane/orvd check-config", check=False).returncode == 0, "orvd check-config accepts it")
    r.expect(r.main_pid() == pid, "the upgrade did not restart the protected daemon")
    say("  upgraded while protected: daemon %s kept, pin %s -> %s" % (pid, old_digest[:12], new_digest[:12]))
    r.expect(r.c.sh("test -f " + old_path, check=False).returncode == 0, "the running daemon's core stays in place")
    # The running daemon can still reconnect, on the core it started with.
    r.disconnect()
    r.connect()
    r.expect(r.core_processes() == [old_path], "the running daemon reconnects on its own core (%s)" % r.core_processes())
    r.disconnect()
    r.c.sh("systemctl restart orvane.service")
    r.require(r.wait_status(lambda s: s.get("state") == "Disconnected").get("state") == "Disconnected",
              "the daemon answers after its restart")
    r.connect()
    r.expect(r.core_processes() == [new_path], "after its restart the daemon runs the new core (%s)" % r.core_processes())
    r.expect(r.c.sh("test ! -e " + os.path.dirname(old_path), check=False).returncode == 0,
             "the old copy is gone after the restart")
    r.disconnect()


def phase_reboot(r):
    # Disconnected: the namespace outlives the container, so nothing of the daemon may be in it.
    before = r.c.leader()
    r.c.poweroff()
    tables = netlab.run(netlab.IP, "netns", "exec", r.c.netns, netlab.NFT, "list", "tables").stdout.decode()
    r.expect("orv_vpn" not in tables, "no kill-switch table is left in the namespace at poweroff")
    r.lab.check_isolation()
    r.c.boot()
    r.lab.check_isolation()
    say("  powered off (init %d) and booted again (init %s)" % (before, r.c.leader()))
    state = r.wait_status(lambda s: s.get("state") == "Disconnected", timeout=30)
    r.require(state.get("state") == "Disconnected", "after the boot the enabled service answers: %s" % state)
    r.expect(r.pinned()[0].startswith(STORE + "/") and r.c.sh("test -x " + r.pinned()[0], check=False).returncode == 0,
             "after the boot the daemon runs its pinned copy (%s)" % r.pinned()[0])


# A drop-in of the test's own, not of the package: the firewall's tables as the daemon's start
# finds them, listed with full privileges right before its ExecStart.
TABLE_AT_START = "/run/orvane-test-table-at-start"
TABLE_DROPIN = "/etc/systemd/system/orvane.service.d/test-table-at-start.conf"


def unit_properties(r, unit, *names):
    out = r.c.sh("systemctl show %s -p %s" % (unit, ",".join(names))).stdout.decode()
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def journal_entries(r, unit, invocation):
    """The journal's entries of one run of a unit, oldest first."""
    out = r.c.sh("journalctl -u %s _SYSTEMD_INVOCATION_ID=%s -o json --no-pager" % (unit, invocation),
                 check=False).stdout.decode(errors="replace")
    entries = []
    for line in out.splitlines():
        try:
            entries.append(json.loads(line))
        except ValueError:
            pass
    return entries


def phase_always_on_reboot(r):
    """Always-on across a poweroff and boot: the early unit blocks before the daemon starts, and
    the daemon connects by itself with the last connect's selection."""
    code, out = r.orvctl("settings", "always-on", "on")
    r.require(code == 0 and "always-on: on" in out.splitlines(), "orvctl settings always-on on (%d: %s)" % (code, out))
    r.connect()
    owner = r.c.exec(["/usr/bin/stat", "-c", "%U %a", "/var/lib/orvane/settings.json"], check=False).stdout.decode().strip()
    stored = json.loads(r.c.exec(["/bin/cat", "/var/lib/orvane/settings.json"]).stdout)
    r.expect(owner == "root 600" and stored.get("always_on") is True
             and (stored.get("last_selection") or {}).get("country") == "DE",
             "settings.json is root's, 0600, with always-on and the last selection (%s: %s)" % (owner, stored))
    enabled = r.c.sh("systemctl is-enabled orvane-block-at-boot.service", check=False).stdout.decode().strip()
    r.expect(enabled == "enabled", "the package enabled orvane-block-at-boot.service (%s)" % enabled)
    dropin = os.path.join(r.c.root, TABLE_DROPIN.lstrip("/"))
    os.makedirs(os.path.dirname(dropin), exist_ok=True)
    with open(dropin, "w", encoding="utf-8") as f:
        f.write("[Service]\nExecStartPre=+/bin/sh -c '/usr/sbin/nft list table inet orv_vpn >%s 2>&1 || true'\n"
                % TABLE_AT_START)

    r.c.poweroff()
    # The namespace is the lab's and outlives the container: the table that the daemon's orderly
    # stop keeps under always-on is still in it. A real reboot starts without it, so it goes here.
    listed = netlab.run(netlab.IP, "netns", "exec", r.c.netns, netlab.NFT, "list", "tables").stdout.decode()
    r.expect("table inet orv_vpn" in listed.splitlines(), "with always-on the stop kept the block until poweroff")
    if "table inet orv_vpn" in listed.splitlines():
        netlab.run(netlab.IP, "netns", "exec", r.c.netns, netlab.NFT, "delete", "table", "inet", "orv_vpn")
    r.lab.check_isolation()
    r.c.boot()
    r.lab.check_isolation()

    early = unit_properties(r, "orvane-block-at-boot.service", "ActiveState", "SubState", "Result",
                            "ActiveEnterTimestampMonotonic")
    service = unit_properties(r, "orvane.service", "ExecMainStartTimestampMonotonic", "InvocationID")
    r.expect((early.get("ActiveState"), early.get("SubState"), early.get("Result")) == ("active", "exited", "success"),
             "orvane-block-at-boot.service ran and succeeded at boot (%s)" % early)
    blocked_at = int(early.get("ActiveEnterTimestampMonotonic") or 0)
    started_at = int(service.get("ExecMainStartTimestampMonotonic") or 0)
    if r.expect(0 < blocked_at < started_at, "the block was in place before orvd started (block %d us, orvd %d us)"
                % (blocked_at, started_at)):
        say("  orvane-block-at-boot.service was done %.2f s before orvd started" % ((started_at - blocked_at) / 1e6))
    at_start = r.c.sh("cat %s" % TABLE_AT_START, check=False).stdout.decode(errors="replace")
    r.expect("table inet orv_vpn" in at_start and "policy drop" in at_start,
             "orvd's start found the kill switch in place: %s" % at_start.strip()[-300:])

    # No connect command from here on: the daemon connects by itself.
    state = r.wait_status(lambda s: s.get("state") == "Connected" and s.get("verified"), timeout=CONNECT_WAIT)
    r.require(state.get("state") == "Connected" and state.get("verified") and state.get("protected"),
              "after the boot the daemon connects by itself, protected and verified (%s)" % state)
    connected = [e for e in journal_entries(r, "orvane.service", service.get("InvocationID", ""))
                 if e.get("MESSAGE", "").startswith("orvd: state Connected")]
    if r.expect(connected and started_at, "the journal has this run's Connected line"):
        seconds = (int(connected[0]["__MONOTONIC_TIMESTAMP"]) - started_at) / 1e6
        say("  Connected %.2f s after orvd's start at boot" % seconds)
    through = r.path()
    r.expect(through.get("ok") and through.get("ip") == DE_SERVER[3],
             "after the boot traffic leaves through the tunnel of the last selection (%s)" % through)
    r.expect(not r.path(bind=topology.CLIENT_UPLINK, user=None).get("ok"), "after the boot the direct path is blocked")

    os.unlink(dropin)
    r.c.sh("systemctl daemon-reload")
    code, out = r.orvctl("settings", "always-on", "off")
    r.expect(code == 0 and "always-on: off" in out.splitlines(), "orvctl settings always-on off (%d: %s)" % (code, out))
    r.disconnect()


def phase_remove(r):
    r.connect()
    out = r.c.sh("apt-get remove -y orvane-vpn orvane-core", timeout=300, check=False)
    r.expect(out.returncode == 0, "apt-get remove while connected succeeds: %s" % out.stdout.decode(errors="replace")[-800:])
    r.expect(not r.table_loaded(), "the removal lifted the block")
    r.expect(r.path().get("ip") == topology.CLIENT_ADDRESS, "traffic leaves directly after the removal")
    r.expect(r.c.sh("systemctl is-active --quiet orvane.service", check=False).returncode != 0, "the service is gone")
    r.expect(r.c.sh("test ! -e /usr/lib/orvane/sing-box && test ! -e " + STORE, check=False).returncode == 0,
             "the core and its copies are removed")
    out = r.c.sh("apt-get purge -y orvane-vpn orvane-core", timeout=300, check=False)
    r.expect(out.returncode == 0, "apt-get purge succeeds")
    r.expect(r.c.sh("test ! -e /etc/orvane/helper.json && test -f /etc/orvane/provisioning.json",
                    check=False).returncode == 0,
             "the purge removes the generated configuration and keeps the administrator's provisioning file")


# In order; each starts where the one before it left the machine.
PHASES = [phase_install, phase_setup, phase_connect, phase_nftables_restart, phase_stop_start, phase_reinstall,
          phase_core_upgrade, phase_reboot, phase_always_on_reboot, phase_remove]


# --- bring-up -------------------------------------------------------------------------------------

def prepare_root(root, tarball, lab, debs, password):
    run(["tar", "-C", root, "--numeric-owner", "-xf", tarball], timeout=300)
    chroot = lambda *argv: run(["chroot", root] + list(argv), timeout=120)  # noqa: E731
    # The lab CA in the system trust store, as an administrator adds a local authority.
    shutil.copyfile(os.path.join(lab.state, "ca.pem"), os.path.join(root, "usr/local/share/ca-certificates/orvane-lab.crt"))
    chroot("update-ca-certificates")
    os.makedirs(os.path.join(root, "etc/orvane"), mode=0o755, exist_ok=True)
    provisioning = {"api_addresses": lab.config["api_addresses"], "signing_keys": lab.config["signing_keys"]}
    path = os.path.join(root, "etc/orvane/provisioning.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(provisioning, f)
    chroot("useradd", "--create-home", "--shell", "/bin/bash", "--uid", str(DESKTOP_USER[1]), DESKTOP_USER[0])
    chroot("useradd", "--create-home", "--shell", "/bin/bash", "--groups", "sudo", ADMIN_USER)
    run(["chroot", root, "chpasswd"], input=("%s:%s\n" % (ADMIN_USER, password)).encode())
    shutil.copyfile(os.path.join(REPO, "lab", "orvlab", "pathcheck.py"), os.path.join(root, PATHCHECK.lstrip("/")))
    os.chmod(os.path.join(root, PATHCHECK.lstrip("/")), 0o755)
    with open(os.path.join(root, PATHCHECK.lstrip("/")), "r+", encoding="utf-8") as f:
        body = f.read()
        f.seek(0)
        f.write(body.replace("#!/usr/bin/env python3", "#!/usr/bin/python3", 1)
                if body.startswith("#!") else "#!/usr/bin/python3\n" + body)
    os.makedirs(os.path.join(root, "root/packages"), exist_ok=True)
    for deb in debs:
        shutil.copy(deb, os.path.join(root, "root/packages"))


def build_packages(build_dir, out):
    run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build_dir, "CPackConfig.cmake")], timeout=600)
    core = glob.glob(os.path.join(out, "orvane-core_*.deb"))
    vpn = glob.glob(os.path.join(out, "orvane-vpn_*.deb"))
    if len(core) != 1 or len(vpn) != 1:
        raise Failed("cpack did not make the two packages: %s" % os.listdir(out))
    return [core[0], vpn[0]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    began = time.monotonic()
    if os.geteuid() != 0:
        print("skipped: the test needs root")
        return SKIPPED
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter", "cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed (scripts/deps installs it)" % tool)
            return SKIPPED
    try:
        netlab.preflight()
        constants = demo.lab_constants(args.build_dir)
    except netlab.LabError as e:
        print("skipped: %s" % e)
        return SKIPPED

    # CTest's timeout sends SIGTERM: tear down the container and the lab all the same.
    def terminated(signum, _frame):
        raise Failed("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, terminated)
    work = tempfile.mkdtemp(prefix="orvane-installed-", dir="/var/tmp")
    os.chmod(work, 0o755)
    lab = netlab.Lab(args.build_dir, constants, say=lambda text: say("lab: " + text))
    container = None
    failures = []
    times = []
    try:
        t = time.monotonic()
        debs = build_packages(args.build_dir, os.path.join(work, "packages"))
        version = run(["dpkg-deb", "-f", debs[1], "Version"]).stdout.decode().strip()
        upgrade_version = version + "+upgrade1"
        upgrade_debs = [repack(debs[0], os.path.join(work, "packages"), upgrade_version, b"\norvane-upgrade-test\n"),
                        repack(debs[1], os.path.join(work, "packages"), upgrade_version)]
        times.append(("packages", time.monotonic() - t))
        t = time.monotonic()
        tarball = rootfs(debs)
        times.append(("root file system", time.monotonic() - t))
        t = time.monotonic()
        lab.up(daemon=False)
        times.append(("lab", time.monotonic() - t))
        root = os.path.join(work, "root")
        os.makedirs(root)
        password = secrets.token_urlsafe(12)
        t = time.monotonic()
        prepare_root(root, tarball, lab, debs + upgrade_debs, password)
        # The TUN device as a desktop's udev leaves it, open to all (this machine's may be root's
        # only, and the core opens it as its own user).
        tun = os.path.join(work, "tun")
        os.mknod(tun, 0o666 | stat.S_IFCHR, os.makedev(10, 200))
        os.chmod(tun, 0o666)
        container = Container(root, lab.ns["client"], os.path.join(work, "console.log"), tun)
        say("Booting the container in %s." % lab.ns["client"])
        container.boot()
        lab.check_isolation()
        times.append(("root file system unpacked and booted", time.monotonic() - t))
        r = Run(lab, container, debs, upgrade_debs)
        r.admin_password = password
        for phase in PHASES:
            name = phase.__name__[len("phase_"):]
            say("Phase %s." % name)
            t = time.monotonic()
            try:
                phase(r)
            finally:
                times.append((name, time.monotonic() - t))
        failures = r.failures
    except (Failed, netlab.LabError, subprocess.SubprocessError, OSError) as e:
        failures.append(str(e))
        say("FAILED: %s" % e)
        if container is not None:
            say("console: " + container.console_tail())
            journal = container.sh("journalctl -u orvane.service -n 30 --no-pager", check=False) \
                if container.leader() else None
            if journal is not None:
                say("journal: " + journal.stdout.decode(errors="replace"))
    finally:
        if container is not None:
            try:
                container.poweroff()
            except Failed as e:
                failures.append(str(e))
        for problem in lab.down():
            failures.append(problem)
        shutil.rmtree(work, ignore_errors=True)
    for name, seconds in times:
        say("  %-40s %6.1f s" % (name, seconds))
    say("Wall time %.1f s." % (time.monotonic() - began))
    for f in failures:
        say("FAILED: %s" % f)
    if not failures:
        say("Passed.")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
