"""Resident memory of this process, for the benchmarks and the shard workers' build reports."""
from __future__ import annotations

import resource
import sys


def peak_rss() -> int:
    """Peak resident bytes of this process since it started (or since the peak was last reset)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    scale = 1 if sys.platform == "darwin" else 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * scale
