#include "lib.hpp"

#include <cstdio>

#include "context.hpp"

namespace halvi {

// Builds the application context and reports on standard error; if building fails, it prints the
// error and returns exit code 101.
int run(int, char**) {
  auto ctx = build_app_context();
  if (!ctx) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n", ctx.error().c_str());
    return 101;
  }
  std::fprintf(stderr, "Halvi desktop %s: the window shell is not built yet\n", ctx->identity.version_text.c_str());
  return 1;
}

}  // namespace halvi
