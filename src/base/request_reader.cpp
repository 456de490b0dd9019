/*
 * Builds the error values for malformed request records and reads their fields, either by key from
 * a JSON object or by position from a JSON array. Fields::open checks the record's shape once, get
 * picks key or index by that shape, and the read_ functions check each found value's type.
 */
#include "request_reader.hpp"

namespace halvi::request {

Error invalid_type(const Json& found, std::string_view expected) {
  return fail("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

Result<Fields> Fields::open(const Json& value, std::string_view expectation, std::size_t field_count) {
  if (value.is_object()) return Fields(value);
  if (value.is_array()) {
    // A shorter array is allowed, its missing trailing fields reading as absent through get; only
    // a longer one fails, e.g. 4 elements for 3 fields gives "invalid length 4, expected fewer
    // elements in array".
    if (value.size() > field_count) return invalid_length(value.size(), "fewer elements in array");
    return Fields(value);
  }
  return invalid_type(value, expectation);
}

const Json* Fields::get(std::string_view key, std::size_t index) const {
  // In array form the key is ignored, and an index at or past the end gives nullptr, as an absent
  // key does in object form.
  if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<double> read_f64(const Json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

}  // namespace halvi::request
