// Fresh DICOM unique identifiers.
#pragma once
#include <string>
#include <string_view>

namespace quandor {

// prefix "." N1 "." N2 from a process-wide MT19937-64; at most 64 characters.
// The prefix is used unchanged. Safe to call from any thread (draws are
// locked), and unique across forked processes: a child seeds its own
// generator again (from the clock, its process id and the system's entropy)
// before its first draw.
std::string generate_dicom_uid(const std::string& prefix);

// Whether `uid` is a well-formed UID: components of digits separated by
// single dots, no component with a leading zero (a lone 0 is fine), at most
// 64 characters.
bool is_valid_uid(std::string_view uid);

}  // namespace quandor
