// Printing as a whole, for the order connection, the app, the tests and the
// benchmarks: print jobs, dispatch and its transports (raw TCP and CUPS
// `lp`), the computer's printers, the network scan, test pages and print
// records, each in a header of its own.
#pragma once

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
