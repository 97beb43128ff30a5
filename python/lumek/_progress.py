"""Progress display for long calls: a tqdm bar when tqdm is installed, otherwise plain lines on
standard error.

A call is shown as one named phase; the native builder reports ``(done, total)`` steps through the
callback the phase yields, and starts counting again from 0, usually with another total, at each of
its own phases (NN-descent iterations, pruning, insertion). The display restarts with it.
"""
from __future__ import annotations

import contextlib
import sys
import time
from typing import Callable, Iterator, Optional

Update = Callable[[int, int], None]


def _tqdm() -> Optional[type]:
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm


@contextlib.contextmanager
def phase(name: str, enabled: bool) -> Iterator[Optional[Update]]:
    """Shows phase ``name`` while the body runs and yields a callback ``update(done, total)`` for
    steps within it (None when disabled). When the body raises, the display stops where it was."""
    if not enabled:
        yield None
        return
    bar_cls = _tqdm()
    if bar_cls is not None:
        # One step until the core reports its own steps, so a phase without reports still shows
        # as done.
        bar = bar_cls(total=1, desc=name, unit="step", leave=True)
        last = [0]

        def update(done: int, total: int) -> None:
            if total != bar.total or done < last[0]:  # the core began its next phase
                bar.reset(total=total)
            last[0] = done
            bar.n = done
            bar.refresh()

        try:
            yield update
            bar.n = bar.total
            bar.refresh()
        finally:
            bar.close()
        return

    t0 = time.perf_counter()
    state = {"total": None, "done": 0, "tenth": -1}
    print(f"lumek: {name} ...", file=sys.stderr, flush=True)

    def update_plain(done: int, total: int) -> None:
        if total != state["total"] or done < state["done"]:  # the core began its next phase
            state["total"], state["tenth"] = total, -1
        state["done"] = done
        tenth = (10 * done) // total if total > 0 else 0
        if tenth > state["tenth"]:
            state["tenth"] = tenth
            print(f"lumek: {name} {done}/{total}", file=sys.stderr, flush=True)

    yield update_plain
    print(f"lumek: {name} done in {time.perf_counter() - t0:.2f} s", file=sys.stderr, flush=True)
