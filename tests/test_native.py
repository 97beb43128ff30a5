"""Runs the native unit tests (pools, thread pool, traced search, ...) built beside the module."""
import os
import subprocess

import pytest


def test_native_suite():
    exe = os.environ.get("LUMEK_NATIVE_TESTS")
    if not exe:
        pytest.skip("LUMEK_NATIVE_TESTS is not set (scripts/test.sh sets it)")
    proc = subprocess.run([exe], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-20000:] + proc.stderr[-5000:]
