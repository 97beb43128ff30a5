import numpy as np
import pytest

import lumek_cpp_module as m

T = m._testing
LENGTHS = [0, 1, 3, 4, 7, 8, 9, 12, 15, 16, 17, 100, 128, 784]
KERNELS = ["L2SqrRef", "IPRef", "InvIPRef"]


def test_cpu_uses_widest_level():
    isas = T.available_isas()
    assert isas[0] == "generic" and T.cpu_isa() == isas[-1]
    # Objects created without a forced level use the widest one.
    assert T.active_isa() == T.cpu_isa()


@pytest.mark.parametrize("n", LENGTHS)
def test_kernels_bit_identical_on_every_level(n, rng):
    a = rng.standard_normal(n).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    for name in KERNELS:
        values = {isa: T.kernel(name, isa, a, b) for isa in T.available_isas()}
        assert len({np.float32(v).tobytes() for v in values.values()}) == 1, (name, values)


@pytest.mark.parametrize("n", LENGTHS)
def test_kernels_match_exact_sums(n, rng):
    a = rng.standard_normal(n).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    l2 = ((a64 - b64) ** 2).sum()
    ip = (a64 * b64).sum()
    tol = 1e-5 * max(1.0, float(np.abs(a64 * b64).sum()), l2)
    assert abs(T.kernel("L2SqrRef", T.cpu_isa(), a, b) - l2) <= tol
    assert abs(T.kernel("IPRef", T.cpu_isa(), a, b) - ip) <= tol
    if n >= 1:
        inv = T.kernel("InvIPRef", T.cpu_isa(), a, b)
        assert inv == -T.kernel("IPRef", T.cpu_isa(), a, b)
        assert inv == T.kernel("InvIPRef", T.cpu_isa(), b, a)


def test_empty_vectors_give_positive_zero():
    e = np.zeros(0, np.float32)
    for name in KERNELS:
        for isa in T.available_isas():
            v = T.kernel(name, isa, e, e)
            assert v == 0.0 and not np.signbit(v)


@pytest.mark.parametrize("dim", [1, 5, 8, 13, 64, 100, 784])
def test_batched_kernels_sum_like_single_pairs(dim, rng):
    # Ground truth blocks many pairs at once; each pair must still be summed in the single order.
    q = rng.standard_normal(dim).astype(np.float32)
    base = rng.standard_normal((37, dim)).astype(np.float32)
    for isa in T.available_isas():
        many_l2 = T.kernel_many("L2SqrRef", isa, q, base)
        many_ip = T.kernel_many("InvIPRef", isa, q, base)
        single_l2 = np.array([T.kernel("L2SqrRef", "generic", q, r) for r in base], np.float32)
        single_ip = np.array([T.kernel("InvIPRef", "generic", q, r) for r in base], np.float32)
        assert many_l2.tobytes() == single_l2.tobytes(), isa
        assert many_ip.tobytes() == single_ip.tobytes(), isa


@pytest.mark.parametrize("fenced", [False, True])
def test_fastscan_probe_times_every_level(fenced):
    # The benchmark's probe of the scoring kernel: a time per code for each level the CPU has,
    # timed as a stream or call by call; shapes the kernel cannot take are refused.
    for level in T.available_isas():
        ns = T.fastscan_ns_per_code(level, 64, 16, 2, fenced)
        assert 0 < ns < 1e6
    with pytest.raises(ValueError, match="nsub in 8..256"):
        T.fastscan_ns_per_code(T.active_isa(), 12, 16, 2, fenced)
