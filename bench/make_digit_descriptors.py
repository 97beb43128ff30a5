"""A loose real-derived data set of any size for the benchmark: gradient-orientation descriptors
(128 dimensions: 4 x 4 cells of 8 orientation bins, normalized, clipped at 0.2, renormalized and
scaled to whole numbers 0..255) of randomly warped MNIST digits. Its rows are spread the way image
descriptors are, not in tight clusters, and every value is a whole byte.

  PYTHONPATH=build/test-release:python python3 bench/make_digit_descriptors.py desc_base.npy desc_query.npy [--n 1000000] [--nq 1000]
  PYTHONPATH=build/test-release:python .venv-bench/bin/python -m lumek.bench --base desc_base.npy --query desc_query.npy ...

Base rows come from the first 9,000 shipped digits and query rows from the last 1,000, so a query
is never a warp of a base row's digit. Each row is one digit rotated (up to 25 degrees), scaled
(0.75-1.25), sheared, shifted (up to 4 pixels) and brightened at random, with pixel noise; the
same seed gives the same rows on every machine.

With --pixels the rows are the warped digits themselves instead: the central 28 x 28 pixels of each
patch, rounded and clipped to whole bytes (784 dimensions, as MNIST, at any number of rows)."""
import argparse
import sys

import numpy as np

from lumek.datasets import load_mnist

PATCH = 32   # the warped patch is PATCH x PATCH pixels: 4 x 4 cells of 8 x 8
CELLS = 4
BINS = 8


def warp(digits, rng):
    """Each 28 x 28 digit drawn into a PATCH x PATCH patch through a random affine map (bilinear,
    zero outside the digit)."""
    n = len(digits)
    angle = rng.uniform(-25, 25, n) * np.pi / 180
    scale = rng.uniform(0.75, 1.25, n)
    shear = rng.uniform(-0.2, 0.2, n)
    shift = rng.uniform(-4, 4, (n, 2))
    c, s = np.cos(angle) / scale, np.sin(angle) / scale
    col = lambda v: v.astype(np.float32)[:, None]
    # Patch coordinates (centred) -> digit coordinates, one pixel into a zero border.
    g = np.arange(PATCH, dtype=np.float32) - (PATCH - 1) / 2
    gr = np.repeat(g, PATCH)[None, :]
    gc = np.tile(g, PATCH)[None, :]
    src_r = col(c) * gr + col(-s + shear * c) * gc + col(14.5 - shift[:, 0])
    src_c = col(s) * gr + col(c + shear * s) * gc + col(14.5 - shift[:, 1])
    np.clip(src_r, 0, 29, out=src_r)
    np.clip(src_c, 0, 29, out=src_c)
    r0 = np.minimum(src_r.astype(np.int32), 28)
    c0 = np.minimum(src_c.astype(np.int32), 28)
    fr = src_r - r0
    fc = src_c - c0
    img = np.zeros((n, 30, 30), np.float32)
    img[:, 1:29, 1:29] = digits.reshape(n, 28, 28)
    flat = img.reshape(-1)
    at = np.arange(n, dtype=np.int64)[:, None] * 900 + r0 * 30 + c0
    out = (flat[at] * (1 - fc) + flat[at + 1] * fc) * (1 - fr) + (flat[at + 30] * (1 - fc) + flat[at + 31] * fc) * fr
    out *= rng.uniform(0.6, 1.4, (n, 1)).astype(np.float32)
    out += rng.normal(scale=8.0, size=out.shape).astype(np.float32)
    return out.reshape(n, PATCH, PATCH)


def descriptors(patches):
    """4 x 4 cells x 8 orientation bins of gradient magnitude (orientation shared linearly
    between its two nearest bins, a Gaussian weight from the patch centre), normalized to unit
    length, clipped at 0.2, renormalized and scaled to whole numbers up to 255."""
    n = len(patches)
    p = np.pad(patches, ((0, 0), (1, 1), (1, 1)), mode="edge")
    gy = p[:, 2:, 1:-1] - p[:, :-2, 1:-1]
    gx = p[:, 1:-1, 2:] - p[:, 1:-1, :-2]
    mag = np.hypot(gx, gy)
    centre = (PATCH - 1) / 2
    yy, xx = np.meshgrid(np.arange(PATCH) - centre, np.arange(PATCH) - centre, indexing="ij")
    mag *= np.exp(-(xx ** 2 + yy ** 2) / (2 * (PATCH / 2) ** 2))
    pos = (np.arctan2(gy, gx) % (2 * np.pi)) / (2 * np.pi) * BINS
    lo = np.floor(pos).astype(np.int64) % BINS
    hi = (lo + 1) % BINS
    frac = pos - np.floor(pos)
    side = PATCH // CELLS
    cell = ((np.arange(PATCH) // side)[:, None] * CELLS + (np.arange(PATCH) // side)[None, :]).ravel()
    width = CELLS * CELLS * BINS
    slots = (np.arange(n)[:, None] * width + cell[None, :] * BINS)  # (n, P*P)
    weight = mag.reshape(n, -1)
    f = frac.reshape(n, -1)
    hist = np.bincount((slots + lo.reshape(n, -1)).ravel(), (weight * (1 - f)).ravel(), n * width)
    hist += np.bincount((slots + hi.reshape(n, -1)).ravel(), (weight * f).ravel(), n * width)
    hist = hist.reshape(n, width)
    hist /= np.maximum(np.linalg.norm(hist, axis=1, keepdims=True), 1e-12)
    np.minimum(hist, 0.2, out=hist)
    hist /= np.maximum(np.linalg.norm(hist, axis=1, keepdims=True), 1e-12)
    return np.minimum(np.round(hist * 512), 255).astype(np.float32)


def pixels(patches):
    """The central 28 x 28 pixels of each patch as whole bytes."""
    side = 28
    lo = (PATCH - side) // 2
    crop = patches[:, lo:lo + side, lo:lo + side].reshape(len(patches), side * side)
    return np.clip(np.round(crop), 0, 255).astype(np.float32) + np.float32(0)  # + 0: no negative zeros


def make(digits, n, rng, rows=descriptors, batch=20_000):
    out = None
    for begin in range(0, n, batch):
        end = min(n, begin + batch)
        part = rows(warp(digits[rng.integers(0, len(digits), end - begin)], rng))
        if out is None:
            out = np.empty((n, part.shape[1]), np.float32)
        out[begin:end] = part
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("base_out")
    ap.add_argument("query_out")
    ap.add_argument("--n", type=int, default=1_000_000, help="base rows (default 1,000,000)")
    ap.add_argument("--nq", type=int, default=1000, help="query rows (default 1000)")
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--pixels", action="store_true", help="the warped digits' own 784 pixels instead of descriptors")
    args = ap.parse_args()
    if args.n < 1 or args.nq < 1:
        sys.exit("--n and --nq must be at least 1")
    digits = load_mnist()
    rng = np.random.default_rng(args.seed)
    rows = pixels if args.pixels else descriptors
    base = make(digits[:9000], args.n, rng, rows)
    query = make(digits[9000:], args.nq, rng, rows)
    np.save(args.base_out, base)
    np.save(args.query_out, query)
    print(f"{args.base_out}: {base.shape}, {args.query_out}: {query.shape}")


if __name__ == "__main__":
    main()
