// The printer keys of targets, the bounded list of recent print ids and the
// reading of a port number from text.
#include "print_types.hpp"

#include <algorithm>
#include <limits>

#include "number.hpp"

namespace halvi {

std::string PrintTarget::lock_key() const {
  struct {
    std::string operator()(const Network& n) const { return "net:" + n.host + ":" + std::to_string(n.port); }
    std::string operator()(const System& s) const { return "sys:" + s.name; }
    std::string operator()(const Unsupported& u) const { return "x:" + u.printer_type; }
  } key;
  return std::visit(key, where);
}

bool RecentPrintIds::record_if_new(const crypto::Sha256& digest) {
  if (std::find(digests_.begin(), digests_.end(), digest) != digests_.end()) return false;
  digests_.push_back(digest);
  while (digests_.size() > capacity) digests_.pop_front();
  return true;
}

bool RecentPrintIds::holds(std::string_view id) const {
  return std::find(digests_.begin(), digests_.end(), crypto::sha256(id)) != digests_.end();
}

namespace print {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = number::parse_decimal(text, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace print
}  // namespace halvi
