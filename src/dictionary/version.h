// Version report data and the library-wide "codecs registered" flag.
#pragma once

namespace quandor {

constexpr const char* kToolkitVersion = "3.7.1";
constexpr const char* kDictionaryStandard = "PS 3.6-2026a / PS 3.7-2026a";
constexpr const char* kBackendDescription =
    "quandor 3.7.1 native C++17 engine with built-in PS 3.6/3.7 2026a data dictionary";

// Set by cpp_vexil_init, cleared by cpp_vexil_cleanup; reported, never consulted.
extern bool codecs_registered;

}  // namespace quandor
