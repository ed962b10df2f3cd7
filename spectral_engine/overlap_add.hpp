// OverlapAdd<T>: the inverse of the short-time transforms (istft).
//
// Column k of a short-time transform Z[channel][bin][column] is inverted
// (FFTW's backward transform: bins to nfft real values, or complex to
// complex), its sample j (< nperseg) multiplied by window[j] and added into
// the output at k * step + j - offset; output samples no column reaches are
// zero. When normalising, each output sample is then divided by the sum of
// weights[j] over the columns that reached it, where that sum is above
// 1e-10 (SciPy's rule; the samples at or below it are counted, so that the
// caller can warn that the transform may not be invertible).
//
// The bins of a column are read through the input's strides (any layout), each
// multiplied by its factor; bins the input lacks read as zeros, bins past the
// transform's are ignored, and an inverse real transform ignores the imaginary
// parts of the bins at 0 and nfft / 2, as NumPy's irfft does. Sample j of a
// segment is the inverse's sample (j - roll) mod nfft (a phase shift).
//
// Tasks split the channels and the output's samples, so that no two write the
// same sample: results do not depend on the threads. Within a task, columns
// are added in order, each output sample is zeroed just before the first
// column reaches it and finished (normalised) as soon as the last one has, so
// that the output is written once, from cache. A column that reaches into two
// tasks' samples is inverted by both.
#pragma once

#include "fftw_memory.hpp"
#include "memory_admission.hpp"
#include "transform_plan.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace spectral_engine {

struct OverlapAddSettings {
    std::uint64_t nperseg;
    std::uint64_t step;
    std::uint64_t nfft;
    bool complex_samples;         // a complex inverse (complex output); else an inverse real one
    std::uint64_t roll;           // < nfft
    std::vector<double> window;   // nperseg values, with the transform's scaling (and 1 / nfft) in them
    std::vector<double> weights;  // nperseg values whose sums normalise, or none for no normalisation
    std::vector<double> factor;   // one per bin read, or none for ones

    std::uint64_t bins() const noexcept { return complex_samples ? nfft : nfft / 2 + 1; }

    void validate() const {
        auto require = [](bool holds, const char* what) {
            if (!holds) throw std::invalid_argument(std::string("overlap-add settings: ") + what);
        };
        require(nperseg >= 1 && step >= 1, "nperseg and step must be at least 1");
        require(nfft >= nperseg && nfft <= max_transform_length, "nfft must be at least nperseg and fit FFTW");
        require(roll < nfft, "roll must be less than nfft");
        require(window.size() == nperseg, "the window must have nperseg values");
        require(weights.empty() || weights.size() == nperseg, "the weights must have nperseg values");
    }
};

// Z[channel][bin][column] through strides counted in elements.
template <typename T>
struct StridedColumns {
    const std::complex<T>* data;
    std::uint64_t channels, rows, columns;
    std::int64_t channel_stride, row_stride, column_stride;
};

template <typename T>
class OverlapAdd {
public:
    static constexpr std::uint64_t min_samples_per_task = std::uint64_t{1} << 16;

    explicit OverlapAdd(OverlapAddSettings settings)
        : s_((settings.validate(), std::move(settings))),
          plan_(TransformPlan<T>::shared(s_.nfft, s_.complex_samples, PlanPolicy::measure_on_return, true)) {
        // Where every column reaching a sample is present, its normalisation
        // depends only on the sample's place within a step.
        if (!s_.weights.empty()) {
            periodic_.assign(s_.step, 0.0);
            for (std::uint64_t j = 0; j < s_.nperseg; ++j) periodic_[j % s_.step] += s_.weights[j];
        }
    }

    const OverlapAddSettings& settings() const noexcept { return s_; }

    // Columns first .. last - 1 of z into out (channels rows of `length`
    // samples, contiguous), column k's first sample at k * step - offset.
    // O is T for an inverse real transform, else std::complex<T>.
    // Returns the output samples whose normalisation is at or below 1e-10
    // (0 without normalisation).
    template <typename O>
    std::uint64_t compute(const StridedColumns<T>& z, std::uint64_t first, std::uint64_t last, std::int64_t offset,
                          O* out, std::uint64_t length, WorkerPool* pool, unsigned threads) const {
        static_assert(std::is_same_v<O, T> || std::is_same_v<O, std::complex<T>>, "samples are T or std::complex<T>");
        if (std::is_same_v<O, T> == s_.complex_samples) throw std::invalid_argument("output of the other kind");
        if (first > last || last > z.columns) throw std::invalid_argument("columns out of range");
        if (!s_.factor.empty() && s_.factor.size() < std::min(z.rows, s_.bins()))
            throw std::invalid_argument("one factor per bin read");
        const std::uint64_t C = z.channels;
        if (C == 0 || length == 0) return 0;
        const std::uint64_t ranges =
            pool == nullptr || threads <= 1
                ? 1
                : std::max<std::uint64_t>(1, std::min<std::uint64_t>((std::uint64_t{threads} * 4 + C - 1) / C,
                                                                     length / min_samples_per_task));
        require_memory(saturating_product(C * ranges, saturating_product(s_.nfft + 1, 2 * sizeof(std::complex<T>))),
                       "inverse transforms of " + std::to_string(C) + " channels");
        std::atomic<std::uint64_t> tiny{0};
        auto task = [&](std::size_t j) {
            const std::uint64_t c = j / ranges, r = j % ranges;
            const std::uint64_t a = r * length / ranges, b = (r + 1) * length / ranges;
            const std::uint64_t n = run(z, c, first, last, offset, out + c * length, a, b, c == 0);
            tiny.fetch_add(n, std::memory_order_relaxed);
        };
        if (ranges * C == 1 || pool == nullptr) {
            for (std::size_t j = 0; j < C * ranges; ++j) task(j);
        } else {
            pool->run(C * ranges, task);
        }
        return tiny.load();
    }

private:
    // The sum of the weights of the columns (first .. last - 1) reaching
    // position p (output sample + offset).
    double norm_at(std::int64_t p, std::uint64_t first, std::uint64_t last) const noexcept {
        const std::int64_t step = static_cast<std::int64_t>(s_.step), n = static_cast<std::int64_t>(s_.nperseg);
        // Columns k with 0 <= p - k * step < nperseg.
        std::int64_t k0 = floor_div(p - n, step) + 1, k1 = floor_div(p, step) + 1;
        k0 = std::max<std::int64_t>(k0, static_cast<std::int64_t>(first));
        k1 = std::min<std::int64_t>(k1, static_cast<std::int64_t>(last));
        double sum = 0;
        for (std::int64_t k = k0; k < k1; ++k) sum += s_.weights[static_cast<std::size_t>(p - k * step)];
        return sum;
    }

