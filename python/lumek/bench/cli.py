"""The lumek-bench command: a grid of graph types x code levels x ef sweep, one thread and all
threads, optional peers on the same data, and the recall/QPS table, JSON and plot."""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from . import data as bdata
from . import engines, report

DEFAULT_EFS = "10,16,24,32,48,64,96"

EXAMPLES = """examples:
  lumek-bench --dataset mnist --out bench/out
  lumek-bench glove-100-angular.hdf5 --limit 200000 --peers faiss --out out
  lumek-bench --base base.fbin --query query.fbin --truth gt.ivecs --graphs HNSW --levels SQ8,SQ8S
"""


def _csv(kind, choices=None, upper=False):
    def parse(text):
        items = [x.strip() for x in text.split(",") if x.strip()]
        if upper:
            items = [x.upper() for x in items]
        if not items:
            raise argparse.ArgumentTypeError(f"no {kind} given")
        if choices is not None:
            bad = [x for x in items if x not in choices]
            if bad:
                raise argparse.ArgumentTypeError(f"unknown {kind} {', '.join(bad)}; choose from {', '.join(choices)}")
        return list(dict.fromkeys(items))
    return parse


def _ints(kind):
    def parse(text):
        try:
            values = [int(x) for x in text.split(",") if x.strip()]
        except ValueError:
            raise argparse.ArgumentTypeError(f"{kind} must be comma-separated integers, got {text!r}") from None
        if not values:
            raise argparse.ArgumentTypeError(f"no {kind} given")
        return list(dict.fromkeys(values))
    return parse


def _positive_ints(kind):
    def parse(text):
        values = _ints(kind)(text)
        if min(values) < 1:
            raise argparse.ArgumentTypeError(f"{kind} must be integers of at least 1, got {text!r}")
        return sorted(values)
    return parse


