// The engine's hot paths for one instruction set, as a library of its own
// (vantel_engine-avx2.so, vantel_engine-avx512.so): built from the same
// sources as the module with the level's compiler flags, and loaded by
// engine_dispatch.cpp only on a processor that has them.
//
// A library of its own rather than a file of the module: the engine is made
// of inline functions and templates, and the linker keeps one copy of each
// per library, whichever object file it meets first. Compiled with AVX2 into
// the module, a vector or loader function could be the copy the baseline path
// calls too, and fail on a processor without AVX2. Here each library keeps its
// own copies (hidden, not exported); the types it shares with the module have
// the same definitions, from the same headers. FFTW's plans, wisdom and
// planner locks are none of these: they are the process's, in
// libvantel_fftw.so, which this library links as the module does.
#include "engine_entry.hpp"

#ifndef VANTEL_ENGINE_LEVEL
#error "VANTEL_ENGINE_LEVEL names the instruction set this library is built for"
#endif

extern "C" __attribute__((visibility("default"))) const welch_binding::EngineEntry* vantel_engine_entry() {
    static const welch_binding::EngineEntry entry = welch_binding::make_engine_entry(VANTEL_ENGINE_LEVEL);
    return &entry;
}
