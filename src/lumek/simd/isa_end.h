// Closes the region opened by isa_begin.h.
#if LUMEK_ISA == 2 || LUMEK_ISA == 1
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
#ifdef LUMEK_ISA_DIAG_PUSHED
#pragma GCC diagnostic pop
#undef LUMEK_ISA_DIAG_PUSHED
#endif
#undef LUMEK_NS
