// What printing keeps and the words its modules share: the bytes a printer is
// sent, where a job goes (and a port read from text), the per-printer locks,
// the recent print ids and the addresses of the last network scan.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto.hpp"
#include "escpos.hpp"
#include "sync.hpp"

namespace halvi {

class AsyncMutex;

// The TCP port of raw (JetDirect) printing: where network jobs go when they
// name no port, and what the network scan looks for.
inline constexpr std::uint16_t raw_printer_port = 9100;

// Where rendered bytes go.
struct PrintTarget {
  struct Network {
    std::string host;
    std::uint16_t port = raw_printer_port;
  };
  // An empty name (after trimming) is the computer's default printer.
  struct System {
    std::string name;
  };
  struct Unsupported {
    std::string printer_type;  // lower case
  };

  std::variant<Network, System, Unsupported> where;

  static PrintTarget network(std::string host, std::uint16_t port) { return {Network{std::move(host), port}}; }
  static PrintTarget system(std::string name) { return {System{std::move(name)}}; }
  static PrintTarget unsupported(std::string type) { return {Unsupported{std::move(type)}}; }

  bool is_unsupported() const { return std::holds_alternative<Unsupported>(where); }

  // "net:{host}:{port}", "sys:{name as held}" or "x:{type}": the key of the
  // printer's lock and the name in the retry log line.
  std::string lock_key() const;
};

namespace print {

// What a printer is sent: the renderer's output, passed on unchanged.
using Bytes = escpos::Bytes;

// A decimal unsigned 16-bit number: an optional single leading "+", then one
// or more digits 0-9, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace print

// Printer lock key to that printer's one-permit lock, for as long as a job
// holds or waits for it: the last such job removes the entry, so the map
// holds only printers in use.
using PrinterLockMap = std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>>;

// The print ids of the most recent jobs, oldest first. Each is held as its
// SHA-256 digest, so the memory is bounded however long the ids are; two
// ids are the same exactly when their texts are.
class RecentPrintIds {
 public:
  static constexpr std::size_t capacity = 500;

  // Records `id` unless it is already held; false for a duplicate. The
  // caller holds the lock around this one call, so check and record are one.
  bool record_if_new(std::string_view id) { return record_if_new(crypto::sha256(id)); }
  // The same with the id's digest, taken before the lock.
  bool record_if_new(const crypto::Sha256& digest);

  bool holds(std::string_view id) const;
  std::size_t size() const { return digests_.size(); }

 private:
  std::deque<crypto::Sha256> digests_;
};

// IPv4 address texts found by the last network scan, in the scan's order.
using NetworkPrinterList = std::vector<std::string>;

// Printing's part of the application state. Each part has a lock of its own.
struct PrintState {
  Locked<RecentPrintIds> printed_ids;
  Locked<NetworkPrinterList> network_printers;
  Locked<PrinterLockMap> printer_locks;
};

}  // namespace halvi
