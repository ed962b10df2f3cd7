// EngineEntry: the engine's hot paths behind a table of plain functions, so
// that the module can run them from a build for the processor it is on.
//
// The same functions are compiled twice over: into the module for the x86-64
// baseline, and into one library per instruction set (engine_level.cpp, with
// -mavx2 -mfma or AVX-512) that engine_dispatch.cpp loads when the processor
// has it. The table holds what runs per segment: the Welch accumulation (the
// segment load, the transforms and the sinks, for each sample type) and the
// short-time rows; everything else (settings, states, finishing) stays in the
// module. No Python here: the libraries know nothing of the interpreter.
#pragma once

#include "short_time.hpp"
#include "strided_signal.hpp"
#include "transform_plan.hpp"
#include "welch/welch_engine.hpp"
#include "welch/welch_state.hpp"
#include "worker_pool.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace welch_binding {

namespace engine_entry_detail {

namespace se = spectral_engine;
namespace sw = spectral_engine::welch;

// Adds each piece's whole segments to state, as one change
// (WelchEngine::accumulate).
template <typename T, typename S>
using Accumulate = void (*)(sw::WelchState& state, std::span<const sw::Piece<S>> pieces, se::WorkerPool* pool,
                            unsigned threads);

// Segments first .. first + count - 1 into columns column .. of rows
// (ShortTimeEngine::compute).
template <typename T, typename S, typename O>
using ShortTime = void (*)(const se::ShortTimeSettings& settings, const se::StridedSignal<S>& x, std::uint64_t first,
                           std::uint64_t count, O* rows, std::uint64_t column, std::uint64_t columns,
                           se::WorkerPool* pool, unsigned threads);

template <typename T, typename S>
void accumulate(sw::WelchState& state, std::span<const sw::Piece<S>> pieces, se::WorkerPool* pool, unsigned threads) {
    const sw::WelchEngine<T> engine(state.settings());
    engine.template accumulate<S>(state, pieces, pool, threads);
}

template <typename T, typename S, typename O>
void short_time(const se::ShortTimeSettings& settings, const se::StridedSignal<S>& x, std::uint64_t first,
                std::uint64_t count, O* rows, std::uint64_t column, std::uint64_t columns, se::WorkerPool* pool,
                unsigned threads) {
    const se::ShortTimeEngine<T> engine(settings);
    engine.compute(x, first, count, rows, column, columns, pool, threads);
}

}  // namespace engine_entry_detail

struct EngineEntry {
    template <typename T, typename S>
    using Accumulate = engine_entry_detail::Accumulate<T, S>;
    template <typename T, typename S, typename O>
    using ShortTime = engine_entry_detail::ShortTime<T, S, O>;
    using cf = std::complex<float>;
    using cd = std::complex<double>;

    // The size of this table as the module was built: a library built with
    // another table is refused.
    std::size_t layout;
    const char* level;  // "baseline", "avx2" or "avx512"

    Accumulate<float, float> accumulate_f;
    Accumulate<double, double> accumulate_d;
    Accumulate<float, cf> accumulate_cf;
    Accumulate<double, cd> accumulate_cd;
    ShortTime<float, float, float> power_f;
    ShortTime<float, float, cf> complex_f;
    ShortTime<float, cf, float> power_cf;
    ShortTime<float, cf, cf> complex_cf;
    ShortTime<double, double, double> power_d;
    ShortTime<double, double, cd> complex_d;
    ShortTime<double, cd, double> power_cd;
    ShortTime<double, cd, cd> complex_cd;

    template <typename T, typename S>
    Accumulate<T, S> accumulate() const noexcept {
        if constexpr (std::is_same_v<S, float>) return accumulate_f;
        else if constexpr (std::is_same_v<S, double>) return accumulate_d;
        else if constexpr (std::is_same_v<S, cf>) return accumulate_cf;
        else return accumulate_cd;
    }

    template <typename T, typename S, typename O>
    ShortTime<T, S, O> short_time() const noexcept {
        constexpr bool power = std::is_same_v<O, T>;
        if constexpr (std::is_same_v<S, float>) {
            if constexpr (power) return power_f; else return complex_f;
        } else if constexpr (std::is_same_v<S, cf>) {
            if constexpr (power) return power_cf; else return complex_cf;
        } else if constexpr (std::is_same_v<S, double>) {
            if constexpr (power) return power_d; else return complex_d;
        } else {
            if constexpr (power) return power_cd; else return complex_cd;
        }
    }
};

// The table of this build's functions, named `level`.
inline EngineEntry make_engine_entry(const char* level) {
    namespace d = engine_entry_detail;
    using cf = std::complex<float>;
    using cd = std::complex<double>;
    return EngineEntry{sizeof(EngineEntry),
                       level,
                       &d::accumulate<float, float>,
                       &d::accumulate<double, double>,
                       &d::accumulate<float, cf>,
                       &d::accumulate<double, cd>,
                       &d::short_time<float, float, float>,
                       &d::short_time<float, float, cf>,
                       &d::short_time<float, cf, float>,
                       &d::short_time<float, cf, cf>,
                       &d::short_time<double, double, double>,
                       &d::short_time<double, double, cd>,
                       &d::short_time<double, cd, double>,
                       &d::short_time<double, cd, cd>};
}

}  // namespace welch_binding
