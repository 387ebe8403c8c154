// The text of a SANE status, as the standard describes each status.
#pragma once

#include <sane/sane.h>

namespace rmspi::sane {

SANE_String_Const statusText(SANE_Status status);

}  // namespace rmspi::sane
