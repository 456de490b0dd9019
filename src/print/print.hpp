// Printing as a whole, for the tests, the benchmarks and the fuzzers (the
// program's own files include the single headers they use): print jobs,
// dispatch and its transports (raw TCP and CUPS `lp`), the computer's
// printers, the network scan, test pages and print records.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include "dispatch.hpp"
#include "escpos.hpp"
#include "job.hpp"
#include "lp.hpp"
#include "network_transport.hpp"
#include "print_host.hpp"
#include "print_timing.hpp"
#include "print_types.hpp"
#include "records.hpp"
#include "scan.hpp"
#include "system_printers.hpp"
#include "test_print.hpp"
