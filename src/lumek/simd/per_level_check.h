// Included first by every -inl.h header, which is compiled once per instruction set: refuses to
// compile outside the region between lumek/simd/isa_begin.h and lumek/simd/isa_end.h. No include
// guard, so it checks at every inclusion.
#ifndef LUMEK_NS
#error "a -inl.h header is compiled once per instruction set: include it between lumek/simd/isa_begin.h and lumek/simd/isa_end.h"
#endif
