// The engine's hot paths for this processor: the table of the best build the
// processor runs (engine_dispatch.cpp), chosen once per process.
#pragma once

#include "engine_entry.hpp"

namespace welch_binding {

// The table in use: the AVX-512 or AVX2 library when the processor has the
// instructions and the library is there, the module's own baseline build
// otherwise. VANTEL_SIMD=baseline, avx2 or avx512 (any case) asks for one; a
// level the processor lacks (or whose library is missing) is refused for the
// baseline, and any other value is the processor's choice.
const EngineEntry& engine_entry();

}  // namespace welch_binding
