#!/usr/bin/python3
"""The service fails and recovers.

Each fault of the service (an answer of 5xx, a plan whose signature does not
verify, an expired plan, a profile whose digest is wrong) shows as Blocked with
its error; once the switch is off, the daemon's own retry after its 30 s wait
(24 to 36 s with jitter, nothing in the lab shortens it) fetches a good plan
and the session is Connected, without any action of the user.

Rate limit: after a 429 answer with Retry-After, no request reaches the API
until that many seconds have passed, even when the user connects again in
the meantime (the record then shows api_rate_limited at once); the retry that
follows reaches the API and connects.

Nothing in the lab can shorten the daemon's retry wait, so each case runs in
a lab of its own, all at the same time. The selection pins one server, so that
a connection costs one light probe.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import scenario  # noqa: E402
from orvlab.scenario import blocked_with, connected  # noqa: E402

SELECTION = scenario.selection(server="de-fra-01", metered=True)
PLAN_PATH = "/api/app/v1/connection-plans"
# The daemon waits 30 s (at most 36 s with jitter) after a failed plan request.
RETRY_SECONDS = 36
RETRY_AFTER = 12

CASES = [
    ("server_error", "api_unavailable"),
    ("bad_signature", "signature_rejected"),
    ("expired_plan", "signature_rejected"),
    ("wrong_digest", "profile_rejected"),
]


def recovers(s, switch, error):
    s.switch(**{switch: True})
    s.connect(SELECTION)
    s.wait("%s shown as Blocked / %s" % (switch, error), blocked_with(error), 30)
    switched_off = time.monotonic()
    s.switch(**{switch: False})
    s.wait("Connected by itself once %s is off" % switch, connected, RETRY_SECONDS + 20)
    s.expect(any(r["path"] == PLAN_PATH and r["t"] > switched_off for r in s.api_requests()),
             "%s: connected without a new plan request" % switch)
    s.disconnect()


def rate_limit(s):
    s.switch(rate_limit=RETRY_AFTER)
    s.connect(SELECTION)
    s.wait("rate limit shown", blocked_with("api_rate_limited"), 30)
    limited = s.api_requests()[-1]["t"]  # the request that was answered with 429
    s.switch(rate_limit=0)  # anything sent too early would now succeed

    # The user tries again at once: refused inside the daemon, nothing sent.
    s.disconnect()
    s.connect(SELECTION)
    s.wait("rate limit shown again on a new connect", blocked_with("api_rate_limited"), 10)
    s.wait("Connected once Retry-After has passed", connected, RETRY_AFTER + RETRY_SECONDS + 20)
    later = [r["t"] - limited for r in s.api_requests() if r["t"] > limited]
    s.expect(later and min(later) >= RETRY_AFTER,
             "a request reached the API %.1f s after the 429 with Retry-After %d" % (
                 min(later or [0]), RETRY_AFTER))
    s.disconnect()


def recovery_case(switch, error):
    return lambda s: recovers(s, switch, error)


if __name__ == "__main__":
    sys.exit(scenario.main(__doc__, parts=[(switch, recovery_case(switch, error)) for switch, error in CASES]
                           + [("rate_limit", rate_limit)]))
