// The network scan: the local /24 probed for raw printers on port 9100, the
// found addresses remembered as the network printer list, and the
// hv_scan_network command.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "print_host.hpp"
#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

inline constexpr std::uint16_t scan_port = raw_printer_port;
inline constexpr std::size_t scan_parallel_probes = 64;
inline constexpr std::chrono::milliseconds scan_connect_time{700};

// {"banner": "", "ip": ip, "port": 9100, "status": "open"}
Json scan_result(std::string_view ip);

// The member "ip" when `value` is an object whose "ip" is a string.
std::optional<std::string> json_ip_field(const Json& value);

// How the scan learns the computer's IPv4 address. The real one connects a
// UDP socket to a public address (nothing is sent) and reads its local side.
using LocalAddressSource = std::function<std::optional<asio::ip::address_v4>()>;
std::optional<asio::ip::address_v4> learn_local_ipv4();
// Tests only: replace the source (a test must never scan the machine's real
// network); an empty function restores the real one.
void set_local_address_source(LocalAddressSource source);

// Tries port 9100 on hosts 1..254 of the local /24, 64 at a time, 700 ms
// each; the array of ScanResult objects of the hosts that accepted, in
// ascending address order. Never fails.
Task<Json> scan_network();

// One probe: waits for a permit, then gives the address when a connection
// to port 9100 was made within 700 ms of getting it.
Task<std::optional<asio::ip::address_v4>> probe_host(std::shared_ptr<AsyncSemaphore> permits,
                                                     asio::ip::address_v4 address);

// Scans, stores the found "ip" fields as the network printer list (replacing
// the last scan's) and gives the results.
Task<Json> scan_and_remember(PrintHandle host);

// The command body: scan_and_remember's results.
Task<Result<Json>> hv_scan_network(PrintHandle host);

}  // namespace halvi::print
