// The library's version and the identity it writes into files, in one place.
// DESCRIPTION's Version must equal kLibraryVersion (a test checks it).
#pragma once

#define QUANDOR_VERSION_MAJOR 3
#define QUANDOR_VERSION_MINOR 7
#define QUANDOR_VERSION_PATCH 1

#define QUANDOR_STRINGIFY_(x) #x
#define QUANDOR_STRINGIFY(x) QUANDOR_STRINGIFY_(x)
#define QUANDOR_VERSION_TEXT                                                              \
    QUANDOR_STRINGIFY(QUANDOR_VERSION_MAJOR) "." QUANDOR_STRINGIFY(QUANDOR_VERSION_MINOR) \
        "." QUANDOR_STRINGIFY(QUANDOR_VERSION_PATCH)

namespace quandor {

// "major.minor.patch".
constexpr const char* kLibraryVersion = QUANDOR_VERSION_TEXT;
// The data dictionary's release.
constexpr const char* kDictionaryStandard = "PS 3.6-2026a / PS 3.7-2026a";
// One line naming the engine, for version reports.
constexpr const char* kBackendDescription =
    "quandor " QUANDOR_VERSION_TEXT " native C++17 engine with built-in PS 3.6/3.7 2026a data dictionary";

// Implementation Class UID (0002,0012) written into every file's meta group:
// root "2.25." + the decimal value of the 128-bit UUID
// f8376e4e-0b4b-461e-aed9-0d302b9e9aab, drawn once for this library, then
// ".0." and the version.
constexpr const char* kImplementationClassUid = "2.25.329936356530226965472239426705316289195.0." QUANDOR_VERSION_TEXT;
// Implementation Version Name (0002,0013): "QUANDOR_" and the version's digits.
constexpr const char* kImplementationVersionName = "QUANDOR_" QUANDOR_STRINGIFY(QUANDOR_VERSION_MAJOR)
    QUANDOR_STRINGIFY(QUANDOR_VERSION_MINOR) QUANDOR_STRINGIFY(QUANDOR_VERSION_PATCH);

// Set by cpp_vexil_init, cleared by cpp_vexil_cleanup; reported, never consulted.
extern bool codecs_registered;

}  // namespace quandor
