// The single owner of FFTW's memory.
//
// Every buffer the engine hands to FFTW comes from fftw_malloc (so that it has
// the alignment FFTW's SIMD codelets want, in both precisions) and must go back
// through fftw_free exactly once. A unique_ptr with an FFTW deleter makes that
// the only possible outcome: resetting the owner releases, moving it transfers,
// and an early return or an exception releases too. Plans have their owner in
// fftw_precision.hpp.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace spectral_engine {

struct FftwFree {
    void operator()(void* p) const noexcept { fftw_free(p); }
};

template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

// Allocates n values of T with fftw_malloc. Throws std::bad_alloc when FFTW
// cannot provide the memory (or when the byte count would overflow), so that an
// owner that exists always holds a usable buffer.
template <typename T>
FftwBuffer<T> fftw_alloc(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "FFTW buffers hold plain numbers");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    // fftw_malloc(0) may legitimately return null; ask for one element instead.
    void* p = fftw_malloc((n == 0 ? 1 : n) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return FftwBuffer<T>(static_cast<T*>(p));
}

}  // namespace spectral_engine
