"""A real data set for the benchmark: the 50,257 token embeddings of the GPT-2 language model (768
dimensions), scaled to unit length so L2 ranks them as the angle does, split at random (fixed seed)
into base rows and query rows, written as .npy files. Near neighbours here lie within a fraction of
a percent of each other's distance, which graph walks and coarse codes both find hard.

  python3 -m venv .venv-embed && .venv-embed/bin/pip install numpy huggingface_hub
  .venv-embed/bin/python bench/make_token_embeddings.py tok_base.npy tok_query.npy [--nq 1000] [--dims 100]
  PYTHONPATH=build/test-release:python .venv-bench/bin/python -m lumek.bench --base tok_base.npy --query tok_query.npy ...

--dims D projects the rows on their D main axes (principal components of the centred base rows)
before scaling them: a lower-dimension set of the same kind, as angular word-vector sets are.

--model / --tensor take another model's token table instead, for example the 250,002 x 768 table
of FacebookAI/xlm-roberta-base (--tensor roberta.embeddings.word_embeddings.weight, a 1.1 GB file):
five times as many rows, as word-vector sets of a million words are larger still. Rows that repeat
an earlier row exactly are dropped first (and rows of zeros, which have no direction), so every
query's nearest neighbours are distinct vectors.

The weights come from the model hub (openai-community/gpt2, model.safetensors, about 550 MB,
kept in the hub's local cache); only the embedding table is read from the file. The same model
gives the same rows on every machine."""
import argparse
import json
import struct
import sys

import numpy as np

MODEL = "openai-community/gpt2"
TENSOR = "wte.weight"


def read_tensor(path, name):
    """One float32 tensor of a .safetensors file: an 8-byte header length, a JSON header naming
    each tensor's type, shape and byte range after the header, then the data."""
    with open(path, "rb") as f:
        header_bytes = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(header_bytes))
    if name not in header:
        sys.exit(f"{path} holds no tensor {name}")
    entry = header[name]
    if entry["dtype"] != "F32":
        sys.exit(f"{name} is {entry['dtype']}, not F32")
    begin, end = entry["data_offsets"]
    rows = np.fromfile(path, dtype="<f4", count=(end - begin) // 4, offset=8 + header_bytes + begin)
    return rows.reshape(entry["shape"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("base_out")
    ap.add_argument("query_out")
    ap.add_argument("--nq", type=int, default=1000, help="query rows (default 1000)")
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--dims", type=int, default=0, help="project on this many main axes first (default: keep all)")
    ap.add_argument("--model", default=MODEL, help=f"model hub repository holding model.safetensors ({MODEL})")
    ap.add_argument("--tensor", default=TENSOR, help=f"the token table's name in it ({TENSOR})")
    args = ap.parse_args()
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        sys.exit("make_token_embeddings needs huggingface_hub: pip install huggingface_hub")
    x = read_tensor(hf_hub_download(args.model, "model.safetensors"), args.tensor).astype(np.float32)
    x = x[np.sort(np.unique(x, axis=0, return_index=True)[1])]  # the first of any repeated rows
    x = x[np.linalg.norm(x, axis=1) > 0]  # a zero row has no direction
    if not 0 < args.nq < len(x):
        sys.exit(f"--nq must be between 1 and {len(x) - 1}")
    if not 0 <= args.dims <= x.shape[1]:
        sys.exit(f"--dims must be between 1 and {x.shape[1]} (0 keeps all)")
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    order = np.random.default_rng(args.seed).permutation(len(x))
    if args.dims:
        base = x[order[args.nq:]]
        mean = base.mean(axis=0)
        axes = np.linalg.svd(base - mean, full_matrices=False)[2][:args.dims]
        x = ((x - mean) @ axes.T).astype(np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
    np.save(args.query_out, np.ascontiguousarray(x[order[:args.nq]]))
    np.save(args.base_out, np.ascontiguousarray(x[order[args.nq:]]))
    print(f"{len(x) - args.nq} base rows -> {args.base_out}, {args.nq} queries -> {args.query_out}, {x.shape[1]} dimensions")


if __name__ == "__main__":
    main()
