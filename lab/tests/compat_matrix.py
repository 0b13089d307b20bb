#!/usr/bin/env python3
"""The compatibility matrix against the real core: every variant of the shared
table through the daemon's validation and document writer, then the core's
`check`, and what the daemon's engine makes of it (candidate, or skipped when
the core cannot run its protocol). Fails when a row ends other than its variant expects, in particular
when the core refuses a document that validation let through. Writes the
table to --table and, with --update-readme, into lab/README.md.

Exit status 77 (skipped) when the core binary is missing: scripts/core builds it.
"""

import argparse
import os
import sys

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)

from orvlab import compat  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default=os.environ.get("ORV_CORE_BINARY", ""))
    parser.add_argument("--lab-tool", default=os.environ.get("LAB_TOOL", ""))
    parser.add_argument("--table", help="write the Markdown table here")
    parser.add_argument("--update-readme", action="store_true", help="replace the table in lab/README.md")
    args = parser.parse_args()

    if not args.core or not os.access(args.core, os.X_OK):
        print("SKIP: no core binary at %r (scripts/core builds it)" % args.core)
        return 77
    if not args.lab_tool:
        print("compat_matrix: --lab-tool (or LAB_TOOL) is required", file=sys.stderr)
        return 2

    version = compat.core_version(args.core)
    rows = compat.check_rows(args.core, args.lab_tool)
    compat.ask_daemon(rows, args.core, args.lab_tool)
    table = compat.render(rows, version, {"Daemon": {r.variant.name: r.daemon for r in rows}})
    print(table)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(table)
    if args.update_readme:
        compat.update_readme(os.path.join(LAB_DIR, "README.md"), table)

    wrong = [r for r in rows if not r.meets_expectation()]
    for r in wrong:
        print("FAIL %s: expected %r, got %r (daemon: %s): %s" % (
            r.variant.name, r.variant.expect, r.outcome, r.daemon or "not asked",
            "; ".join(c.message for c in r.checks.values() if c.message) or r.writer_error), file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
