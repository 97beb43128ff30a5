"""Named runs of lumek-bench, the one recall/QPS benchmark: each preset is a list of its
arguments, and anything after the preset's name is passed on (--out DIR, --peers faiss, ...).

Run:   PYTHONPATH=build/test-release:python .venv/bin/python bench/presets.py NAME [lumek-bench options]
       ... bench/presets.py --list
"""
import shlex
import sys

PRESETS = {
    "mnist": (
        "the README figure: HNSW and NSG at FP32 and SQ8 on MNIST, one thread and all threads",
        ["--dataset", "mnist"]),
    "hnsw-faiss": (
        "HNSW against faiss-cpu's HNSW (index M 16, efConstruction 200) on 100,000 x 128 clustered vectors",
        ["--dataset", "clustered:100000x128", "--graphs", "HNSW", "--levels", "FP32,SQ8", "--threads", "1",
         "--peers", "faiss", "--ef", "10,16,24,32,48,64,96,128,192,256", "--repeat", "3"]),
    "mergraph": (
        "MERGRAPH against its two parts, NSG and HNSW, on MNIST (one thread)",
        ["--dataset", "mnist", "--graphs", "MERGRAPH,NSG,HNSW", "--levels", "FP32,SQ8", "--threads", "1",
         "--ef", "10,16,24,32,48,64,96,128,192,256", "--baseline", "lumek NSG"]),
    "mergraph-clustered": (
        "the same on 100,000 x 128 clustered vectors",
        ["--dataset", "clustered:100000x128", "--graphs", "MERGRAPH,NSG,HNSW", "--levels", "FP32,SQ8",
         "--threads", "1", "--ef", "10,16,24,32,48,64,96,128,192,256", "--baseline", "lumek NSG"]),
    "mergraph-ip": (
        "inner product on unnormalised MNIST: MERGRAPH (pruned by L2) against NSG",
        ["--dataset", "mnist", "--metric", "IP", "--graphs", "MERGRAPH,NSG", "--levels", "FP32", "--threads", "1",
         "--ef", "10,16,24,32,48,64,96,128,192,256", "--baseline", "lumek NSG"]),
    "quant": (
        "every code level on one NSG graph of MNIST, one thread, re-ranked (rerank_k = ef)",
        ["--dataset", "mnist", "--graphs", "NSG", "--levels", "FP32,SQ8,SQ4,SQ8S", "--threads", "1",
         "--ef", "10,12,14,16,20,24,32,48,64,96,128", "--repeat", "5", "-L", "300", "--baseline", "FP32"]),
    "knn-nsg": (
        "the NN-descent KNN graph against the NSG graph on MNIST (FP32, one thread)",
        ["--dataset", "mnist", "--graphs", "KNN,NSG", "--levels", "FP32", "--threads", "1",
         "--ef", "10,16,24,32,48,64,96,128", "-L", "300", "--baseline", "lumek KNN"]),
}


def main(argv):
    if not argv or argv[0] in ("-h", "--help", "--list"):
        print(__doc__)
        for name, (what, args) in PRESETS.items():
            print(f"  {name:<20} {what}\n  {'':<20} lumek-bench {shlex.join(args)}")
        return 0
    if argv[0] not in PRESETS:
        print(f"unknown preset {argv[0]!r}; known: {', '.join(PRESETS)}", file=sys.stderr)
        return 2
    from lumek.bench import main as bench

    return bench(PRESETS[argv[0]][1] + argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
