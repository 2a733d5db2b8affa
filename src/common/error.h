// The library's own failure type. Everything below src/host/ throws this;
// the host layer turns it into an R error carrying the same text.
#pragma once
#include <stdexcept>
#include <string>

namespace quandor {

struct DcmError : std::runtime_error {
    explicit DcmError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quandor
