"""Fault switches shared by the lab service, the VPN server and the stand-in core.

The switches live in one small JSON file that `labctl fault` rewrites
atomically while the lab runs; readers load it afresh on every decision, so a
switch takes effect with the next request. A missing or unreadable file means
"no faults".
"""

import json
import os
import tempfile

DEFAULTS = {
    # API: answer every request with 429 and this Retry-After (seconds); 0 = off.
    "rate_limit": 0,
    # API: answer every request with 503 and an error body.
    "server_error": False,
    # Plans: signature that does not verify.
    "bad_signature": False,
    # Plans: expires_at already in the past.
    "expired_plan": False,
    # Plans: one profile whose profile_hash is not its digest.
    "wrong_digest": False,
    # Probe origins answer 503 to everything.
    "dead_origins": False,
    # The Google check fails for callers coming from this server's exit address.
    "google_fail_server": "",
    # Probe origins report a private caller address.
    "origin_private_ip": False,
    # Stand-in core: a tunnel core running when this number grows exits abruptly.
    "core_crash": 0,
    # Stand-in core: seconds to wait before serving its SOCKS5 entry.
    "slow_core": 0,
    # Network switches, applied by labctl itself; recorded here for display.
    "uplink_down": False,
    "gateway_changed": False,
    # Plans: this server's profiles carry credentials that expire SHORT_CREDENTIALS_SECONDS after the plan.
    "short_credentials": "",
    # Probe origins answer callers coming through this server SLOW_ORIGIN_SECONDS late.
    "slow_origins": "",
}

SHORT_CREDENTIALS_SECONDS = 20
SLOW_ORIGIN_SECONDS = 1.0


def load(path):
    faults = dict(DEFAULTS)
    if not path:
        return faults
    try:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return faults
    if isinstance(data, dict):
        for key, default in DEFAULTS.items():
            value = data.get(key, default)
            if type(value) is type(default):
                faults[key] = value
    return faults


def store(path, faults):
    """Atomic replace, readable by everyone (the stand-in core runs unprivileged)."""
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".faults-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(faults, f, sort_keys=True, indent=1)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
