#include "common/off_loop.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace tavix::common {

namespace {

// A few threads: the work is waiting for locks and disks, not computing.
asio::thread_pool& workers() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace

Awaitable<void> run_off_loop(std::function<void()> work) {
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The loop must not run out of work (and return) while the worker is busy.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler, executor));
        asio::post(workers(), [&work, &failure, handler = std::move(handler), guard = std::move(guard)]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto resume_on = guard.get_executor();
          asio::post(resume_on, std::move(handler));
          guard.reset();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavix::common
