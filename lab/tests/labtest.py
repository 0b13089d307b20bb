"""Shared bits of the lab's tests."""

import datetime
import json
import os
import subprocess
import sys
import unittest

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)

from orvlab import plans  # noqa: E402

STANDIN_CORE = os.path.join(LAB_DIR, "standin_core.py")
PYTHON = "/usr/bin/python3"


def lab_tool(*args, stdin=b""):
    tool = os.environ.get("LAB_TOOL")
    if not tool:
        raise unittest.SkipTest("LAB_TOOL is not set (run through ctest)")
    return subprocess.run([tool] + list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False, timeout=30)


def lab_profiles(server_set="real"):
    return plans.build_profiles(plans.make_credentials(), datetime.datetime.now(datetime.timezone.utc), server_set)


def profile_json(profile):
    return json.dumps(profile).encode()
