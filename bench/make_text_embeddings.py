"""A real data set for the benchmark: sentence embeddings (384 dimensions, unit length) of short
English texts found on this machine, the Debian package descriptions (`apt-cache dumpavail`) and
the docstrings of the Python standard library, embedded with the all-MiniLM-L6-v2 model (its ONNX
export, mean pooling), the base rows and the query rows written as .npy files.

  python3 -m venv .venv-embed && .venv-embed/bin/pip install numpy onnxruntime "tokenizers<0.23" huggingface_hub
  .venv-embed/bin/python bench/make_text_embeddings.py emb_base.npy emb_query.npy [--n 100000] [--nq 1000]
  PYTHONPATH=build/test-release:python .venv-bench/bin/python -m lumek.bench --base emb_base.npy --query emb_query.npy ...

The texts are told apart by case-folded content, shuffled with a fixed seed, and the queries are
the last nq of them, so queries and base rows are distinct texts of the same kinds. What the
package lists and the Python build hold differ from machine to machine, so two machines give data
sets of the same kind, not the same rows."""
import argparse
import ast
import random
import re
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np

MODEL = "Xenova/all-MiniLM-L6-v2"
MAX_TOKENS = 128
SENTENCE_END = re.compile(r"(?<=[.!?])\s+")


def need(module, package):
    try:
        return __import__(module)
    except ImportError:
        sys.exit(f"make_text_embeddings needs {package}: pip install {package}")


def package_texts():
    """Each package's one-line summary, and the sentences of its long description."""
    try:
        dump = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        print("apt-cache dumpavail gave nothing (run apt-get update first?): docstrings only", file=sys.stderr)
        return []
    texts, body = [], None
    for line in dump.splitlines() + [""]:
        if line.startswith("Description:"):
            texts.append(line[len("Description:"):].strip())
            body = []
        elif line.startswith(" ") and body is not None:
            if line.strip() != ".":
                body.append(line.strip())
        else:
            if body:
                texts += [s for s in SENTENCE_END.split(" ".join(body)) if 25 <= len(s) <= 400]
            body = None
    return texts


def docstring_texts():
    """The sentences of the standard library's docstrings, doctest and table paragraphs left out."""
    texts = []
    for path in sorted(Path(sysconfig.get_paths()["stdlib"]).rglob("*.py")):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8", errors="replace"))
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            doc = ast.get_docstring(node)
            for para in re.split(r"\n\s*\n", doc or ""):
                para = " ".join(para.split())
                if para and ">>>" not in para and para.count("=") <= 3:
                    texts += [s for s in SENTENCE_END.split(para) if 30 <= len(s) <= 400]
    return texts


def embed(texts, threads):
    ort = need("onnxruntime", "onnxruntime")
    tokenizers = need("tokenizers", '"tokenizers<0.23"')
    hub = need("huggingface_hub", "huggingface_hub")
    tokenizer = tokenizers.Tokenizer.from_file(hub.hf_hub_download(MODEL, "tokenizer.json"))
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    session = ort.InferenceSession(hub.hf_hub_download(MODEL, "onnx/model.onnx"), options,
                                   providers=["CPUExecutionProvider"])
    inputs = {i.name for i in session.get_inputs()}
    out = np.zeros((len(texts), 384), np.float32)
    order = np.argsort([len(t) for t in texts], kind="stable")  # batches of like lengths pad little
    start = time.time()
    for at in range(0, len(texts), 128):
        rows = order[at:at + 128]
        # Long texts keep their first tokens and the end-of-text token.
        seqs = [e.ids if len(e.ids) <= MAX_TOKENS else e.ids[:MAX_TOKENS - 1] + e.ids[-1:]
                for e in tokenizer.encode_batch([texts[i] for i in rows])]
        ids = np.zeros((len(seqs), max(map(len, seqs))), np.int64)
        mask = np.zeros_like(ids)
        for r, s in enumerate(seqs):
            ids[r, :len(s)], mask[r, :len(s)] = s, 1
        feed = {"input_ids": ids, "attention_mask": mask}
        if "token_type_ids" in inputs:
            feed["token_type_ids"] = np.zeros_like(ids)
        hidden = session.run(None, feed)[0]
        pooled = (hidden * mask[:, :, None]).sum(1) / mask.sum(1, keepdims=True)
        out[rows] = pooled / np.linalg.norm(pooled, axis=1, keepdims=True)
        if at // 128 % 100 == 0:
            print(f"{at:,} / {len(texts):,} embedded, {time.time() - start:.0f} s", file=sys.stderr)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("base_out")
    p.add_argument("query_out")
    p.add_argument("--n", type=int, default=100_000, help="base rows (100000)")
    p.add_argument("--nq", type=int, default=1000, help="query rows (1000)")
    p.add_argument("--threads", type=int, default=2, help="threads the model runs on (2)")
    a = p.parse_args()
    if a.n < 1 or a.nq < 1:
        p.error("--n and --nq must be positive")
    seen, texts = set(), []
    for t in package_texts() + docstring_texts():
        key = t.lower()
        if len(t) >= 15 and key not in seen:
            seen.add(key)
            texts.append(t)
    if len(texts) < a.n + a.nq:
        sys.exit(f"only {len(texts):,} distinct texts here, fewer than --n + --nq = {a.n + a.nq:,}")
    random.Random(5).shuffle(texts)
    vectors = embed(texts[:a.n + a.nq], a.threads)
    np.save(a.base_out, vectors[:a.n])
    np.save(a.query_out, vectors[a.n:])
    print(f"wrote {a.n:,} base rows to {a.base_out} and {a.nq:,} queries to {a.query_out}", file=sys.stderr)


if __name__ == "__main__":
    main()