    static std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
    }

    // Positions (sample + offset) from lo to hi - 1 are reached by all their
    // columns; the others, near the first and last, by fewer.
    double norm_of(std::int64_t p, std::uint64_t r, std::int64_t lo, std::int64_t hi, std::uint64_t first,
                   std::uint64_t last) const noexcept {
        return p >= lo && p < hi ? periodic_[r] : norm_at(p, first, last);
    }

    // Output samples a .. b - 1 of channel c (row x); returns the tiny
    // normalisations among them when `count_tiny`.
    template <typename O>
    std::uint64_t run(const StridedColumns<T>& z, std::uint64_t c, std::uint64_t first, std::uint64_t last,
                      std::int64_t offset, O* x, std::uint64_t a, std::uint64_t b, bool count_tiny) const {
        FftwBuffer<std::complex<T>> in = fftw_alloc<std::complex<T>>(s_.bins());
        FftwBuffer<O> seg = fftw_alloc<O>(s_.nfft);
        const std::int64_t step = static_cast<std::int64_t>(s_.step), n = static_cast<std::int64_t>(s_.nperseg);
        const std::int64_t A = static_cast<std::int64_t>(a), B = static_cast<std::int64_t>(b);
        // Columns reaching [a, b): k * step - offset < b and k * step - offset + nperseg > a.
        std::int64_t k0 = floor_div(A + offset - n, step) + 1, k1 = floor_div(B - 1 + offset, step) + 1;
        k0 = std::max<std::int64_t>(k0, static_cast<std::int64_t>(first));
        k1 = std::min<std::int64_t>(k1, static_cast<std::int64_t>(last));
        const std::int64_t lo = static_cast<std::int64_t>(first) * step + n - 1,
                           hi = static_cast<std::int64_t>(last) * step;
        std::uint64_t tiny = 0;
        std::int64_t zeroed = A, finished = A;
        auto zero_to = [&](std::int64_t end) {
            for (; zeroed < end; ++zeroed) x[zeroed] = O(0);
        };
        auto finish_to = [&](std::int64_t end) {
            zero_to(end);
            if (s_.weights.empty()) {
                finished = std::max(finished, end);
                return;
            }
            std::int64_t p = finished + offset;
            std::uint64_t r = static_cast<std::uint64_t>(p - floor_div(p, step) * step);
            for (; finished < end; ++finished, ++p) {
                // Compared in the output's precision, as SciPy keeps its norm.
                const T norm = static_cast<T>(norm_of(p, r, lo, hi, first, last));
                if (++r == s_.step) r = 0;
                if (static_cast<double>(norm) > 1e-10) {
                    x[finished] /= norm;
                } else {
                    ++tiny;
                }
            }
        };
        const std::uint64_t nb = s_.bins(), rows = std::min(z.rows, nb);
        const double* w = s_.window.data();
        for (std::int64_t k = k0; k < k1; ++k) {
            const std::int64_t start = k * step - offset;
            // No later column reaches below its start.
            finish_to(std::clamp(start, A, B));
            const std::complex<T>* col = z.data + static_cast<std::int64_t>(c) * z.channel_stride + k * z.column_stride;
            for (std::uint64_t i = 0; i < rows; ++i) {
                const std::complex<T> v = col[static_cast<std::int64_t>(i) * z.row_stride];
                in[i] = s_.factor.empty() ? v : v * static_cast<T>(s_.factor[i]);
            }
            std::fill(in.get() + rows, in.get() + nb, std::complex<T>(0));
            if constexpr (std::is_same_v<O, T>) {
                in[0].imag(0);
                if (s_.nfft % 2 == 0) in[nb - 1].imag(0);
            }
            plan_->execute(in.get(), seg.get());
            const std::int64_t j0 = std::max<std::int64_t>(0, A - start), j1 = std::min<std::int64_t>(n, B - start);
            zero_to(start + j1);
            O* dst = x + start;
            const std::int64_t nfft = static_cast<std::int64_t>(s_.nfft), roll = static_cast<std::int64_t>(s_.roll);
            for (std::int64_t j = j0; j < j1; ++j) {
                const std::int64_t src = j >= roll ? j - roll : j - roll + nfft;
                dst[j] += seg[static_cast<std::size_t>(src)] * static_cast<T>(w[j]);
            }
        }
        finish_to(B);
        return count_tiny ? tiny : 0;
    }

    OverlapAddSettings s_;
    std::vector<double> periodic_;  // step sums of the weights
    std::shared_ptr<const TransformPlan<T>> plan_;
};

}  // namespace spectral_engine
