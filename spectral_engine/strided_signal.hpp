// StridedSignal<S>: a read-only view of many equally long signals in place.
//
// Any axis of any N-D array is such a view: the samples of one signal are
// `stride` elements apart, and the signals (channels) are the other axes,
// described by their shape and strides. Nothing is copied; strides may be
// zero (broadcast) or negative. The view must point at suitably aligned
// elements of type S: the caller copies a misaligned array first.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace spectral_engine {

template <typename S>
class StridedSignal {
public:
    StridedSignal(const S* data, std::uint64_t length, std::int64_t stride, std::vector<std::uint64_t> outer_shape,
                  std::vector<std::int64_t> outer_strides)
        : data_(data), length_(length), stride_(stride), shape_(std::move(outer_shape)),
          strides_(std::move(outer_strides)) {
        if (shape_.size() != strides_.size())
            throw std::invalid_argument("outer shape and strides must have the same number of axes");
        channels_ = 1;
        for (std::uint64_t n : shape_) {
            if (n != 0 && channels_ > UINT64_MAX / n) throw std::invalid_argument("too many channels");
            channels_ *= n;
        }
        if (data_ == nullptr && channels_ != 0 && length_ != 0) throw std::invalid_argument("signal data is null");
    }

    std::uint64_t length() const noexcept { return length_; }
    std::int64_t stride() const noexcept { return stride_; }
    std::uint64_t channels() const noexcept { return channels_; }
    const std::vector<std::uint64_t>& outer_shape() const noexcept { return shape_; }

    // The first sample of channel c, channels counted in C order over the
    // outer axes.
    const S* channel(std::uint64_t c) const noexcept {
        std::ptrdiff_t offset = 0;
        for (std::size_t a = shape_.size(); a-- > 0;) {
            offset += static_cast<std::ptrdiff_t>(c % shape_[a]) * strides_[a];
            c /= shape_[a];
        }
        return data_ + offset;
    }

private:
    const S* data_;
    std::uint64_t length_;
    std::int64_t stride_;
    std::vector<std::uint64_t> shape_;
    std::vector<std::int64_t> strides_;
    std::uint64_t channels_ = 1;
};

}  // namespace spectral_engine