def _threads(text):
    out = []
    for x in text.split(","):
        x = x.strip().lower()
        if x == "all":
            out.append(engines.cpu_count())
        elif x.isdigit() and int(x) >= 1:
            out.append(int(x))
        else:
            raise argparse.ArgumentTypeError(f"threads are positive integers or 'all', got {x!r}")
    return sorted(set(out))


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="lumek-bench", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        description="recall@k against queries per second for lumek's graphs and code levels (and optional "
                    "peers) over an ef sweep, one thread and all threads, with build time and peak memory.")
    src = p.add_argument_group("data")
    src.add_argument("data", nargs="?", help="ann-benchmarks .hdf5 file, or a vector file (.fvecs .ivecs .bvecs "
                                             ".fbin .u8bin .i8bin .ibin .npy) whose last --nq rows are the queries")
    src.add_argument("--dataset", help="mnist: the shipped MNIST images, 9,000 base and 1,000 queries (the default "
                                       "when no file is given); clustered or clustered:NxD: synthetic data from 100 "
                                       "Gaussian clusters, N (100000) x D (128), --nq queries")
    src.add_argument("--base", help="base vector file")
    src.add_argument("--query", help="query vector file")
    src.add_argument("--truth", help="true neighbour ids per query (vector file); computed and cached when absent")
    src.add_argument("--nq", type=int, default=1000, help="queries held out of a single vector file, or drawn for "
                                                          "clustered data (1000)")
    src.add_argument("--limit", type=int, help="use only the first LIMIT base rows")
    src.add_argument("--metric", choices=list(bdata.METRICS), help="L2 (default), IP or angular; HDF5 files name theirs")
    grid = p.add_argument_group("grid")
    grid.add_argument("-k", type=int, default=10, help="neighbours per query; recall@k (10)")
    grid.add_argument("--graphs", type=_csv("graph types", engines.GRAPH_TYPES, upper=True), default=["HNSW", "NSG"],
                      help=f"graph types, from {','.join(engines.GRAPH_TYPES)} (HNSW,NSG)")
    grid.add_argument("--levels", type=_csv("code levels", engines.LEVELS, upper=True), default=["FP32", "SQ8"],
                      help=f"code levels, from {','.join(engines.LEVELS)} (FP32,SQ8)")
    grid.add_argument("--ef", type=_positive_ints("--ef"), default=_positive_ints("--ef")(DEFAULT_EFS),
                      help=f"search widths to sweep ({DEFAULT_EFS}); candidates are re-ranked exactly (all ef of them, "
                           "or k at PQ4FS, whose walk ranks its own pool exactly)")
    grid.add_argument("--threads", type=_threads, default=_threads("1,all"), help="search threads (1,all)")
    grid.add_argument("-M", "--M", dest="M", type=_ints("-M"),
                      help="Index M of every graph (32); several, comma-separated, build one graph of each")
    grid.add_argument("-L", "--L", dest="L", type=int, help="Index L of every graph (200)")
    grid.add_argument("--entry-points", type=int, default=0,
                      help="k-means entry points added to the graphs without upper levels (NSG, KNN, MERGRAPH); "
                           "HNSW keeps its own descent (0)")
    grid.add_argument("--expand", type=_positive_ints("--expand"), default=[],
                      help="with PQ4FS among the levels: search it also with walks that expand only the N best "
                           "candidates of their pool, one configuration per N (comma-separated); their ef sweep "
                           "sets the pool that is ranked exactly")
    grid.add_argument("--subspaces", type=_positive_ints("--subspaces"), default=[],
                      help="with PQ4FS among the levels: search it also with codes of N sub-spaces instead of the "
                           "count chosen from the data, one configuration per N (comma-separated; each also with "
                           "every --expand)")
    grid.add_argument("--repeat", type=int, default=2,
                      help="timed runs per point, the fastest counts; the runs go round the sweep (2)")
    grid.add_argument("--peers", type=_csv("peers", engines.PEERS), default=[],
                      help=f"black-box peers to run on the same data when installed: {','.join(engines.PEERS)}")
    grid.add_argument("--baseline", help="ratios to the fastest configuration whose name contains this text "
                                         "(for example 'lumek NSG' or FP32) instead of to the best peer")
    out = p.add_argument_group("output")
    out.add_argument("--out", type=Path, help="folder for results.json and recall_qps.png")
    out.add_argument("--no-progress", action="store_true", help="no progress bar or lines")
    return p


class Progress:
    """A tqdm bar over the grid when tqdm is installed, otherwise one line per step (stderr)."""

    def __init__(self, total, enabled=True):
        self.total, self.done, self.enabled, self.bar = total, 0, enabled, None
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                print("(no progress bar: pip install tqdm; plain progress lines follow)", file=sys.stderr)
            else:
                self.bar = tqdm(total=total, unit="step", file=sys.stderr, dynamic_ncols=True)

    def start(self, what):
        if self.bar is not None:
            self.bar.set_description_str(what)
        elif self.enabled:
            print(f"[{self.done + 1}/{self.total}] {what}", file=sys.stderr, flush=True)

    def say(self, text):
        if self.bar is not None:
            self.bar.write(text)
        else:
            print(text, flush=True)

    def step(self):
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def sweep(search, queries, truth, k, efs, threads, repeat, points):
    """Times ``search`` at every ef, the fastest of ``repeat`` runs after a warm-up, and appends
    {ef, recall, qps} to ``points`` as each ef is first measured. The runs go round the sweep
    (every ef once per round), so a slowdown of a shared machine that passes within seconds
    slows one run of several ef values, which the other rounds then beat, rather than every run
    of a few neighbouring ones."""
    from ..evaluate import recall_at_k

    nq = queries.shape[0]
    first = len(points)
    for round_ in range(repeat):
        for i, ef in enumerate(efs):
            if round_ == 0:
                search(queries[:100], k, ef, threads)  # warm-up
            t0 = time.perf_counter()
            ids = search(queries, k, ef, threads)
            seconds = time.perf_counter() - t0
            if round_ == 0:
                points.append({"ef": ef, "recall": recall_at_k(np.asarray(ids), truth, k), "qps": nq / seconds,
                               "seconds": seconds})
            elif seconds < points[first + i]["seconds"]:
                points[first + i].update(qps=nq / seconds, seconds=seconds)


