// Runs the general engine on model signals: the glue between the model's
// long-double vectors and the engine's typed strided views.
#pragma once

#include "general_welch_model.hpp"
#include "welch/welch_engine.hpp"

#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace fixture {

namespace sw = spectral_engine::welch;
using general_model::cld;

inline sw::WelchSettings settings_for(const general_model::Options& o, sw::Kind kind, bool complex_samples) {
    return sw::WelchSettings(kind, static_cast<sw::Average>(o.average), static_cast<spectral_engine::Detrend>(o.detrend),
                             o.density ? sw::Scaling::density : sw::Scaling::spectrum, o.nperseg, o.noverlap, o.nfft,
                             o.fs, o.onesided, complex_samples, o.window);
}

template <typename S>
std::vector<S> samples(const std::vector<cld>& x) {
    std::vector<S> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if constexpr (std::is_floating_point_v<S>) {
            out[i] = static_cast<S>(x[i].real());
        } else {
            using T = typename S::value_type;
            out[i] = S(static_cast<T>(x[i].real()), static_cast<T>(x[i].imag()));
        }
    }
    return out;
}

// One channel, contiguous: the engine's finished result.
template <typename T, typename S>
sw::WelchResult run(const general_model::Options& o, sw::Kind kind, const std::vector<cld>& x,
                    const std::vector<cld>& y, spectral_engine::WorkerPool* pool = nullptr, unsigned threads = 1) {
    const bool complex_samples = !std::is_floating_point_v<S>;
    sw::WelchEngine<T> engine(settings_for(o, kind, complex_samples));
    sw::WelchState state = engine.new_state(1);
    const auto xs = samples<S>(x), ys = samples<S>(y);
    const spectral_engine::StridedSignal<S> vx(xs.data(), xs.size(), 1, {}, {});
    const spectral_engine::StridedSignal<S> vy(ys.data(), ys.size(), 1, {}, {});
    const std::uint64_t length = std::max(xs.size(), kind == sw::Kind::psd ? 0 : ys.size());
    engine.accumulate(state, vx, kind == sw::Kind::psd ? nullptr : &vy, length, pool, threads);
    return state.finish();
}

inline std::vector<std::complex<double>> as_complex(const std::vector<double>& v) {
    return std::vector<std::complex<double>>(v.begin(), v.end());
}

}  // namespace fixture
