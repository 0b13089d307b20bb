#!/usr/bin/python3
"""orvctl as a terminal user drives it, as the desktop user of the lab:
`orvctl connect --country DE` follows the connection to Connected through a
German server, `orvctl status` and `status --json` report it, `orvctl
servers` lists the lab's catalog, and `orvctl disconnect` ends the session and
lifts the kill switch.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import json
import os
import sys

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import topology, watch  # noqa: E402

ORVCTL = "/usr/lib/orvane/orvctl"
CONNECT_WAIT = 90  # seconds orvctl waits for Connected; the lab needs a few


def orvctl(run, *args, timeout=30):
    """Runs orvctl as the desktop user; returns (exit status, its output lines)."""
    result = run.lab.in_client([ORVCTL] + list(args), as_user=True, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace").splitlines()


def connect(run):
    run.say("orvctl connect --country DE, as the desktop user.")
    status, lines = orvctl(run, "connect", "--country", "DE", "--timeout", str(CONNECT_WAIT),
                           timeout=CONNECT_WAIT + 30)
    for line in lines:
        run.say("  | " + line)
    run.expect(status == 0, "orvctl connect exited %d" % status)
    de = [s for s in topology.SERVERS if s[1] == "DE"]
    run.expect(lines[-1:] == ["state=Connected protected=true verified=true server=%s" % de[0][0]],
               "orvctl connect did not end with the Connected line of the German server: %r" % lines[-1:])
    names = [line.split()[0] for line in lines]
    run.expect(all(a != b for a, b in zip(names, names[1:])),
               "a state line repeated without a change of state: %r" % names)
    state = run.status()
    run.expect(watch.connected(state) and state.get("protected") is True, "the daemon is not Connected: %s" % state)
    run.expect(state.get("selection") == dict(watch.AUTO_SELECTION, country="DE"),
               "the daemon holds the selection %s" % state.get("selection"))
    run.expect(state.get("country") == "DE" and state.get("exit_ip") == de[0][3],
               "connected through %s (%s), exit %s" % (state.get("server_id"), state.get("country"),
                                                       state.get("exit_ip")))
    return state


def status(run, daemon_state):
    code, lines = orvctl(run, "status")
    run.expect(code == 0 and lines == ["state=Connected protected=true verified=true"],
               "orvctl status: %d %r" % (code, lines))
    code, lines = orvctl(run, "status", "--json")
    record = None
    if code == 0 and len(lines) == 1:
        try:
            record = json.loads(lines[0])
        except ValueError:
            pass
    run.expect(isinstance(record, dict) and record.get("state") == "Connected"
               and record.get("server_id") == daemon_state.get("server_id")
               and record.get("since") == daemon_state.get("since"),
               "orvctl status --json: %d %r" % (code, lines))


def servers(run):
    code, lines = orvctl(run, "servers", "--json")
    catalog = json.loads(lines[0]) if code == 0 and len(lines) == 1 else {}
    records = catalog.get("records") or []
    run.expect(records, "orvctl servers --json: %d %r" % (code, lines[:3]))

    code, lines = orvctl(run, "servers")
    for line in lines[:4]:
        run.say("  | " + line)
    run.expect(code == 0 and lines[:1] and lines[0].split() == ["SERVER", "COUNTRY", "PROTOCOL", "SITE",
                                                                 "MEASUREMENT"],
               "orvctl servers: %d %r" % (code, lines[:2]))
    rows = [line.split()[:3] for line in lines[1:]]
    want = [[r.get("server_id"), r.get("country"), r.get("protocol")] for r in records]
    run.expect(rows == want, "orvctl servers lists %r, the catalog holds %r" % (rows, want))
    listed = {row[0] for row in rows}
    run.expect(all(s[0] in listed for s in topology.SERVERS), "a lab server is missing from %s" % sorted(listed))
    site = lines[0].find("SITE") if lines else -1
    run.expect(site > 0 and all(line[site - 1] == " " and line[site] != " " for line in lines[1:]),
               "the site measurements do not start in the column of their heading")


def disconnect(run):
    run.say("orvctl disconnect, as the desktop user.")
    code, lines = orvctl(run, "disconnect")
    run.expect(code == 0 and lines == [], "orvctl disconnect: %d %r" % (code, lines))
    state = run.status()
    run.expect(state.get("state") == "Disconnected" and state.get("protected") is False,
               "after orvctl disconnect the daemon is %s" % state)
    run.expect(not watch.table_loaded(run.lab), "the kill-switch table is still loaded after orvctl disconnect")
    code, lines = orvctl(run, "status")
    run.expect(code == 0 and lines == ["state=Disconnected protected=false verified=false"],
               "orvctl status after disconnect: %d %r" % (code, lines))


def body(run):
    state = connect(run)
    status(run, state)
    servers(run)
    disconnect(run)


if __name__ == "__main__":
    sys.exit(watch.main("orvctl from a terminal", body))
