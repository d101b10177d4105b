#pragma once

#include "server/timestamp.h"

namespace brevio {

// How the user's locale writes a time (the separator and the hour's leading zero), as the
// system's settings say at the moment of the call.
TimeFormat systemTimeFormat();

} // namespace brevio
