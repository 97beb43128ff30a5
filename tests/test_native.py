"""Runs each native unit test (pools, thread pool, kernels, builders, ...) as its own item."""
import os
import subprocess

import pytest

EXE = os.environ.get("LUMEK_NATIVE_TESTS")


def _names():
    if not EXE:
        return []
    out = subprocess.run([EXE, "--list"], capture_output=True, text=True, timeout=60, check=True).stdout
    return out.split()


NAMES = _names()


@pytest.mark.skipif(not EXE, reason="LUMEK_NATIVE_TESTS is not set (scripts/test.sh sets it)")
@pytest.mark.parametrize("name", NAMES or ["<none>"])
def test_native(name):
    assert NAMES, "the native test binary lists no tests"
    proc = subprocess.run([EXE, "--run", name], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-20000:] + proc.stderr[-5000:]
