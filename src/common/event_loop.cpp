#include "common/event_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <utility>

namespace tavix::common {

namespace {

// Each loop is run by one thread, and says so: completions that are ready at once then go
// on that thread's own queue without taking the loop's lock, and no other thread is woken.
// Locking stays on, for the work asio itself finishes on threads of its own (name lookups).
constexpr int kOneThread = 1;

}  // namespace

void run_until_complete(Awaitable<void> body) {
  asio::io_context io{kOneThread};
  std::exception_ptr outcome;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { outcome = e; });
  io.run();
  if (outcome) std::rethrow_exception(outcome);
}

void run_until_stopped(Awaitable<void> body, std::function<void()> on_signal) {
  asio::io_context io{kOneThread};
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  bool signalled = false;

  std::function<void()> wait_for_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec || finished) return;
      signalled = true;
      if (on_signal) on_signal();
      cancel.emit(asio::cancellation_type::terminal);
      wait_for_signal();
    });
  };
  wait_for_signal();

  asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   finished = true;
                   outcome = e;
                   signals.cancel();
                   io.stop();
                 }));
  io.run();
  if (outcome && !(signalled && is_cancellation(outcome))) std::rethrow_exception(outcome);
}

}  // namespace tavix::common