def _config_name(recipe, level, threads):
    level_part = f" {level}" if level else ""
    return f"{recipe['label']}{level_part}, {threads} thread{'s' if threads > 1 else ''}"


def run_grid(args, ds, recipes, workdir: Path, log_path: Path, configs: list) -> None:
    """Builds every recipe in a child process, then searches it at each level and thread count,
    appending one record per configuration to ``configs`` as soon as its first point exists.
    A build or search that fails is reported and skipped; Ctrl-C propagates."""
    base_path = str(workdir / "base.npy")
    np.save(base_path, ds.base)
    lumek_levels = list(args.levels) + [engines.pq4fs_level(e, s) for s in [0] + args.subspaces
                                        for e in [0] + args.expand if e or s]
    steps = sum(1 + len(lumek_levels if s["engine"] == "lumek" else [None]) * len(args.threads) for s in recipes)
    progress = Progress(steps, not args.no_progress)
    try:
        for i, recipe in enumerate(recipes):
            progress.start(f"build {recipe['label']}")
            index_path = str(workdir / f"index{i}")
            built = engines.build_in_child(recipe, base_path, ds.search_metric, index_path, str(log_path))
            progress.step()
            levels = lumek_levels if recipe["engine"] == "lumek" else [None]
            if "error" in built:
                progress.say(f"{recipe['label']}: build failed, skipped: {built['error']}")
                for _ in range(len(levels) * len(args.threads)):
                    progress.step()
                continue
            for level in levels:
                rss0 = engines.current_rss()
                try:
                    search, index_bytes = engines.open_index(recipe, index_path, ds.base, ds.search_metric, level)
                except Exception as exc:
                    progress.say(f"{recipe['label']} {level or ''}: cannot be searched, skipped: {exc}")
                    for _ in args.threads:
                        progress.step()
                    continue
                search_rss = engines.current_rss() - rss0
                for threads in args.threads:
                    name = _config_name(recipe, level, threads)
                    progress.start(name)
                    record = {"name": name, "engine": recipe["engine"], "family": f"{recipe['label']} {level or ''}".strip(),
                              "index": recipe, "level": level, "threads": threads,
                              "build_threads": engines.cpu_count(), "search_rss_bytes": search_rss,
                              "index_bytes": index_bytes,
                              "bytes_per_vector": None if index_bytes is None else index_bytes / len(ds.base),
                              **built, "points": [], "complete": False}
                    configs.append(record)
                    try:
                        sweep(search, ds.queries, ds.truth, args.k, args.ef, threads, args.repeat, record["points"])
                    except Exception as exc:
                        record["error"] = f"{type(exc).__name__}: {exc}"
                        progress.say(f"{name}: search failed: {record['error']}")
                    else:
                        record["complete"] = True
                    progress.step()
                del search
    finally:
        progress.close()
        # An interrupted or failed configuration stays only if it measured something.
        configs[:] = [c for c in configs if c["points"]]


