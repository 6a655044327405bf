/*
 * Wraps a coroutine in a cancellable task whose outcome lives in a state block shared by the
 * handles and the completion handler. When the body ends, the handler records its error and wakes
 * the waiting coroutines. No lock guards that state, so spawning, cancelling, waiting and the
 * executor must share one thread.
 */
#include "common/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <vector>

#include "common/clock.hpp"

namespace tavix::common {

// Owned jointly by the Task copies and the completion handler, so dropping every handle neither
// stops the coroutine nor frees the signal it is bound to. The waiters are non-owning pointers to
// timers inside suspended wait() frames.
struct Task::State {
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  std::vector<asio::steady_timer*> waiters;
};

Task Task::spawn(const asio::any_io_executor& executor, Awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>();
  auto state = task.state_;
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   state->error = e;
                   // Cancelling only queues each waiter's resumption, so no waiter erases its
                   // entry while this loop walks the vector.
                   for (auto* timer : state->waiters) timer->cancel();
                   state->waiters.clear();
                 }));
  return task;
}

bool Task::done() const { return state_ && state_->done; }

void Task::cancel() {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

Awaitable<void> Task::wait() const {
  auto state = state_;
  if (!state) co_return;
  while (!state->done) {
    // The timer never expires by itself; the completion handler cancels it to wake this coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    state->waiters.push_back(&timer);
    boost::system::error_code ec;
    try {
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      // The timer dies with this frame, so its pointer must leave the list first, or completion
      // would cancel a destroyed timer.
      std::erase(state->waiters, &timer);
      throw;
    }
    std::erase(state->waiters, &timer);
    // Task completion and cancellation of the waiter both abort the timer; the coroutine's own
    // cancellation state tells them apart. Cancelling the waiter leaves the awaited task running.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  if (state->error && !is_cancellation(state->error)) std::rethrow_exception(state->error);
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Awaitable<void> sleep_for(double seconds) {
  auto executor = co_await asio::this_coro::executor;
  if (seconds <= 0) {
    // Posting lets handlers already queued run before the coroutine resumes.
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor, steady_duration(seconds));
  co_await timer.async_wait(asio::use_awaitable);
  // A cancellation that arrived after the timer fired, while its completion was already
  // queued, could no longer abort the wait: it still ends the sleep as cancelled.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace tavix::common
