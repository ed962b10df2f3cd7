// Conversions between the engine's state and Python values: the settings'
// names, NumPy arrays that own engine vectors, and the state's parts as a
// dict (its pickled form). Nothing here computes a spectrum.
#pragma once

#include "short_time.hpp"
#include "welch/welch_state.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <array>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace welch_binding {

namespace nb = nanobind;
namespace sw = spectral_engine::welch;

// The names Python uses for the settings' enumerations, in enum order.
// Python calls the cross spectrum with both psds "coherence", what it is for.
inline constexpr std::array<const char*, 3> kind_names{"psd", "csd", "coherence"};
inline constexpr std::array<const char*, 4> average_names{"mean", "median", "max", "min"};
inline constexpr std::array<const char*, 3> detrend_names{"none", "constant", "linear"};  // spectral_engine::Detrend
inline constexpr std::array<const char*, 2> scaling_names{"density", "spectrum"};
inline constexpr std::array<const char*, 2> row_mode_names{"power", "complex"};  // spectral_engine::RowMode

template <typename Enum, std::size_t N>
Enum parse(const std::string& value, const std::array<const char*, N>& names, const char* what) {
    for (std::size_t i = 0; i < N; ++i)
        if (value == names[i]) return static_cast<Enum>(i);
    std::string allowed;
    for (std::size_t i = 0; i < N; ++i) allowed += std::string(i ? ", " : "") + "'" + names[i] + "'";
    throw std::invalid_argument(std::string(what) + "='" + value + "' must be one of " + allowed);
}

template <typename Enum, std::size_t N>
std::string name(Enum value, const std::array<const char*, N>& names) {
    return names.at(static_cast<std::size_t>(value));
}

// A NumPy array that takes over a vector (no copy): the capsule owns it.
template <typename V, typename A>
nb::object to_numpy(std::vector<V, A>&& values, std::vector<std::size_t> shape) {
    using Owned = std::vector<V, A>;
    auto* owned = new Owned(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<Owned*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, V>(owned->data(), shape.size(), shape.data(), owner));
}

template <typename V, typename A>
nb::object to_numpy(const std::vector<V, A>& values, std::vector<std::size_t> shape) {
    return to_numpy(std::vector<V, A>(values), std::move(shape));
}

// The values of any C-contiguous array of V (of any shape), copied into a
// Vector of V.
template <typename V, typename Vector = std::vector<V>>
Vector from_numpy(nb::handle array, const char* what) {
    nb::ndarray<const V, nb::c_contig, nb::device::cpu> a;
    if (!nb::try_cast(array, a))
        throw std::invalid_argument(std::string("state field '") + what + "' must be a contiguous array of " +
                                    (std::is_same_v<V, double>          ? "float64"
                                     : std::is_same_v<V, std::uint64_t> ? "uint64"
                                                                        : "complex128"));
    return Vector(a.data(), a.data() + a.size());
}

inline nb::dict settings_dict(const sw::WelchSettings& s) {
    nb::dict d;
    d["kind"] = name(s.kind, kind_names);
    d["average"] = name(s.average, average_names);
    d["detrend"] = name(s.detrend, detrend_names);
    d["scaling"] = name(s.scaling, scaling_names);
    d["nperseg"] = s.nperseg;
    d["noverlap"] = s.noverlap;
    d["nfft"] = s.nfft;
    d["fs"] = s.fs;
    d["onesided"] = s.onesided;
    d["complex_samples"] = s.complex_samples;
    // One window as a vector, several tapers as rows.
    const std::vector<std::size_t> shape = s.tapers() == 1 ? std::vector<std::size_t>{s.window.size()}
                                                           : std::vector<std::size_t>{s.tapers(), s.nperseg};
    d["window"] = to_numpy(s.window, shape);
    d["taper_weights"] = to_numpy(s.taper_weights, {s.taper_weights.size()});
    d["omit_nonfinite"] = s.omit_nonfinite;
    return d;
}

inline sw::WelchSettings settings_from(const std::string& kind, const std::string& average, const std::string& detrend,
                                       const std::string& scaling, std::uint64_t nperseg, std::int64_t noverlap,
                                       std::uint64_t nfft, double fs, bool onesided, bool complex_samples,
                                       std::vector<double> window, std::vector<double> taper_weights,
                                       bool omit_nonfinite = false) {
    return sw::WelchSettings(parse<sw::Kind>(kind, kind_names, "kind"), parse<sw::Average>(average, average_names, "average"),
                             parse<spectral_engine::Detrend>(detrend, detrend_names, "detrend"),
                             parse<sw::Scaling>(scaling, scaling_names, "scaling"), nperseg, noverlap, nfft, fs,
                             onesided, complex_samples, std::move(window), std::move(taper_weights), omit_nonfinite);
}

// Format version of the dict below. Version 2 dropped the pending samples of
// version 1, which nothing wrote, and added the taper weights; version 3
// added the per-channel counts of kept segments and omit_nonfinite. A version
// 2 state is still read (it omitted nothing: every channel kept every
// segment); any other version is refused.
inline constexpr int state_version = 3;
inline constexpr int oldest_state_version = 2;

