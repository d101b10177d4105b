#pragma once

#include "app/program.h"

namespace brevio {

// Reads brevio.cfg from the working directory, or asks the first-run questions and writes it,
// and fills the main window. Returns false when an I/O failure was reported, or "close" was
// chosen meanwhile, and the program must end without entering its event loop.
bool StartUp(Program &program);

} // namespace brevio
