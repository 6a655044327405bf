#pragma once
// The asynchronous building blocks shared by every network component: one
// io_context on one thread, C++20 coroutines, and tasks that can be cancelled
// and awaited the way the event loop's tasks are.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <string>

namespace tavix::common {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

// A coroutine running on an executor. cancel() cancels whatever it awaits at the
// moment (terminal cancellation; the awaited operation ends with operation_aborted
// and so does every later one); wait() suspends until the coroutine has ended.
class Task {
 public:
  Task() = default;
  static Task spawn(const asio::any_io_executor& executor, Awaitable<void> body);

  bool valid() const { return state_ != nullptr; }
  bool done() const;
  void cancel();
  // Ends when the task has ended; rethrows the task's error unless it was a cancellation.
  Awaitable<void> wait() const;
  // The error the task ended with (a cancellation included), or null.
  std::exception_ptr error() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Whether an exception is the cancellation of an awaited operation (operation_aborted).
bool is_cancellation(const std::exception_ptr& error);

// The text of a caught error: what() of a std::exception, else "unknown error".
std::string exception_text(const std::exception_ptr& error);

// Suspends the calling coroutine for `seconds` (fractions allowed; <= 0 yields once). Ends with
// operation_aborted once the coroutine is cancelled, even when the timer had already fired.
Awaitable<void> sleep_for(double seconds);

}  // namespace tavix::common
