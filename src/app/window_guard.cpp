/*
 * Lets only trusted addresses ask for credentials or offer downloads, and reduces a suggested
 * download name to a bare file name.
 */
#include "window_guard.hpp"

#include "trust.hpp"

namespace halvi {

bool may_ask_credentials(std::string_view origin) { return is_trusted_url_text(origin); }

bool may_offer_download(std::string_view page) { return is_trusted_url_text(page); }

std::string download_file_name(std::string_view suggested) {
  // Keeps what follows the last / or \, so "dir\..\.env" becomes ".env" here and then "env" once
  // the leading dot is skipped.
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (name.empty() && (c == '.' || c == ' ')) continue;
    name.push_back(c);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name.empty() ? std::string("download") : name;
}

}  // namespace halvi
