// ShortTimeEngine<T>: every segment's row, the sink of the short-time
// transforms (spectrogram, STFT).
//
// The segments of each channel run through the one pipeline
// (segment_pipeline.hpp) and each one's transform is written, not averaged,
// as one column of the output, laid out as SciPy lays out its results:
// out[channel][frequency][column], in the transform's precision T:
//   power    |X_k|^2 factor[k]   (real; a spectrogram's 'psd')
//   complex  X_k factor[k] rotation[k]   (complex; an STFT, or a
//                                 spectrogram's 'complex', 'magnitude' and
//                                 'angle' modes)
// The per-frequency factor carries the scaling and any one-sided doubling,
// and is applied in double before the value is rounded to T. The optional
// per-frequency rotation (complex rows only) is a circular shift of each
// segment before its transform, as a phase ramp: SciPy's ShortTimeFFT rolls
// every windowed segment by its phase shift, the same for every segment. A two-sided
// result of real samples is mirrored into FFT order (X[nfft - k] = conj X[k]).
//
// A call computes segments first .. first + count - 1 (segment k starts at
// k * step of the signal given; samples past its end read as zeros) into
// columns column .. column + count - 1 of an output of `columns` columns, so
// that a caller can fill one output from several pieces (a padded head, the
// signal in place, a padded tail; or a stream's blocks). Tasks split the
// channels and segments; each writes its own columns, so results do not
// depend on the threads. Each task writes its rows a few columns at a time
// (see run).
#pragma once

#include "fftw_memory.hpp"
#include "memory_admission.hpp"
#include "segment_pipeline.hpp"
#include "strided_signal.hpp"
#include "transform_plan.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace spectral_engine {

enum class RowMode : std::uint8_t { power = 0, complex = 1 };

struct ShortTimeSettings {
    Detrend detrend;
    std::uint64_t nperseg;
    std::uint64_t step;
    std::uint64_t nfft;
    bool complex_samples;
    bool onesided;  // real samples only: bins 0..nfft/2 rather than all nfft
    RowMode mode;
    std::vector<double> window;  // nperseg values
    std::vector<double> factor;  // one per output frequency
    // A segment holding a NaN or an infinity is not transformed: its column
    // is NaN in every row (nan_policy='omit'), found by the segment's load.
    bool omit_nonfinite = false;
    // Empty, or one unit complex factor per output frequency (complex rows).
    std::vector<std::complex<double>> rotation{};

    std::uint64_t bins() const noexcept { return complex_samples ? nfft : nfft / 2 + 1; }
    std::uint64_t frequencies() const noexcept { return onesided ? bins() : nfft; }

    void validate() const {
        auto require = [](bool holds, const char* what) {
            if (!holds) throw std::invalid_argument(std::string("short-time settings: ") + what);
        };
        require(nperseg >= 1 && step >= 1, "nperseg and step must be at least 1");
        require(nfft >= nperseg && nfft <= max_transform_length, "nfft must be at least nperseg and fit FFTW");
        require(window.size() == nperseg, "the window must have nperseg values");
        require(!(complex_samples && onesided), "complex samples have a two-sided transform only");
        require(factor.size() == frequencies(), "one factor per output frequency");
        require(rotation.empty() || (mode == RowMode::complex && rotation.size() == frequencies()),
                "a rotation is one factor per output frequency, for complex rows");
    }
};

template <typename T>
class ShortTimeEngine {
public:
    static constexpr std::uint64_t min_points_per_task = std::uint64_t{1} << 17;
    // Segments whose rows are written together: runs of 128 bytes or more.
    static constexpr std::uint64_t block = 16;

    explicit ShortTimeEngine(ShortTimeSettings settings)
        : s_((settings.validate(), std::move(settings))),
          window_(fftw_alloc<T>(s_.nperseg)),
          plan_(TransformPlan<T>::shared(s_.nfft, s_.complex_samples, PlanPolicy::measure_on_return)) {
        for (std::uint64_t i = 0; i < s_.nperseg; ++i) window_[i] = static_cast<T>(s_.window[i]);
        // The factor and the rotation folded into one complex factor per frequency.
        if (!s_.rotation.empty()) {
            rotated_.resize(s_.rotation.size());
            for (std::size_t b = 0; b < rotated_.size(); ++b) rotated_[b] = s_.rotation[b] * s_.factor[b];
        }
    }

    // Columns a task gathers before writing them: runs of 128 bytes or more,
    // but never more columns than the task has (for one segment of a long
    // transform, sixteen columns of all its bins would be most of the memory).
    static std::uint64_t gathered_columns(std::uint64_t segments) noexcept { return std::min(block, segments); }

    const ShortTimeSettings& settings() const noexcept { return s_; }

