"""Progress display for long calls: a tqdm bar per phase when tqdm is installed, otherwise one plain
line per phase on standard error."""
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
    steps within it (None when disabled)."""
    if not enabled:
        yield None
        return
    bar_cls = _tqdm()
    if bar_cls is not None:
        # One step until the core reports its own steps, so a phase without reports still shows
        # as done.
        bar = bar_cls(total=1, desc=name, unit="step", leave=True)

        def update(done: int, total: int) -> None:
            if bar.total != total:
                bar.total = total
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
    shown = [-1]
    print(f"lumek: {name} ...", file=sys.stderr, flush=True)

    def update_plain(done: int, total: int) -> None:
        tenth = (10 * done) // total if total > 0 else 0
        if tenth > shown[0]:
            shown[0] = tenth
            print(f"lumek: {name} {done}/{total}", file=sys.stderr, flush=True)

    yield update_plain
    print(f"lumek: {name} done in {time.perf_counter() - t0:.2f} s", file=sys.stderr, flush=True)
