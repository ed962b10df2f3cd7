// The transforms' floor: FFTW executing an estimate's transforms (the same
// count, length, plan kind and precision) from one hot buffer, with no load,
// window or accumulation around them. An estimate's time over this is what
// everything but the FFT costs. Built as a shared library and called through
// ctypes, so that it runs in the benchmark's own process, interleaved with the
// calls it is compared with.
//
//   handle = floor_open(nfft, single, complex_samples, measure)
//   seconds = floor_run(handle, count)     count transforms, timed
//   floor_close(handle)
#include <fftw3.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace {

template <typename T>
struct Api;

template <>
struct Api<double> {
    using plan = fftw_plan;
    static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* p) { fftw_free(p); }
    static plan r2c(int n, void* in, void* out, unsigned f) {
        return fftw_plan_dft_r2c_1d(n, static_cast<double*>(in), static_cast<fftw_complex*>(out), f);
    }
    static plan c2c(int n, void* in, void* out, unsigned f) {
        return fftw_plan_dft_1d(n, static_cast<fftw_complex*>(in), static_cast<fftw_complex*>(out), FFTW_FORWARD, f);
    }
    static void run(plan p) { fftw_execute(p); }
    static void destroy(plan p) { fftw_destroy_plan(p); }
};

template <>
struct Api<float> {
    using plan = fftwf_plan;
    static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* p) { fftwf_free(p); }
    static plan r2c(int n, void* in, void* out, unsigned f) {
        return fftwf_plan_dft_r2c_1d(n, static_cast<float*>(in), static_cast<fftwf_complex*>(out), f);
    }
    static plan c2c(int n, void* in, void* out, unsigned f) {
        return fftwf_plan_dft_1d(n, static_cast<fftwf_complex*>(in), static_cast<fftwf_complex*>(out), FFTW_FORWARD,
                                 f);
    }
    static void run(plan p) { fftwf_execute(p); }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
};

struct Floor {
    virtual ~Floor() = default;
    virtual double run(std::int64_t count) = 0;
};

template <typename T>
class Transforms final : public Floor {
public:
    Transforms(int nfft, bool complex_samples, bool measure) {
        const std::size_t n = static_cast<std::size_t>(nfft);
        in_ = Api<T>::alloc(sizeof(T) * (complex_samples ? 2 * n : n));
        out_ = Api<T>::alloc(sizeof(T) * 2 * (complex_samples ? n : n / 2 + 1));
        if (!in_ || !out_) throw std::bad_alloc();
        const unsigned flags = measure ? FFTW_MEASURE : FFTW_ESTIMATE;
        plan_ = complex_samples ? Api<T>::c2c(nfft, in_, out_, flags) : Api<T>::r2c(nfft, in_, out_, flags);
        if (!plan_) throw std::bad_alloc();
        // Measuring overwrote the input: a segment of a sine, as a window
        // would leave it (no denormals, no zeros for FFTW to skip).
        T* values = static_cast<T*>(in_);
        for (std::size_t i = 0; i < (complex_samples ? 2 * n : n); ++i)
            values[i] = static_cast<T>(0.5 + 0.25 * static_cast<double>((i * 7919) % 1000) / 1000.0);
    }
    ~Transforms() override {
        if (plan_) Api<T>::destroy(plan_);
        Api<T>::release(out_);
        Api<T>::release(in_);
    }
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;

    double run(std::int64_t count) override {
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t k = 0; k < count; ++k) Api<T>::run(plan_);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    void* in_ = nullptr;
    void* out_ = nullptr;
    typename Api<T>::plan plan_ = nullptr;
};

}  // namespace

extern "C" {

void* floor_open(int nfft, int single, int complex_samples, int measure) {
    try {
        if (single) return new Transforms<float>(nfft, complex_samples != 0, measure != 0);
        return new Transforms<double>(nfft, complex_samples != 0, measure != 0);
    } catch (...) {
        return nullptr;
    }
}

double floor_run(void* handle, std::int64_t count) { return static_cast<Floor*>(handle)->run(count); }

void floor_close(void* handle) { delete static_cast<Floor*>(handle); }
}
