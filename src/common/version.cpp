#include "common/version.h"

namespace quandor {

bool codecs_registered = false;

}  // namespace quandor
