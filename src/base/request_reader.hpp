// Reading request records from parsed JSON: from an object by key or from an
// array by field position, with the error texts callers show to the page.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <cstddef>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace halvi::request {

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);

// The fields of one record. Object form: a member by key; unknown keys are
// ignored. Array form: the element at the field's position.
class Fields {
 public:
  // `expectation` names the record ("struct Settings"). A value that is
  // neither object nor array is "invalid type"; an array with more than
  // `field_count` elements is "invalid length {n}, expected fewer elements
  // in array".
  static Result<Fields> open(const Json& value, std::string_view expectation, std::size_t field_count);

  // The field's value, or nullptr when absent.
  const Json* get(std::string_view key, std::size_t index) const;

  bool is_array() const { return value_->is_array(); }
  std::size_t array_size() const { return value_->is_array() ? value_->size() : 0; }

 private:
  explicit Fields(const Json& value) : value_(&value) {}
  const Json* value_;
};

// Strict typed reads ("invalid type: integer `1`, expected a string").
Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
Result<double> read_f64(const Json& value);

}  // namespace halvi::request
