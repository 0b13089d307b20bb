"""The compatibility matrix: for every variant of the shared table, whether the
daemon's validation passes it, whether the real core's `check` accepts the
probe and the tunnel document the daemon writes for it, and whether the
daemon's engine takes it as a candidate on that core.

`check_rows(core, lab_tool)` asks; `render(rows, extra)` writes the Markdown
table, with further columns (`extra`: heading -> {variant name: cell}) for
whoever adds what it measured per variant (e.g. whether traffic flows).
"""

import dataclasses
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile

from . import variants

# The daemon's check: `check -c FILE` as the core's user, 5 s at most.
CHECK_SECONDS = 5
CORE_UID = 65534
_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_LOG_PREFIX = re.compile(r"^(FATAL|ERROR)\[\d+\]\s*")

# The tunnel document once more with a local network open, both families.
LOCAL_NETWORK = ("192.168.1.0/24", "fd00:1::/64", "fe80::/64")
# The documents each row asks the core about: the kind and the writer's extra arguments.
DOCUMENTS = (("probe", "probe", ()), ("tun", "tun", ()), ("tun-lan", "tun", LOCAL_NETWORK))

README_BEGIN = "<!-- compat-matrix:begin -->"
README_END = "<!-- compat-matrix:end -->"


@dataclasses.dataclass
class Check:
    accepted: bool
    message: str      # the core's own words when it refuses, "" otherwise


@dataclasses.dataclass
class Row:
    variant: variants.Variant
    validation: str                 # "ok" or the daemon's error code
    writer_error: str               # the writer's error code when it wrote nothing, else ""
    checks: dict                    # "probe"/"tun"/"tun-lan" -> Check, when a document was written
    profile: bytes = b""            # the wire-form profile
    daemon: str = ""                # the engine's "candidate" or "skipped", when asked

    @property
    def outcome(self):
        if self.validation != "ok":
            return variants.REFUSED_AT_VALIDATION
        if self.writer_error:
            return "refused by the document writer (%s)" % self.writer_error
        if all(c.accepted for c in self.checks.values()):
            return variants.ACCEPTED
        if all(c.message.endswith(variants.NAIVE_NOT_BUILT_MESSAGE) for c in self.checks.values()):
            return variants.NAIVE_NOT_BUILT
        return "refused by check"

    def meets_expectation(self):
        """A naive row also passes when the core does carry naive. The engine
        must skip exactly the rows whose documents the core refuses for want
        of the naive outbound."""
        if self.daemon and self.daemon != ("skipped" if self.outcome == variants.NAIVE_NOT_BUILT else "candidate"):
            return False
        if self.variant.expect == variants.NAIVE_NOT_BUILT:
            return self.outcome in (variants.NAIVE_NOT_BUILT, variants.ACCEPTED)
        return self.outcome == self.variant.expect


def _run(args, stdin=b"", timeout=30):
    return subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          check=False)


def core_version(core):
    out = _run([core, "version"]).stdout.decode(errors="replace").splitlines()
    return out[0] if out else "unknown"


def _core_message(stderr):
    lines = [_LOG_PREFIX.sub("", _ANSI.sub("", line)).strip() for line in stderr.decode(errors="replace").splitlines()]
    lines = [line for line in lines if line]
    return lines[-1] if lines else ""


def run_check(core, document):
    """The core's verdict on one document, asked the way the daemon asks: the
    file mode 0600 and owned by the core's user, the check run as that user
    with CAP_NET_ADMIN and CAP_NET_RAW, killed after 5 s."""
    with tempfile.TemporaryDirectory(prefix="orv-matrix-") as directory:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "config-matrix.json")
        with open(path, "wb") as f:
            f.write(document)
        os.chmod(path, 0o600)
        command = [core, "check", "-c", path]
        if os.geteuid() == 0:
            os.chown(path, CORE_UID, CORE_UID)
            command = ["setpriv", "--reuid=%d" % CORE_UID, "--regid=%d" % CORE_UID, "--clear-groups",
                       "--inh-caps=+net_admin,+net_raw", "--ambient-caps=+net_admin,+net_raw", "--"] + command
        try:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, timeout=CHECK_SECONDS, check=False)
        except subprocess.TimeoutExpired:
            return Check(False, "killed after %d s" % CHECK_SECONDS)
        if result.returncode == 0:
            return Check(True, "")
        return Check(False, _core_message(result.stderr) or "exit status %d" % result.returncode)