// The state as a dict of Python numbers, strings and NumPy arrays: the
// settings, the counts, and the accumulators shaped (channels, bins) and
// (segments, channels, bins); absent accumulators are empty arrays.
inline nb::dict state_to_dict(const sw::WelchState& state) {
    const sw::StateParts& p = state.parts();
    const std::size_t C = p.channels, B = p.settings.bins(), segments = p.segments;
    nb::dict d = settings_dict(p.settings);
    d["version"] = state_version;
    d["channels"] = p.channels;
    d["segments"] = p.segments;
    d["kept"] = to_numpy(p.kept, {p.kept.size()});
    auto cells = [&](const auto& v) { return v.empty() ? std::vector<std::size_t>{0} : std::vector<std::size_t>{C, B}; };
    auto rows = [&](const auto& v) { return v.empty() ? std::vector<std::size_t>{0} : std::vector<std::size_t>{segments, C, B}; };
    d["xx"] = to_numpy(p.xx, cells(p.xx));
    d["yy"] = to_numpy(p.yy, cells(p.yy));
    d["xy"] = to_numpy(p.xy, cells(p.xy));
    d["periodograms_xx"] = to_numpy(p.periodograms_xx, rows(p.periodograms_xx));
    d["periodograms_xy"] = to_numpy(p.periodograms_xy, rows(p.periodograms_xy));
    return d;
}

inline nb::handle field(const nb::dict& d, const char* key) {
    if (!d.contains(key)) throw std::invalid_argument(std::string("state dict lacks '") + key + "'");
    return d[key];
}

// A field of the dict as a V: TypeError naming the field when it is not one
// (a negative count is no unsigned integer: ValueError).
template <typename V>
V scalar(const nb::dict& d, const char* key) {
    const nb::handle h = field(d, key);
    V value{};
    if (nb::try_cast(h, value, false)) return value;
    if constexpr (std::is_unsigned_v<V> && !std::is_same_v<V, bool>) {
        std::int64_t signed_value = 0;
        if (nb::try_cast(h, signed_value, false) && signed_value < 0)
            throw std::invalid_argument(std::string("state field '") + key + "' must not be negative");
    }
    const char* wanted = std::is_same_v<V, bool> ? "a bool" : std::is_same_v<V, std::string> ? "a str"
                         : std::is_floating_point_v<V>                                    ? "a float"
                                                                                          : "an int in range";
    throw nb::type_error((std::string("state field '") + key + "' must be " + wanted).c_str());
}

inline sw::WelchSettings settings_from_dict(const nb::dict& d, int version) {
    return settings_from(scalar<std::string>(d, "kind"), scalar<std::string>(d, "average"),
                         scalar<std::string>(d, "detrend"), scalar<std::string>(d, "scaling"),
                         scalar<std::uint64_t>(d, "nperseg"), scalar<std::int64_t>(d, "noverlap"),
                         scalar<std::uint64_t>(d, "nfft"), scalar<double>(d, "fs"), scalar<bool>(d, "onesided"),
                         scalar<bool>(d, "complex_samples"), from_numpy<double>(field(d, "window"), "window"),
                         from_numpy<double>(field(d, "taper_weights"), "taper_weights"),
                         version >= 3 && scalar<bool>(d, "omit_nonfinite"));
}

// The state a dict of state_to_dict describes; every field's type and every
// size is checked.
inline sw::WelchState state_from_dict(const nb::dict& d) {
    const int version = scalar<int>(d, "version");
    if (version < oldest_state_version || version > state_version)
        throw std::invalid_argument("unsupported state version " + std::to_string(version) + " (this vantel reads " +
                                    std::to_string(oldest_state_version) + " to " + std::to_string(state_version) +
                                    "): the state was saved by another vantel");
    const auto channels = scalar<std::uint64_t>(d, "channels");
    const auto segments = scalar<std::uint64_t>(d, "segments");
    // A version 2 state kept every segment in every channel; its channel
    // count is checked against its sums' sizes when the state is made.
    std::vector<std::uint64_t> kept;
    if (version >= 3) {
        kept = from_numpy<std::uint64_t>(field(d, "kept"), "kept");
    } else {
        spectral_engine::require_memory(spectral_engine::saturating_product(channels, sizeof(std::uint64_t)),
                                        "a Welch state's counts");
        kept.assign(channels, segments);
    }
    sw::StateParts p{settings_from_dict(d, version),
                     channels,
                     segments,
                     std::move(kept),
                     from_numpy<double>(field(d, "xx"), "xx"),
                     from_numpy<double>(field(d, "yy"), "yy"),
                     from_numpy<std::complex<double>>(field(d, "xy"), "xy"),
                     from_numpy<double, sw::Rows<double>>(field(d, "periodograms_xx"), "periodograms_xx"),
                     from_numpy<std::complex<double>, sw::Rows<std::complex<double>>>(field(d, "periodograms_xy"),
                                                                                      "periodograms_xy")};
    return sw::WelchState(std::move(p));
}

// The finished spectra as arrays of shape (channels, frequencies); None for
// the spectra the state's kind does not estimate.
inline nb::tuple finish_to_numpy(sw::WelchResult&& r, const sw::WelchSettings& s) {
    const std::vector<std::size_t> shape{r.channels, r.frequencies};
    nb::object xx = s.has_xx() ? to_numpy(std::move(r.xx), shape) : nb::none();
    nb::object yy = s.has_yy() ? to_numpy(std::move(r.yy), shape) : nb::none();
    nb::object xy = s.has_xy() ? to_numpy(std::move(r.xy), shape) : nb::none();
    return nb::make_tuple(xx, yy, xy);
}

}  // namespace welch_binding
