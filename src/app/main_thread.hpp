// Work for the GTK main thread, awaited on the runtime: the job is posted
// there and its result posted back to the awaiting task's executor, so
// neither thread ever waits for the other.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime.hpp"
#include "shell.hpp"

namespace halvi {

namespace detail {
template <class R>
struct MainSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct MainSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// `co_await on_main(shell, job)` runs `job` on the main thread and resumes
// with its result; an exception from `job` is rethrown there. A job that the
// ending main loop never runs leaves the task waiting until the runtime
// stops. Pass the job as a named value: a lambda made inside the co_await
// expression is a temporary across the suspension, which GCC mishandles.
template <class F>
auto on_main(shell::Shell& shell, F job) {
  using R = std::invoke_result_t<F>;
  using Signature = typename detail::MainSignature<R>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [&shell](auto handler, F work) {
        auto ex = asio::get_associated_executor(handler);
        // The posted job must be copyable; the handler is not.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        shell.post([held, ex, work = std::move(work)]() mutable {
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex, [held, error] { (*held)(error); });
          } else {
            std::optional<R> out;
            try {
              out.emplace(work());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex,
                       [held, error, out = std::move(out)]() mutable { (*held)(error, out ? std::move(*out) : R{}); });
          }
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace halvi
