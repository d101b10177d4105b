#pragma once

#include "ui/form1.h"
#include "ui/form2.h"

#include <memory>

namespace brevio {

// The two windows, alive for the whole run.
struct Program
{
    Program();
    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<TForm2> Form2;
};

// Reads brevio.cfg from the working directory, or asks the first-run questions and writes it,
// and fills the main window. Returns false when an I/O failure was reported and the program
// must end without entering its event loop.
bool StartUp(Program &program);

} // namespace brevio
