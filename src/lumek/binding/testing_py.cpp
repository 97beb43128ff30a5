// Private hooks for the test suite: which instruction-set levels exist, forcing one, and
// calling a float kernel of a given level directly.
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumek/binding/arrays.h"
#include "lumek/binding/registry.h"
#include "lumek/common/memory.h"
#include "lumek/common/timer.h"
#include "lumek/quant/pq4_blocks.h"
#include "lumek/simd/distance.h"

namespace lumek::py_binding {

// The hooks that take an instruction-set level compare it with cpu_isa() before using its kernels,
// because running instructions that the processor lacks would end the process instead of raising
// an error.
void register_testing(py::module_& m) {
  py::module_ t = m.def_submodule("_testing", "Internal hooks used by the test suite; not part of the API.");
  t.def("cpu_isa", [] { return std::string(isa_name(cpu_isa())); });
  t.def("active_isa", [] { return std::string(isa_name(active_isa())); });
  t.def("available_isas", [] {
    std::vector<std::string> out;
    // Relies on the enumerators being numbered from least to most capable: on a processor whose
    // level is AVX2, Generic and AVX2 are listed and AVX512 is left out.
    for (Isa isa : {Isa::Generic, Isa::AVX2, Isa::AVX512})
      if (static_cast<int>(isa) <= static_cast<int>(cpu_isa())) out.emplace_back(isa_name(isa));
    return out;
  });
  // Changes process-wide state that active_isa reports. A test that forces a level should set the
  // earlier one again afterwards, or objects created by later tests will use it too.
  t.def(
      "set_isa", [](const std::string& name) { set_active_isa(isa_from_name(name.c_str())); }, py::arg("name"),
      "Level used by objects created from now on.");
  t.def(
      "kernel",
      [](const std::string& name, const std::string& isa, const FloatArray& a, const FloatArray& b) {
        // The kernel gets a single length for both pointers, so unequal arrays would make it read
        // past the end of the shorter one.
        check(a.ndim() == 1 && b.ndim() == 1 && a.shape(0) == b.shape(0), "kernel takes two 1-D arrays of one length");
        Isa level = isa_from_name(isa.c_str());
        check(static_cast<int>(level) <= static_cast<int>(cpu_isa()), "level %s is not available", isa.c_str());
        const KernelTable& t = kernel_table(level);
        // An unknown name falls through to nullptr and is refused by the next check, before the
        // pointer is called.
        DistFn f = name == "L2SqrRef" ? t.l2 : name == "IPRef" ? t.ip : name == "InvIPRef" ? t.inv_ip : nullptr;
        check(f != nullptr, "unknown kernel %s", name.c_str());
        return f(a.data(), b.data(), static_cast<int>(a.shape(0)));
      },
      py::arg("name"), py::arg("isa"), py::arg("a"), py::arg("b"));
  t.def(
      "kernel_many",
      [](const std::string& name, const std::string& isa, const FloatArray& q, const FloatArray& base) {
        // The column count of base must equal the query length, since the kernel receives one
        // dimension and steps through the rows of base with it.
        check(q.ndim() == 1 && base.ndim() == 2 && base.shape(1) == q.shape(0), "kernel_many takes (d,) and (n, d)");
        Isa level = isa_from_name(isa.c_str());
        check(static_cast<int>(level) <= static_cast<int>(cpu_isa()), "level %s is not available", isa.c_str());
        const KernelTable& t = kernel_table(level);
        // Accepts fewer names than the hook above: \"IPRef\" works there but is reported as
        // unknown here.
        DistManyFn f = name == "L2SqrRef" ? t.l2_many : name == "InvIPRef" ? t.inv_ip_many : nullptr;
        check(f != nullptr, "unknown kernel %s", name.c_str());
        // One result for each row of base: a (100, d) base gives 100 values, in row order.
        py::array_t<float> out(base.shape(0));
        f(q.data(), base.data(), static_cast<int>(base.shape(0)), static_cast<int>(q.shape(0)), out.mutable_data());
        return out;
      },
      py::arg("name"), py::arg("isa"), py::arg("query"), py::arg("base"));
  t.def(
      "fastscan_ns_per_code",
      [](const std::string& isa, int nsub, int groups, int repeats, bool fenced) {
        // The upper bound of 256 is what keeps the table fill below within its 16 * 256 bytes.
        check(nsub >= 8 && nsub <= 256 && nsub % 8 == 0 && groups >= 1 && repeats >= 1,
              "fastscan_ns_per_code takes nsub in 8..256 (a multiple of 8), groups >= 1, repeats >= 1");
        Isa level = isa_from_name(isa.c_str());
        check(static_cast<int>(level) <= static_cast<int>(cpu_isa()), "level %s is not available", isa.c_str());
        const FastScanFn f = kernel_table(level).fastscan_group;
        // Groups laid end to end, as one node block after another would be if they were contiguous.
        const size_t group_bytes = static_cast<size_t>(PQ4Blocks::group_bytes_for(nsub, PQ4Blocks::Layout::kOneCell));
        const free_ptr<uint8_t> store = alloc_scratch_array<uint8_t>(group_bytes * static_cast<size_t>(groups));
        uint8_t* codes = store.get();
        alignas(64) uint8_t table[16 * 256];
        // A fixed starting value makes the codes and the table identical on every run, so timings
        // can be compared. The unsigned arithmetic wraps at 32 bits, and the top byte is used
        // because the low bits of such a generator repeat quickly. The first state is 1664525 +
        // 1013904223 = 1015568748, whose top byte is 60.
        uint32_t state = 1;
        for (size_t i = 0; i < group_bytes * static_cast<size_t>(groups); ++i)
          codes[i] = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        // Goes on from the state the codes left behind. Only 16 bytes for each sub-space are set,
        // 128 of the 4096 when nsub is 8, so the kernel must be given this same nsub.
        for (size_t i = 0; i < static_cast<size_t>(16 * nsub); ++i) table[i] = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        uint16_t out[PQ4Blocks::kGroup];
        uint32_t sink = 0;
        // From here to the return only native memory is used, so other Python threads can run
        // during the measurement.
        py::gil_scoped_release release;
        const auto start = std::chrono::steady_clock::now();
        // Read just after the wall clock starts, so that the total tick count and the nanoseconds
        // cover nearly the same span; their ratio is needed for the fenced result.
        const uint64_t first = fenced_ticks();
        uint64_t inside = 0;  // ticks within the calls, when each is timed
        for (int r = 0; r < repeats; ++r)
          for (int g = 0; g < groups; ++g) {
            // Skips to group g and then past whatever the layout puts ahead of the nibbles,
            // because the kernel expects a pointer to the codes themselves.
            const uint8_t* group = codes + static_cast<size_t>(g) * group_bytes + PQ4Blocks::nibble_offset(PQ4Blocks::Layout::kOneCell);
            if (fenced) {
              const uint64_t t = fenced_ticks();
              f(group, table, nsub, out);
              inside += fenced_ticks() - t;
            } else {
              f(group, table, nsub, out);
            }
            // Uses one result of each call, so the compiler cannot drop the calls. The mask keeps
            // the index within 0 to 15 however large r grows.
            sink += out[r & 15];
          }
        const uint64_t ticks = fenced_ticks() - first;
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        // Scales the wall time by the share of ticks spent inside the calls, so the length of a
        // tick cancels out: 1000 ns with 3000 of 4000 ticks inside gives 750 ns. The test for
        // ticks above 0 avoids a division by zero.
        if (fenced && ticks > 0) ns *= static_cast<double>(inside) / static_cast<double>(ticks);
        if (sink == 0xFFFFFFFFu) std::printf(" ");  // keeps the loop from being optimised away
        // repeats is converted first, so the whole product is computed in double and cannot
        // overflow int. With 16 codes a group, 1000 repeats of 100 groups are 1.6 million codes,
        // and 3.2 million ns gives 2 ns per code.
        return ns / (static_cast<double>(repeats) * groups * PQ4Blocks::kGroup);
      },
      py::arg("isa"), py::arg("nsub"), py::arg("groups"), py::arg("repeats"), py::arg("fenced") = false,
      "Nanoseconds per code of the fast-scan kernel over groups laid out contiguously (a benchmark probe). "
      "fenced: each call timed on its own between fences, as Searcher.walk_profile(time_kernel=True) times "
      "the kernel's calls inside the walk (the fences forbid overlap between calls).");
}

}  // namespace lumek::py_binding