    // O is T (power) or std::complex<T> (complex); S the samples.
    template <typename S, typename O>
    void compute(const StridedSignal<S>& x, std::uint64_t first, std::uint64_t count, O* out, std::uint64_t column,
                 std::uint64_t columns, WorkerPool* pool, unsigned threads) const {
        static_assert(std::is_same_v<S, T> || std::is_same_v<S, std::complex<T>>, "samples are T or std::complex<T>");
        static_assert(std::is_same_v<O, T> || std::is_same_v<O, std::complex<T>>, "rows are T or std::complex<T>");
        if ((!std::is_same_v<S, T>) != s_.complex_samples) throw std::invalid_argument("samples of the other kind");
        if (std::is_same_v<O, T> != (s_.mode == RowMode::power)) throw std::invalid_argument("rows of the other mode");
        if (column > columns || count > columns - column) throw std::invalid_argument("columns out of range");
        const std::uint64_t C = x.channels();
        if (C == 0 || count == 0) return;
        const std::uint64_t points = saturating_product(saturating_product(C, count), s_.nfft);
        const std::uint64_t tasks = pool == nullptr || threads <= 1
                                        ? 1
                                        : std::max<std::uint64_t>(1, std::min<std::uint64_t>(std::uint64_t{threads} * 4,
                                                                                             points / min_points_per_task));
        // Tasks over (channel, run of segments): a run is count / runs segments.
        const std::uint64_t runs = std::max<std::uint64_t>(1, std::min(count, (tasks + C - 1) / C));
        // Per task: the transform's input and output (in the samples' and the
        // transform's kind, counted as complex) and the gathered columns.
        const std::uint64_t per_task =
            saturating_product(s_.nfft + s_.bins(), 2 * sizeof(std::complex<T>)) +
            saturating_product(saturating_product(s_.frequencies(), gathered_columns((count + runs - 1) / runs)), sizeof(O));
        require_memory(saturating_product(C * runs, per_task),
                       "short-time transforms of " + std::to_string(C) + " channels");
        auto task = [&](std::size_t j) {
            const std::uint64_t c = j / runs, r = j % runs;
            const std::uint64_t k0 = first + r * count / runs, k1 = first + (r + 1) * count / runs;
            run(x, c, k0, k1, out + c * s_.frequencies() * columns, column - first, columns);
        };
        if (tasks == 1) {
            for (std::size_t j = 0; j < C * runs; ++j) task(j);
        } else {
            pool->run(C * runs, task);
        }
    }

private:
    // Segments k0 .. k1 - 1 of channel c into its rows (column k + shift).
    //
    // Rows are `columns` values long: written one column at a time, every
    // value of a column would land in another cache line and page. So the
    // rows of `block` segments are gathered first, frequency-major, and then
    // written as runs of `block` consecutive values per frequency.
    template <typename S, typename O>
    void run(const StridedSignal<S>& x, std::uint64_t c, std::uint64_t k0, std::uint64_t k1, O* rows,
             std::uint64_t shift, std::uint64_t columns) const {
        FftwBuffer<S> in = fftw_alloc<S>(s_.nfft);
        FftwBuffer<std::complex<T>> out = fftw_alloc<std::complex<T>>(s_.bins());
        const Segments<T, S> xs{x.channel(c), x.stride(), x.length(), s_.nperseg, s_.step, s_.nfft, s_.detrend,
                                window_.get(), 1};
        const std::uint64_t nb = s_.bins(), nf = s_.frequencies();
        const double* f = s_.factor.data();
        const std::uint64_t width = gathered_columns(k1 - k0);
        std::vector<O> gathered(nf * width);
        std::uint64_t held = 0, from = k0;  // segments gathered, from segment `from` on
        auto flush = [&] {
            O* col = rows + from + shift;
            for (std::uint64_t b = 0; b < nf; ++b)
                std::copy_n(gathered.data() + b * width, held, col + b * columns);
            from += held;
            held = 0;
        };
        struct Sink {
            decltype(flush)& flush_rows;
            std::vector<O>& gathered;
            std::uint64_t& held;
            std::uint64_t nb, nf, width;
            const double* f;
            const std::complex<double>* rotated;  // null: the real factor alone

            void operator()(std::uint64_t, std::uint64_t, const std::complex<T>* X, const std::complex<T>*) {
                O* g = gathered.data() + held;
                for (std::uint64_t b = 0; b < nf; ++b) {
                    // Bins past the real transform's half are the conjugates of the first half's.
                    const bool mirrored = b >= nb;
                    const std::complex<double> v =
                        mirrored ? std::conj(std::complex<double>(X[nf - b])) : std::complex<double>(X[b]);
                    if constexpr (std::is_same_v<O, T>) {
                        g[b * width] = static_cast<T>(std::norm(v) * f[b]);
                    } else if (rotated != nullptr) {
                        const std::complex<double> r = v * rotated[b];
                        g[b * width] = O(static_cast<T>(r.real()), static_cast<T>(r.imag()));
                    } else {
                        g[b * width] = O(static_cast<T>(v.real() * f[b]), static_cast<T>(v.imag() * f[b]));
                    }
                }
                if (++held == width) flush_rows();
            }

            // A segment left out: its column is NaN.
            void omit(std::uint64_t) {
                constexpr T nan = std::numeric_limits<T>::quiet_NaN();
                O* g = gathered.data() + held;
                for (std::uint64_t b = 0; b < nf; ++b) {
                    if constexpr (std::is_same_v<O, T>) {
                        g[b * width] = nan;
                    } else {
                        g[b * width] = O(nan, nan);
                    }
                }
                if (++held == width) flush_rows();
            }
        } sink{flush, gathered, held, nb, nf, width, f, rotated_.empty() ? nullptr : rotated_.data()};
        const TransformBuffers<T, S> buffers{in.get(), out.get(), nullptr};
        if (s_.omit_nonfinite) {
            run_segments<Nonfinite::omit>(xs, nullptr, *plan_, buffers, k0, k1, sink);
        } else {
            run_segments(xs, nullptr, *plan_, buffers, k0, k1, sink);
        }
        if (held) flush();
    }

    ShortTimeSettings s_;
    FftwBuffer<T> window_;
    std::vector<std::complex<double>> rotated_;
    std::shared_ptr<const TransformPlan<T>> plan_;
};

}  // namespace spectral_engine
