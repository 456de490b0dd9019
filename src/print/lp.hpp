// Printing on one of the computer's printers through CUPS: the `lp` run.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <string>

#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

// Prints through `lp -d NAME -t Halvi -o raw` with the bytes on its standard
// input, awaiting the run without holding a thread. The name is matched
// against the computer's printers. An `lp` that has not finished within its
// time is killed: "lp did not finish within 60 s".
Task<Status> run_lp_job(std::string name, Bytes bytes);

}  // namespace halvi::print
