// Fresh DICOM unique identifiers.
#pragma once
#include <string>

namespace quandor {

// prefix "." N1 "." N2 from a process-wide MT19937-64 seeded once from the
// wall clock; at most 64 characters. The prefix is used unchanged.
std::string generate_dicom_uid(const std::string& prefix);

}  // namespace quandor