def check_rows(core, lab_tool, endpoint=None, interface="eth0", port=20808):
    """One row per variant. A profile that validation refuses is still written
    and checked when the writer can, to show what the core would have said."""
    endpoint = endpoint or variants.Endpoint.example()
    rows = []
    for v in variants.VARIANTS:
        profile = json.dumps(variants.profile(v, endpoint)).encode()
        validation = _run([lab_tool, "validate", "compatibility"], stdin=profile)
        if validation.returncode != 0:
            raise RuntimeError("lab_tool validate failed for %s: %s" % (v.name, validation.stderr.decode()))
        row = Row(v, validation.stdout.decode().strip(), "", {}, profile)
        for kind, writer_kind, prefixes in DOCUMENTS:
            written = _run([lab_tool, "coreconfig", writer_kind, interface, str(port), *prefixes], stdin=profile)
            if written.returncode != 0:
                row.writer_error = written.stderr.decode().strip().removeprefix("lab_tool: ")
                row.checks = {}
                break
            row.checks[kind] = run_check(core, written.stdout)
        rows.append(row)
    return rows


def ask_daemon(rows, core, lab_tool):
    """Sets `daemon` of every row that validation passes and the writer writes:
    the daemon's engine, holding `core` pinned by its digest, is asked whether
    it takes the profile as a candidate (it asks the core's check itself, as
    the core's user). Needs root; rows stay unasked otherwise."""
    if os.geteuid() != 0:
        return
    with open(core, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    directory = tempfile.mkdtemp(prefix="orv-matrix-", dir="/run")  # a root-owned place, as the daemon's
    try:
        os.chmod(directory, 0o755)
        # The engine pins only a core whose every ancestor is root's and closed
        # to others, which a checkout (under /tmp, say) need not be: ask about
        # a copy beside the documents.
        pinned = os.path.join(directory, "sing-box")
        shutil.copyfile(core, pinned)
        os.chmod(pinned, 0o755)
        for row in rows:
            if row.validation != "ok" or row.writer_error:
                continue
            asked = _run([lab_tool, "runs", pinned, digest, directory, str(CORE_UID)], stdin=row.profile)
            if asked.returncode != 0:
                raise RuntimeError("lab_tool runs failed for %s: %s" % (row.variant.name, asked.stderr.decode()))
            row.daemon = asked.stdout.decode().strip()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def _cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def _check_cell(row, kind):
    if row.writer_error:
        return "not written"
    verdict = "accepted" if row.checks[kind].accepted else "refused"
    # The daemon never asks the core about a profile validation refuses.
    return verdict if row.validation == "ok" else "(%s)" % verdict


def render(rows, version, extra=None):
    extra = extra or {}
    headings = ["Variant", "Protocol", "Transport", "TLS", "Validation", "check probe", "check tun",
                "check tun, local network open"]
    headings += list(extra) + ["Core's message / reason"]
    lines = ["Core: `%s`. Parenthesised verdicts are for documents the daemon never hands to the core. "
             "The local network opened is %s." % (version, ", ".join(LOCAL_NETWORK)),
             "", "| " + " | ".join(headings) + " |", "|" + "---|" * len(headings)]
    for row in rows:
        messages = []
        for c in row.checks.values():
            if c.message and c.message not in messages:
                messages.append(c.message)
        if messages:
            reason = "core: " + "; ".join(messages)
        elif row.writer_error:
            reason = "writer: " + row.writer_error
        else:
            reason = ""
        if row.variant.why:
            reason = row.variant.why + (" (%s)" % reason if reason else "")
        cells = [row.variant.name, row.variant.protocol, row.variant.transport, row.variant.tls,
                 "passes" if row.validation == "ok" else "refused (%s)" % row.validation,
                 _check_cell(row, "probe"), _check_cell(row, "tun"), _check_cell(row, "tun-lan")]
        cells += [extra[h].get(row.variant.name, "") for h in extra]
        cells.append(reason or "")
        lines.append("| " + " | ".join(_cell(c) for c in cells) + " |")
    return "\n".join(lines) + "\n"


def update_readme(path, table):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.index(README_BEGIN) + len(README_BEGIN), text.index(README_END)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:begin] + "\n" + table + text[end:])
