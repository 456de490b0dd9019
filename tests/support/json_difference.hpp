// The first difference between two JSON values down to their types and
// bits: what tests and fuzz targets hold the program's reader to against
// nlohmann::json's own.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "json.hpp"

namespace halvi::testing {

// Empty when `a` and `b` are the same value of the same types throughout
// (0 and -0.0 compare equal as values, and 1 signed and unsigned).
inline std::string json_difference(const Json& a, const Json& b, const std::string& where = "$") {
  if (a.type() != b.type()) return where + ": " + a.type_name() + " vs " + b.type_name();
  switch (a.type()) {
    case Json::value_t::number_float:
      if (std::bit_cast<std::uint64_t>(a.get<double>()) != std::bit_cast<std::uint64_t>(b.get<double>()))
        return where + ": " + dump_compact(a) + " vs " + dump_compact(b);
      return {};
    case Json::value_t::array:
      if (a.size() != b.size())
        return where + ": sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        if (std::string d = json_difference(a[i], b[i], where + "[" + std::to_string(i) + "]"); !d.empty()) return d;
      return {};
    case Json::value_t::object:
      if (a.size() != b.size())
        return where + ": sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return where + ": keys " + json_quote(ia.key()) + " vs " + json_quote(ib.key());
        if (std::string d = json_difference(ia.value(), ib.value(), where + "." + ia.key()); !d.empty()) return d;
      }
      return {};
    case Json::value_t::discarded:
      return {};
    default:
      return a == b ? std::string() : where + ": " + dump_compact(a) + " vs " + dump_compact(b);
  }
}

}  // namespace halvi::testing
