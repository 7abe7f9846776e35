// Subtyping and type equivalence over a module's types (private to the front).
#pragma once

#include "wasm/module.h"

namespace wasm {

// Whether heap type `a` is a subtype of `b` in module `m` (types assumed in range).
bool heap_subtype(const Module& m, HeapType a, HeapType b);
// Whether a value of type `a` may be used where `b` is expected. `Bottom` matches everything.
bool val_subtype(const Module& m, ValType a, ValType b);
// Whether sub type `sub` may declare `super` as its supertype (kinds agree, function types
// contravariant in parameters and covariant in results, fields prefix-compatible).
bool composite_subtype(const Module& m, const CompositeType& sub, const CompositeType& super);
// The top of a heap type's hierarchy (func, extern, any or exn).
AbsHeapType heap_top(const Module& m, HeapType h);

}  // namespace wasm
