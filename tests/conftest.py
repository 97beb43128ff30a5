import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))


@pytest.fixture(scope="session")
def mnist_split():
    """First 9,000 MNIST test images as base vectors, the last 1,000 as queries (float32)."""
    from lumek.datasets import mnist_split as split

    return split(9000)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def each_isa():
    """Yields a function that runs a callable once per instruction-set level this CPU has and
    restores the CPU's own level afterwards."""
    import lumek_cpp_module as m

    def run(fn):
        results = {}
        try:
            for isa in m._testing.available_isas():
                m._testing.set_isa(isa)
                results[isa] = fn()
        finally:
            m._testing.set_isa(m._testing.cpu_isa())
        return results

    return run


@pytest.fixture
def run_child():
    """run_child(code, *args, mem_gib=None) -> CompletedProcess: runs `code` in a fresh
    interpreter (sys.argv[1:] = args), with its address space capped at mem_gib GiB, so that a
    crash, an abort or an allocation sized by a huge argument fails one test, not the suite.
    Under the sanitizers (whose shadow memory needs the address space) the cap is left off."""

    def run(code, *args, mem_gib=None, timeout=300, env=None):
        prelude = ""
        if mem_gib is not None and "libasan" not in os.environ.get("LD_PRELOAD", ""):
            limit = int(mem_gib * 2**30)
            prelude = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))\n"
        return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=True, timeout=timeout, env={**os.environ, **(env or {})})

    return run
