// The benches' 200-command receipt (bench/escpos_receipt.json): the command
// list as text, read once.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

inline const std::string& receipt_text() {
  static const std::string text = [] {
    std::ifstream in(HALVI_SOURCE_DIR "/bench/escpos_receipt.json", std::ios::binary);
    if (!in) throw std::runtime_error("bench/escpos_receipt.json not found");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}
