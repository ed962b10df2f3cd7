// Parameters that no estimator can work with (a zero-length or oversized
// transform, a hop of zero). Each is still the standard exception its kind
// suggests (invalid_argument, length_error), so C++ callers catch it as usual;
// the marker base lets a binding recognise it as a mistake in the caller's
// arguments, with a message written for that caller, and report it as such.
#pragma once

#include <stdexcept>
#include <string>

namespace spectral_engine {

class BadParameter {
public:
    virtual ~BadParameter() = default;
    virtual const char* message() const noexcept = 0;
};

template <typename Standard>
class ParameterError : public Standard, public BadParameter {
public:
    explicit ParameterError(const std::string& text) : Standard(text) {}
    const char* message() const noexcept override { return this->what(); }
};

}  // namespace spectral_engine
