// The page-side IPC script (ipc_script.js, embedded when the program is
// built) with the message handler's name and the window's key put in.
#include <string>
#include <string_view>

#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace detail {
extern const std::string_view ipc_script_template;
}  // namespace detail

namespace {

void replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string ipc_script(const std::string& key) {
  // The key is hex and the handler name a constant: neither needs quoting.
  std::string script(detail::ipc_script_template);
  replace_once(script, "__HV_IPC_HANDLER__", ipc_handler);
  replace_once(script, "__HV_IPC_KEY__", key);
  return script;
}

}  // namespace halvi::gtk
