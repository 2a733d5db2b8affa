// The library's own failure type. Everything below src/host/ throws this;
// the host layer turns it into an R error carrying the same text, classed by
// its kind so that callers can handle, say, a missing file apart from a
// damaged one.
#pragma once
#include <stdexcept>
#include <string>

namespace quandor {

// What went wrong, as a caller would sort it. Unspecified leaves the choice
// to the operation that failed (a pixel read reports pixels, a write write).
enum class ErrorKind { Unspecified, Open, Format, Pixels, Write, Argument };

struct DcmError : std::runtime_error {
    explicit DcmError(const std::string& message, ErrorKind error_kind = ErrorKind::Unspecified)
        : std::runtime_error(message), kind(error_kind) {}
    ErrorKind kind;
};

}  // namespace quandor
