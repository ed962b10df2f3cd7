// FFTW's process-wide state, and the one library that holds ours beside it.
//
// FFTW keeps one planner and one store of wisdom per process and precision,
// whichever library calls it. Our state around them (the plan cache, the
// kept wisdom, the planner locks, the fork handler, the planner threads) must
// therefore be one per process too: it lives in libvantel_fftw.so, which the
// extension modules, the per-instruction-set engine libraries and the
// engine's test programs all link, never in function statics of a header,
// which each hidden-visibility library would copy. (nanobind keeps the state
// its modules share the same way.)
//
// This header declares what the library exports; transform_plan.hpp and
// fftw_wisdom.hpp declare the classes whose state it holds.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>

#define VANTEL_FFTW_API __attribute__((visibility("default")))

namespace spectral_engine {

enum class Precision : unsigned char { double_precision = 0, single_precision = 1 };

template <typename T>
inline constexpr Precision precision_of = std::is_same_v<T, float> ? Precision::single_precision
                                                                   : Precision::double_precision;

// The process's lock around every call into FFTW's planner for precision p:
// making and destroying plans, importing, exporting and forgetting wisdom.
// FFTW's own planner lock (registered by make_planners_thread_safe) covers
// making plans only; ours covers the rest, and the fork handler takes it, so
// that a child never starts with FFTW's planner held by a thread it lacks.
VANTEL_FFTW_API std::mutex& planner_lock(Precision p) noexcept;

template <typename T>
std::mutex& planner_lock() noexcept {
    return planner_lock(precision_of<T>);
}

// The environment variable `name` as vantel reads its settings: without
// surrounding blanks, in lower case; empty when unset. (vantel/_settings.py
// warns about values that are not understood.)
VANTEL_FFTW_API std::string setting(const char* name);

// Registers FFTW's planner lock in both precisions, once per process, before
// the first plan is made.
VANTEL_FFTW_API void make_planners_thread_safe();

}  // namespace spectral_engine
