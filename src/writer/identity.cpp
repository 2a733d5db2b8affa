#include "writer/writer.h"

namespace quandor {

// Root: "2.25." + the decimal value of the 128-bit UUID
// f8376e4e-0b4b-461e-aed9-0d302b9e9aab, drawn once for this library.
const char* const kImplementationClassUid = "2.25.329936356530226965472239426705316289195.0.3.7.1";
const char* const kImplementationVersionName = "QUANDOR_371";

}  // namespace quandor
