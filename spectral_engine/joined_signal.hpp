// JoinedSignal<S>: the samples a stream holds from earlier blocks followed by
// a block's first samples, as one signal of its own.
//
// A stream's segments that straddle a block's start lie partly in the held
// samples (fewer than a segment per channel) and partly in the block. They
// are copied here, channel by channel, into one contiguous signal: less than
// two segments per channel, so the copy is small whatever the block; the
// block's later segments are read in place.
#pragma once

#include "memory_admission.hpp"
#include "strided_signal.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace spectral_engine {

template <typename S>
class JoinedSignal {
public:
    // `held`'s samples then the first `count` of `head`'s, for each of their
    // (equal) channels.
    JoinedSignal(const StridedSignal<S>& held, const StridedSignal<S>& head, std::uint64_t count)
        : width_(held.length() + count), channels_(held.channels()) {
        if (held.outer_shape() != head.outer_shape())
            throw std::invalid_argument("the held samples and the block must have the same channels");
        if (count > head.length()) throw std::invalid_argument("the joined samples must lie within the block");
        samples_.resize(saturating_product(channels_, width_));
        for (std::uint64_t c = 0; c < channels_; ++c) {
            S* out = samples_.data() + c * width_;
            const S* a = held.channel(c);
            const S* b = head.channel(c);
            for (std::uint64_t k = 0; k < held.length(); ++k) out[k] = a[static_cast<std::ptrdiff_t>(k) * held.stride()];
            for (std::uint64_t k = held.length(); k < width_; ++k)
                out[k] = b[static_cast<std::ptrdiff_t>(k - held.length()) * head.stride()];
        }
    }

    // A view of the copy; valid while this object lives (not moved or copied).
    StridedSignal<S> view() const {
        return StridedSignal<S>(samples_.data(), width_, 1, std::vector<std::uint64_t>{channels_},
                                std::vector<std::int64_t>{static_cast<std::int64_t>(width_)});
    }

    std::uint64_t length() const noexcept { return width_; }

private:
    std::uint64_t width_, channels_;
    std::vector<S> samples_;
};

}  // namespace spectral_engine
