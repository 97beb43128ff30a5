"""The fast-scan level (4): neighbour codes inside each node's block, exact re-ranking, nodes
renumbered for locality behind the caller's row ids."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import read_graph_file
from lumek.evaluate import recall_at_k


@pytest.fixture(scope="module")
def mnist_graphs(mnist_split):
    base, queries = mnist_split
    base = np.ascontiguousarray(base[:3000])
    queries = np.ascontiguousarray(queries[:100])
    m.set_omp_num_threads(2)
    graphs = {name: m.Index(name, base.shape[1], "L2", 16, 100).build(base) for name in ("HNSW", "NSG")}
    return base, queries, graphs


@pytest.mark.parametrize("graph", ["HNSW", "NSG"])
@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_walk_finds_the_level_0_results_as_row_ids(mnist_graphs, graph, metric):
    base, queries, graphs = mnist_graphs
    truth = m.Utils.calc_gt(base, queries, 10, metric)
    fast = m.Searcher(graphs[graph], base, metric, 4)
    fast.set_ef(64)
    ids = fast.batch_search(queries, 10).reshape(-1, 10)
    assert recall_at_k(ids, truth, 10) >= 0.95
    # Results come re-ranked by the exact distance: search_knn's distances ascend and match the
    # rows they name.
    dist, knn_ids = fast.search_knn(queries, base, 10, 10)
    exact = ((base[knn_ids] - queries[:, None]) ** 2).sum(-1) if metric == "L2" else \
        -(base[knn_ids] * queries[:, None]).sum(-1)
    np.testing.assert_allclose(dist, exact, rtol=1e-4, atol=1e-2)
    assert (np.diff(dist, axis=1) >= 0).all()


def test_filtered_and_traced_walks_speak_in_row_ids(mnist_graphs):
    base, queries, graphs = mnist_graphs
    fast = m.Searcher(graphs["HNSW"], base, "L2", 4)
    fast.set_ef(64)
    allow = np.zeros(len(base), np.uint8)
    allow[::3] = 1
    _, ids = fast.search_knn(queries, base, 10, 10, allow=allow)
    assert ((ids == -1) | (allow[np.maximum(ids, 0)] == 1)).all()
    truth = m.Utils.calc_gt(base[::3], queries, 10, "L2") * 3
    assert recall_at_k(ids, truth, 10) >= 0.9
    found, trace = fast.trace_search_rerank(queries[0], base, 10, 10)
    assert len(trace) > 0
    nodes = trace[:, 1]
    assert ((nodes >= 0) & (nodes < len(base))).all()
    # Every reported id was evaluated during the walk, under its row id.
    assert set(found.tolist()) <= set(nodes.tolist())
    # Each expanded node named as a parent was itself evaluated before (or is the seed marker).
    seen = set()
    for parent, node in trace:
        assert parent == 0x3F3F3F3F or parent in seen
        seen.add(int(node))


def plain_filtered_and_traced_ids(graph, base, queries, metric, ef, entry_points=0, expand=0, subspaces=0):
    """The whole ranked pools (ef ids each) of a plain, a filtered (all allowed) and a traced
    level-4 walk, which must agree."""
    fast = m.Searcher(graph, base, metric, 4, entry_points=entry_points, subspaces=subspaces)
    fast.set_ef(ef)
    fast.set_expand(expand)
    _, plain = fast.search_knn(queries, base, ef, ef)
    _, allowed = fast.search_knn(queries, base, ef, ef, allow=np.ones(len(base), np.uint8))
    traced, _ = fast.trace_batch_search_rerank(queries, base, ef, ef)
    np.testing.assert_array_equal(plain, allowed)
    np.testing.assert_array_equal(plain, traced.reshape(plain.shape))
    return plain


@pytest.mark.parametrize("data, graph, metric, subspaces", [
    ("mnist", "NSG", "L2", 56),  # 784 pixels (717 varying): 13-14 wide
    ("mnist", "NSG", "L2", 200),  # 3-4 wide
    ("clustered", "L2", "L2", 24),  # several coarse cells: 32 dimensions, 1-2 wide
    ("clustered", "IP", "IP", 16),  # 2 wide, even
])
def test_asked_sub_spaces_code_the_walk_alike_on_every_level(mnist_graphs, clustered_graphs, data, graph, metric,
                                                             subspaces, each_isa):
    base, queries, graphs = mnist_graphs if data == "mnist" else clustered_graphs
    truth = m.Utils.calc_gt(base, queries, 10, metric)

    def walk():
        fast = m.Searcher(graphs[graph], base, metric, 4, subspaces=subspaces)
        fast.set_ef(16)
        return fast.walk_profile(queries[:2])["subspaces"], plain_filtered_and_traced_ids(
            graphs[graph], base, queries, metric, 48, subspaces=subspaces)

    results = each_isa(walk)
    for isa, (scored, ids) in results.items():
        assert scored == -(-subspaces // 8) * 8, isa  # padded to a multiple of 8
        assert recall_at_k(ids[:, :10], truth, 10) >= 0.9, isa
        np.testing.assert_array_equal(ids, next(iter(results.values()))[1], err_msg=f"level {isa}")


@pytest.mark.parametrize("level, subspaces, words", [
    (4, -1, "0 \\(chosen from the data\\) or positive"),
    (4, 257, "1 to 256"),
    (4, 24, "at most 32 wide"),  # 784 / 24: 33 wide
    (1, 8, "level 4"),
])
def test_sub_space_counts_the_codes_cannot_take_are_refused(mnist_graphs, level, subspaces, words):
    base, _, graphs = mnist_graphs
    with pytest.raises(ValueError, match=words):
        m.Searcher(graphs["NSG"], base, "L2", level, subspaces=subspaces)


@pytest.mark.parametrize("data, graph, expand", [("mnist", "NSG", 0), ("mnist", "HNSW", 0), ("clustered", "NSG", 2)])
def test_walks_taking_turns_give_each_query_its_own_walk(mnist_graphs, clustered_graphs, data, graph, expand):
    # A batch hands each thread runs of up to four queries whose walks take turns; each must end
    # as that query's walk alone does (search), whatever run it falls in: 101 queries leave a run
    # of one on one thread, and several threads cut the runs shorter.
    base, queries, graphs = mnist_graphs if data == "mnist" else clustered_graphs
    queries = np.ascontiguousarray(np.concatenate([queries, queries[:1]]))
    fast = m.Searcher(graphs[graph], base, "L2", 4, entry_points=32 if graph == "NSG" else 0)
    fast.set_ef(24)
    fast.set_expand(expand)
    alone = np.stack([np.asarray(fast.search(q, 10)).reshape(-1)[:10] for q in queries])
    _, want_ids = fast.search_knn(queries, base, 10, 24, num_threads=1)
    for threads in (1, 3, 8):
        np.testing.assert_array_equal(fast.batch_search(queries, 10, threads).reshape(-1, 10), alone)
        dist, ids = fast.search_ranked(queries, 10, num_threads=threads)
        np.testing.assert_array_equal(ids, want_ids)
        np.testing.assert_array_equal(ids, alone)
        exact = ((base[ids] - queries[:, None]) ** 2).sum(-1)
        np.testing.assert_allclose(dist, exact, rtol=1e-5, atol=1e-2)


@pytest.mark.parametrize("ef", [10, 24, 64])
def test_plain_walk_drops_only_what_could_not_enter_the_pool(mnist_graphs, ef, each_isa):
    # The plain walk skips the visited check for neighbours at or above a full pool's worst; the
    # traced walk and the filtered one check every neighbour. All three must agree; a small ef
    # fills the pool early, so most neighbours go through the skip. Every level picks a group's
    # unvisited neighbours its own way (3000 nodes span several lazily cleared visited blocks),
    # and all must walk alike.
    base, queries, graphs = mnist_graphs

    results = each_isa(lambda: plain_filtered_and_traced_ids(graphs["NSG"], base, queries, "L2", ef))
    for isa, ids in results.items():
        np.testing.assert_array_equal(ids, next(iter(results.values())), err_msg=f"level {isa}")


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_byte_valued_data_gives_the_results_of_its_float_copy(mnist_graphs, metric, each_isa):
    # MNIST's pixels are exact bytes, so the searcher keeps its exact copy (the upper levels'
    # descent, the re-ranking) as bytes; halved they are not bytes, and take the float copy.
    # Halving scales every distance, codebook and table exactly by a power of two, so at every
    # instruction-set level the two must return the same ids.
    base, queries, graphs = mnist_graphs

    def run():
        out = []
        for scale in (1.0, 0.5):
            s = m.Searcher(graphs["HNSW"], base * np.float32(scale), metric, 4)
            s.set_ef(24)
            out.append(s.batch_search(queries * np.float32(scale), 10))
        return out

    for isa, (as_bytes, as_floats) in each_isa(run).items():
        np.testing.assert_array_equal(as_bytes, as_floats, err_msg=f"level {isa}")


def test_every_row_is_reachable_under_its_own_id_on_a_chain(tmp_path):
    # A path graph stored in reverse id order: the walk renumbers nodes breadth-first from the
    # entry point, and an exact query for each row still returns that row.
    from lumek.datasets import write_graph_file

    n = 50
    rng = np.random.default_rng(1)
    base = rng.standard_normal((n, 12)).astype(np.float32)
    rows = np.full((n, 2), -1, np.int32)
    for i in range(n):
        nbrs = [j for j in (i - 1, i + 1) if 0 <= j < n]
        rows[i, :len(nbrs)] = nbrs
    path = tmp_path / "chain.graph"
    write_graph_file(path, rows, eps=[n - 1])
    fast = m.Searcher(m.Graph(str(path)), base, "L2", 4)
    fast.set_ef(n)
    ids = fast.batch_search(base, 1).reshape(-1)
    assert (ids == np.arange(n)).all()


@pytest.fixture(scope="module")
def clustered_graphs():
    # Tight clusters far apart: the codebook takes several coarse cells, so walks score the
    # query's cell from the table centred on it and the other cells from the whole query's.
    from lumek.datasets import clustered

    base = clustered(4000, 32, clusters=16, seed=1, centres_seed=3)
    queries = clustered(100, 32, clusters=16, seed=2, centres_seed=3)
    m.set_omp_num_threads(2)
    graphs = {metric: m.Index("HNSW", 32, metric, 16, 100).build(base) for metric in ("L2", "IP")}
    graphs["NSG"] = m.Index("NSG", 32, "L2", 16, 100).build(base)
    graphs["HNSW"] = graphs["L2"]
    return base, queries, graphs


@pytest.mark.parametrize("metric, ef", [("L2", 10), ("L2", 24), ("L2", 100), ("IP", 24)])
def test_clustered_walk_agrees_across_paths_and_levels(clustered_graphs, metric, ef, each_isa):
    # The plain walk fills its pool from the query's cell at once with the ef least estimates of
    # the cell's members (about 250 here), sorted by counting below 65 of them and by comparison
    # above; the filtered and traced walks offer every member in order.
    base, queries, graphs = clustered_graphs
    truth = m.Utils.calc_gt(base, queries, 10, metric)

    results = each_isa(lambda: plain_filtered_and_traced_ids(graphs[metric], base, queries, metric, ef))
    for isa, ids in results.items():
        assert recall_at_k(ids[:, :10], truth, 10) >= (0.75 if ef == 10 else 0.9), isa  # ef 10 re-ranks only 10
        np.testing.assert_array_equal(ids, next(iter(results.values())), err_msg=f"level {isa}")


@pytest.mark.parametrize("ef", [10, 40, 100, 300])  # 300: more picked than the counting sort takes
def test_clustered_seed_keeps_equal_estimates_in_member_order(ef, each_isa):
    # Every row twice: each code's twin scores the same estimate, so the seed's selection meets
    # ties at every place; offering each member in order keeps the earlier twin first, and the
    # plain walk's one-step fill must leave the same pool.
    from lumek.datasets import clustered

    base = np.repeat(clustered(1500, 32, clusters=8, seed=4, centres_seed=5), 2, axis=0)
    queries = clustered(40, 32, clusters=8, seed=6, centres_seed=5)
    m.set_omp_num_threads(2)
    graph = m.Index("HNSW", 32, "L2", 16, 100).build(base)
    results = each_isa(lambda: plain_filtered_and_traced_ids(graph, base, queries, "L2", ef))
    for isa, ids in results.items():
        np.testing.assert_array_equal(ids, next(iter(results.values())), err_msg=f"level {isa}")


@pytest.mark.parametrize("ef", [11, 41, 99, 301])
def test_entry_point_seed_keeps_equal_estimates_in_list_order(mnist_split, ef, each_isa):
    # Data in one coarse cell, every row twice, and every node an entry point of a flat graph:
    # the seed meets ties at every place, and an odd ef cuts between twins; offering the entry
    # points in list order keeps the earlier twin, and the plain walk's one-step fill must leave
    # the same pool.
    base, queries = mnist_split
    base = np.repeat(np.ascontiguousarray(base[:800]), 2, axis=0)
    queries = np.ascontiguousarray(queries[:30])
    m.set_omp_num_threads(2)
    graph = m.Index("NSG", base.shape[1], "L2", 16, 100).build(base)
    results = each_isa(lambda: plain_filtered_and_traced_ids(graph, base, queries, "L2", ef, entry_points=len(base)))
    for isa, ids in results.items():
        np.testing.assert_array_equal(ids, next(iter(results.values())), err_msg=f"level {isa}")


def test_unit_length_rows_rank_as_well_under_ip_as_under_l2():
    # On rows of one length IP and L2 rank alike, but the plain IP estimate -<q, x'> errs by
    # <q, x - x'> however near x is: on clustered unit rows it lost a quarter of the neighbours at
    # ef 10. Estimated in the distance form, IP finds what L2 finds.
    from lumek.datasets import clustered

    def unit(x):
        return np.ascontiguousarray(x / np.linalg.norm(x, axis=1, keepdims=True), dtype=np.float32)

    base = unit(clustered(4000, 48, clusters=16, seed=1, centres_seed=3))
    queries = unit(clustered(200, 48, clusters=16, seed=2, centres_seed=3))
    truth = m.Utils.calc_gt(base, queries, 10, "IP")
    m.set_omp_num_threads(2)
    graph = m.Index("NSG", 48, "L2", 16, 100).build(base)
    for ef in (10, 16):
        recall = {}
        for metric in ("L2", "IP"):
            fast = m.Searcher(graph, base, metric, 4)
            fast.set_ef(ef)
            recall[metric] = recall_at_k(fast.batch_search(queries, 10).reshape(-1, 10), truth, 10)
        assert recall["L2"] >= 0.8, (ef, recall)
        assert recall["IP"] >= recall["L2"] - 0.02, (ef, recall)


@pytest.mark.parametrize("graph", ["HNSW", "NSG"])
def test_walks_on_clustered_data_start_from_the_query_cell(clustered_graphs, graph):
    # Data in several coarse cells is walked from every member of the query's nearest cell (the
    # traced seeds), which must lie in the query's cluster, whose points are far nearer than any
    # other cluster's. A flat graph's single entry point lies in one cluster: started from it,
    # the walk would rarely leave that cluster at this ef.
    base, queries, graphs = clustered_graphs
    fast = m.Searcher(graphs[graph], base, "L2", 4)
    fast.set_ef(10)
    tenth = np.sort(((base[None] - queries[:, None]) ** 2).sum(-1), axis=1)[:, 9]
    inside = 0
    for q, limit in zip(queries, tenth):
        _, trace = fast.trace_search_rerank(q, base, 10, 10)
        seeds = trace[trace[:, 0] == 0x3F3F3F3F, 1]
        assert len(seeds) > 10
        inside += bool((((base[seeds] - q) ** 2).sum(1) < 3 * limit).all())
    assert inside >= 0.9 * len(queries)
    fast.set_ef(24)
    _, ids = fast.search_knn(queries, base, 10, 10)
    assert recall_at_k(ids, m.Utils.calc_gt(base, queries, 10, "L2"), 10) >= 0.9


@pytest.mark.parametrize("graph", ["HNSW", "NSG"])
def test_clustered_walk_meets_every_neighbour_of_its_results(clustered_graphs, graph, tmp_path):
    # A node of the query's cell is expanded by reading only its neighbours in other cells, the
    # rest having been seeded. The results were all expanded (a walk ends when its whole pool
    # is), and a traced walk meets every neighbour of what it expands: each result's neighbours,
    # in its cell or not, must be among the nodes traced.
    base, queries, graphs = clustered_graphs
    path = str(tmp_path / "graph")
    graphs[graph].save(path)
    rows = read_graph_file(path)["rows"]
    fast = m.Searcher(graphs[graph], base, "L2", 4)
    fast.set_ef(16)
    foreign = 0
    for q in queries:
        ids, trace = fast.trace_search_rerank(q, base, 10, 10)
        met = set(trace[:, 1].tolist())
        seeds = set(trace[trace[:, 0] == 0x3F3F3F3F, 1].tolist())
        for r in ids.ravel():
            neighbours = set(rows[r][rows[r] != -1].tolist())
            assert neighbours <= met, (r, neighbours - met)
            foreign += len(neighbours - seeds)
    assert foreign > 0  # some results have neighbours outside the seeded cell


@pytest.fixture(scope="module")
def split_cells():
    # Four far-apart blocks of 8,500 lattice points (16 values per dimension): within a block the
    # 4-bit codes hold every residual exactly, so the codebook keeps four coarse cells, each more
    # rows than a walk scans whole. Each is cut in two sub-cells; a walk starts from the one
    # nearest the query, and from both once its pool is large.
    rng = np.random.default_rng(3)
    offsets = np.repeat(np.arange(4)[:, None] * 100.0, 16, axis=1)
    base = np.concatenate([offsets[c] + rng.integers(0, 16, size=(8500, 16)) for c in range(4)]).astype(np.float32)
    base = np.ascontiguousarray(base[rng.permutation(len(base))])
    queries = (offsets[rng.integers(0, 4, 60)] + rng.integers(0, 16, size=(60, 16))).astype(np.float32)
    m.set_omp_num_threads(2)
    return base, queries, m.Index("HNSW", 16, "L2", 16, 100).build(base)


def test_split_cells_seed_the_sub_cell_nearest_the_query(split_cells):
    base, queries, graph = split_cells
    fast = m.Searcher(graph, base, "L2", 4)
    seeded = {}
    for ef in (10, 1200):
        fast.set_ef(ef)
        p = fast.walk_profile(queries)
        seeded[ef] = p["seed_codes"] / p["queries"]
    assert seeded[10] < 0.75 * 8500  # one sub-cell
    assert seeded[1200] >= 8500  # the whole cell: a sub-cell is smaller than 8 rows per pool entry
    truth = m.Utils.calc_gt(base, queries, 10, "L2")
    for ef in (40, 1200):
        fast.set_ef(ef)
        assert recall_at_k(fast.batch_search(queries, 10).reshape(-1, 10), truth, 10) >= 0.95, ef


@pytest.mark.parametrize("metric, ef", [("L2", 10), ("L2", 1200), ("IP", 10), ("IP", 1200)])
def test_split_cells_agree_across_paths_and_levels(split_cells, metric, ef, each_isa):
    # The plain walk takes its pool from one or both sub-cells' estimates at once; the filtered
    # and traced walks offer each member in turn, sub-cell by sub-cell (lattice points tie often).
    # Under IP the sub-cells nearest the query are those of the largest product with it.
    base, queries, graph = split_cells
    results = each_isa(lambda: plain_filtered_and_traced_ids(graph, base, queries[:20], metric, ef))
    for isa, ids in results.items():
        np.testing.assert_array_equal(ids, next(iter(results.values())), err_msg=f"level {isa}")


def test_split_cell_walk_meets_every_neighbour_of_what_it_expands(split_cells, tmp_path):
    # A node of a seeded sub-cell is expanded by reading only its neighbours outside it; one of
    # the cell's other sub-cell reads them all. A traced walk meets every neighbour of each node
    # it expands (the traced parents).
    base, queries, graph = split_cells
    path = str(tmp_path / "graph")
    graph.save(path)
    rows = read_graph_file(path)["rows"]
    fast = m.Searcher(graph, base, "L2", 4)
    fast.set_ef(250)  # still one sub-cell seeded
    unseeded = 0
    for q in queries[:20]:
        _, trace = fast.trace_search_rerank(q, base, 10, 10)
        met = set(trace[:, 1].tolist())
        seeds = set(trace[trace[:, 0] == 0x3F3F3F3F, 1].tolist())
        assert len(seeds) < 0.75 * 8500
        for u in set(trace[:, 0].tolist()) - {0x3F3F3F3F}:
            neighbours = set(rows[u][rows[u] != -1].tolist())
            assert neighbours <= met, (u, neighbours - met)
            unseeded += u not in seeds
    assert unseeded > 0  # some expanded nodes lie outside the seeded sub-cell


@pytest.mark.parametrize("data", ["one cell", "cells", "sub-cells"])
def test_any_build_thread_count_writes_the_same_blocks(mnist_graphs, clustered_graphs, split_cells, data):
    # The threads share the nodes (and sub-cells) whose blocks they write: 1 and 3 threads must
    # give the same searcher, so the same results, distances and bytes.
    if data == "one cell":
        base, queries, graphs = mnist_graphs
        graph = graphs["NSG"]
    elif data == "cells":
        base, queries, graphs = clustered_graphs
        graph = graphs["HNSW"]
    else:
        base, queries, graph = split_cells
    built = []
    try:
        for threads in (1, 3):
            m.set_omp_num_threads(threads)
            fast = m.Searcher(graph, base, "L2", 4)
            fast.set_ef(100)
            dist, ids = fast.search_ranked(queries, 10, num_threads=1)
            built.append((ids, dist, fast.memory_bytes))
    finally:
        m.set_omp_num_threads(2)
    (ids1, dist1, bytes1), (ids3, dist3, bytes3) = built
    np.testing.assert_array_equal(ids3, ids1)
    np.testing.assert_array_equal(dist3, dist1)
    assert bytes3 == bytes1


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_ranked_search_hands_out_the_walks_own_exact_distances(mnist_graphs, metric):
    base, queries, graphs = mnist_graphs
    fast = m.Searcher(graphs["NSG"], base, metric, 4)
    fast.set_ef(32)
    allow = np.zeros(len(base), np.uint8)
    allow[::4] = 1
    for mask in (None, allow, np.zeros(len(base), np.uint8)):
        want_d, want_ids = fast.search_knn(queries, base, 10, 10, num_threads=1, allow=mask)
        dist, ids = fast.search_ranked(queries, 10, num_threads=2, allow=mask)
        np.testing.assert_array_equal(ids, want_ids)
        np.testing.assert_allclose(dist, want_d, rtol=1e-5, atol=1e-3)
        assert np.isinf(dist[ids == -1]).all()
    # k beyond what the walk fills: the tail is -1 and +inf, as search_knn gives it.
    fast.set_ef(10)
    dist, ids = fast.search_ranked(queries[:3], 10, allow=(np.arange(len(base)) < 4).astype(np.uint8))
    assert (ids[:, 4:] == -1).all() and np.isinf(dist[:, 4:]).all()


@pytest.mark.parametrize("ef", [24, 300])  # re-ranked by counting places, and by a comparison sort past 256
def test_searchers_sharing_a_thread_leave_each_other_nothing(mnist_graphs, clustered_graphs, ef):
    # A thread keeps one walk's working memory (pool, visited set, tables) for all its walks,
    # whatever the searcher: one with more nodes, other codes and several coarse cells must not
    # change what a smaller one finds after it, and neither must a filtered walk.
    mb, mq, mg = mnist_graphs
    cb, cq, cg = clustered_graphs
    small, big = m.Searcher(mg["NSG"], mb, "L2", 4), m.Searcher(cg["HNSW"], cb, "L2", 4)
    assert len(cb) > len(mb)
    for s in (small, big):
        s.set_ef(ef)

    def run(s, queries, n):
        allow = (np.arange(n) % 3 == 0).astype(np.uint8)
        return [s.search_ranked(queries, 10, num_threads=1, allow=a) for a in (None, allow)]

    first_small = run(small, mq, len(mb))
    first_big = run(big, cq, len(cb))
    for s, q, n, first in ((small, mq, len(mb), first_small), (big, cq, len(cb), first_big), (small, mq, len(mb), first_small)):
        for (d, ids), (d0, ids0) in zip(run(s, q, n), first):
            np.testing.assert_array_equal(ids, ids0)
            np.testing.assert_array_equal(d, d0)


@pytest.mark.parametrize("ef", [24, 300])
def test_ranked_results_put_equal_distances_in_row_order(mnist_split, ef, each_isa):
    # Every row twice: the twins' exact distances tie, and the re-ranking (by counting places up
    # to 256 candidates, by a comparison sort past that) must list them in row order, alike at
    # every instruction-set level.
    base, queries = mnist_split
    base = np.ascontiguousarray(np.repeat(base[:1000], 2, axis=0))
    queries = np.ascontiguousarray(queries[:50])
    m.set_omp_num_threads(2)
    graph = m.Index("HNSW", base.shape[1], "L2", 16, 100).build(base)

    def ranked():
        fast = m.Searcher(graph, base, "L2", 4)
        fast.set_ef(ef)
        return fast.search_ranked(queries, ef)

    results = each_isa(ranked)
    for isa, (dist, ids) in results.items():
        assert (ids >= 0).all(), isa
        d, i = dist.astype(np.float64), ids.astype(np.int64)
        assert ((d[:, 1:] > d[:, :-1]) | ((d[:, 1:] == d[:, :-1]) & (i[:, 1:] > i[:, :-1]))).all(), isa
        assert (d[:, 1:] == d[:, :-1]).any()  # the case is really met
        np.testing.assert_allclose(dist, ((base[ids] - queries[:, None]) ** 2).sum(-1), rtol=1e-5, atol=1e-2)
        np.testing.assert_array_equal(ids, next(iter(results.values()))[1], err_msg=f"level {isa}")


@pytest.mark.parametrize("graph", ["HNSW", "NSG"])
def test_walk_expands_only_its_best_candidates(clustered_graphs, graph, each_isa):
    # With expand e the walk ends once the e best entries of its pool of ef are expanded (an
    # expansion that finds a better candidate makes it one of them), and still ranks the whole
    # pool exactly: fewer expansions (the traced parents, the seeds' marker aside) the smaller
    # e. Every path and level walks alike, and expand 0 or ef walks as without the setting.
    base, queries, graphs = clustered_graphs
    full = plain_filtered_and_traced_ids(graphs[graph], base, queries, "L2", 40)
    for expand in (0, 40):
        np.testing.assert_array_equal(plain_filtered_and_traced_ids(graphs[graph], base, queries, "L2", 40, expand=expand), full)
    fast = m.Searcher(graphs[graph], base, "L2", 4)
    fast.set_ef(40)

    def expanded():
        parents = [set(fast.trace_search_rerank(q, base, 10, 10)[1][:, 0].tolist()) - {0x3F3F3F3F} for q in queries]
        return [len(p) for p in parents]

    fewer = sum(expanded())
    for expand in (3, 1):
        fast.set_expand(expand)
        counts = expanded()
        assert sum(counts) < fewer
        fewer = sum(counts)
        results = each_isa(lambda: plain_filtered_and_traced_ids(graphs[graph], base, queries, "L2", 40, expand=expand))
        for isa, ids in results.items():
            np.testing.assert_array_equal(ids, next(iter(results.values())), err_msg=f"level {isa}")
        dist, ids = fast.search_ranked(queries, 40)  # the whole pool (-1 and +inf past what it holds)
        held = ids != -1
        assert (held[:, :-1] >= held[:, 1:]).all() and held[:, :10].all()
        assert (np.diff(np.where(held, dist, 0), axis=1)[held[:, 1:]] >= 0).all()
        np.testing.assert_allclose(dist[held], ((base[ids] - queries[:, None]) ** 2).sum(-1)[held], rtol=1e-5, atol=1e-2)
    plain = m.Searcher(graphs[graph], base, "L2", 0)
    for searcher, value, match in [(plain, 1, "set_expand needs level 4"), (fast, -1, "expand must be")]:
        with pytest.raises(ValueError, match=match):
            searcher.set_expand(value)


def test_ranked_search_refuses_levels_without_an_exact_walk_and_bad_arguments(mnist_graphs):
    base, queries, graphs = mnist_graphs
    plain = m.Searcher(graphs["NSG"], base, "L2", 0)
    plain.set_ef(16)
    with pytest.raises(ValueError, match="level 4"):
        plain.search_ranked(queries, 10)
    fast = m.Searcher(graphs["NSG"], base, "L2", 4)
    fast.set_ef(16)
    for call, match in [(lambda: fast.search_ranked(queries, 17), "k must be"),
                        (lambda: fast.search_ranked(queries[:, :10], 5), "dimension"),
                        (lambda: fast.search_ranked(queries, 5, num_threads=-1), "num_threads|thread"),
                        (lambda: fast.search_ranked(queries, 5, allow=np.ones(3, np.uint8)), "allow")]:
        with pytest.raises(ValueError, match=match):
            call()


def test_walk_profile_splits_a_query_into_its_parts(mnist_graphs, clustered_graphs):
    base, queries, graphs = mnist_graphs
    fast = m.Searcher(graphs["NSG"], base, "L2", 4)
    fast.set_ef(24)
    p = fast.walk_profile(queries[:20])
    assert p["queries"] == 20 and p["subspaces"] % 8 == 0 and p["subspaces"] > 0
    assert p["seed_codes"] == 0  # one coarse cell: the walk starts from the entry points
    assert p["walk_codes"] > 0 and p["walk_codes"] % 16 == 0
    assert all(p[part] > 0 for part in ("table_ns", "walk_ns", "rerank_ns"))
    assert "kernel_ns" not in p  # timed only when asked: the timing slows the walk
    # Grouped as the batch walks them: the same walks, so the same codes scored, whatever the
    # grouping; an odd count leaves a short last group. The kernel's own calls are part of the walk.
    for grouped in (False, True):
        timed = fast.walk_profile(queries[:7], grouped=grouped, time_kernel=True)
        assert timed["queries"] == 7 and timed["walk_codes"] == fast.walk_profile(queries[:7])["walk_codes"]
        assert 0 < timed["kernel_ns"] < timed["walk_ns"]
        assert all(timed[part] > 0 for part in ("table_ns", "walk_ns", "rerank_ns"))
    cbase, cqueries, cgraphs = clustered_graphs
    clustered = m.Searcher(cgraphs["L2"], cbase, "L2", 4)
    clustered.set_ef(24)
    seeded = clustered.walk_profile(cqueries[:5])
    assert seeded["seed_codes"] > 0  # the query's cell seeds the walk
    assert clustered.walk_profile(cqueries[:5], grouped=True)["seed_codes"] == seeded["seed_codes"]
    with pytest.raises(ValueError, match="walk_profile needs level 4"):
        m.Searcher(graphs["NSG"], base, "L2", 0).walk_profile(queries[:2])
