#pragma once
// Name lookups for an event loop, off its thread: getaddrinfo runs on threads of its own, so
// lookups of different names never wait for one another, overlapping lookups of one host and
// port share one call, and nothing waits for a call that has not returned, not even the
// loop's destruction.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async.hpp"

namespace tavix::common {

// What a name lookup came to: the addresses in getaddrinfo's order, or why there are none:
// getaddrinfo's failure as asio's resolver reports it (the same error code for every EAI_*
// code, EAI_SYSTEM by its errno), or why no thread could be made to ask on.
struct NameAnswer {
  boost::system::error_code error;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// getaddrinfo calls of one event loop running at once unless limit_name_lookups says otherwise.
inline constexpr std::size_t kNameLookupThreads = 8;

// One wait for the addresses of a host and port, made, used and dropped on the thread of the
// executor's event loop. It joins the lookup of that host and port under way on the loop, else
// starts one: getaddrinfo on a detached thread (queued while the loop's limit of calls run).
// The answer goes to every wait that joined it and is kept by none of the loop's lookups: a
// later wait asks again. A wait dropped before its answer leaves the lookup, and the answer
// never reaches it; a lookup still queued that nobody waits for any more is never asked. A
// call still running when the loop is destroyed is left to end on its own, touching nothing
// of the loop.
class NameLookup {
 public:
  // `on_answer` runs on the loop's thread once answer() is set, never after the wait is dropped.
  NameLookup(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
             std::function<void()> on_answer);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The answer once it has come, else null.
  const NameAnswer* answer() const;

  struct Waiter;

 private:
  std::unique_ptr<Waiter> waiter_;
};

// At most `threads` (at least 1) getaddrinfo calls of the executor's event loop run at once;
// further lookups wait in line for one of them to end.
void limit_name_lookups(const asio::any_io_executor& executor, std::size_t threads);

// Runs `body` on a thread that nobody joins, or throws when it cannot make one.
using LookupThreadStart = std::function<void(std::function<void()> body)>;

// How the executor's event loop makes its lookup threads (a detached std::thread unless set
// here; tests hold the bodies and run them when they choose). A make that throws, whatever
// it throws, fails that lookup alone and frees its place.
void start_name_lookups_with(const asio::any_io_executor& executor, LookupThreadStart start);

}  // namespace tavix::common