def _load_average():
    """The one-minute load average (None where the system has none): the machine may be shared."""
    try:
        return round(os.getloadavg()[0], 2)
    except (AttributeError, OSError):
        return None


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    if args.data is None and args.base is None and args.dataset is None:
        args.dataset = "mnist"
    if args.k < 1 or args.repeat < 1:
        parser().error("-k and --repeat must be at least 1")
    if args.entry_points < 0:
        parser().error(f"--entry-points must be 0 or more, got {args.entry_points}")
    if args.expand and "PQ4FS" not in args.levels:
        parser().error("--expand searches the PQ4FS level: add PQ4FS to --levels")
    if args.subspaces and "PQ4FS" not in args.levels:
        parser().error("--subspaces sets the codes of the PQ4FS level: add PQ4FS to --levels")
    small = [e for e in args.ef if e < args.k]
    if small:
        parser().error(f"every ef must be at least k = {args.k}; got {', '.join(map(str, small))}")
    for name in args.peers:
        problem = engines.missing_peer(name)
        if problem:
            parser().error(problem)
    params = None
    if args.M is not None or args.L is not None:
        params = {g: [(mm, l if args.L is None else args.L) for mm in ([m] if args.M is None else args.M)]
                  for g, (m, l) in engines.DEFAULT_PARAMS.items()}
        if min(min(min(pair) for pair in params[g]) for g in args.graphs) < 1:
            parser().error("-M and -L must be at least 1")
    try:
        import lumek_cpp_module  # noqa: F401
    except ImportError as exc:
        print(f"lumek-bench: the native module lumek_cpp_module cannot be imported ({exc})", file=sys.stderr)
        return 1

    try:
        ds = bdata.load(args.dataset, args.data, args.base, args.query, args.truth, args.nq, args.limit, args.metric)
        print(f"data: {ds.name}, {ds.base.shape[0]:,} x {ds.base.shape[1]} base, {ds.queries.shape[0]:,} queries, "
              f"{ds.metric}", flush=True)
        bdata.ensure_truth(ds, args.k)
    except (ValueError, OSError, ImportError) as exc:
        print(f"lumek-bench: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\ninterrupted before any configuration ran", file=sys.stderr)
        return 130

    recipes = engines.lumek_recipes(args.graphs, params, args.entry_points)
    for name in args.peers:
        recipes += engines.PEERS[name][2]
    print(f"truth: {ds.truth_source}")
    print(f"grid: {', '.join(s['label'] for s in recipes)}; levels {','.join(args.levels)}; ef {args.ef}; "
          f"threads {args.threads}; recall@{args.k}", flush=True)

    if args.out is not None:
        args.out.mkdir(parents=True, exist_ok=True)
    configs, interrupted = [], False
    started, load_before = time.perf_counter(), _load_average()
    with tempfile.TemporaryDirectory(prefix="lumek-bench-") as tmp:
        log_path = (args.out or Path(tmp)) / "build.log"
        try:
            run_grid(args, ds, recipes, Path(tmp), log_path, configs)
        except KeyboardInterrupt:
            interrupted = True
            print("\ninterrupted: keeping the configurations measured so far", flush=True)

    ratios = report.summarise(configs, args.baseline)
    if args.baseline and ratios is None:
        print(f"(no configuration's name contains --baseline {args.baseline!r}: no ratios)")
    results = {
        "command": "lumek-bench " + " ".join(sys.argv[1:] if argv is None else argv),
        "dataset": ds.describe(), "k": args.k,
        "recall": f"recall@{args.k}: mean fraction of each query's {args.k} true nearest ids among the "
                  f"{args.k} ids returned",
        "qps": "queries per second over the whole query set, fastest of --repeat runs after a warm-up (the "
               "runs go round the ef sweep, one run of each ef per round)",
        "machine": {"cpu": report.cpu_model(), "cpus": engines.cpu_count(),
                    "load_average": [load_before, _load_average()]},
        "memory": report.MEMORY_NOTE, "interrupted": interrupted,
        "ratios_to": ratios[0] if ratios else None,
        "seconds": time.perf_counter() - started, "configurations": configs,
    }
    print()
    print(report.table(configs, args.k, ratios) if configs else "no configuration finished")
    if args.out is not None:
        report.write_json(args.out / "results.json", results)
        print(f"wrote {args.out / 'results.json'}")
        skipped = report.plot(args.out / "recall_qps.png", results)
        print(f"plot skipped: {skipped}" if skipped else f"wrote {args.out / 'recall_qps.png'}")
    return 130 if interrupted else 0
