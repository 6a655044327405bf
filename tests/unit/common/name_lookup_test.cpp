// The name lookups of one event loop with their threads held by the test: how many calls run
// at once and which wait in line, what makes two lookups one, a queued lookup that its
// requests leave, a thread that cannot be made, and an answer that comes after its loop is
// gone. The hosts are address literals, which getaddrinfo answers without asking anyone.
// (Lookups that wait for a real nameserver are in http_client_test.cpp.)

#include "common/name_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavix::common {
namespace {

// The lookup threads an event loop makes, held: each body waits until the test runs it (on
// the test's thread). The next make can be refused with an exception instead.
class HeldThreads {
 public:
  explicit HeldThreads(const asio::any_io_executor& executor) {
    start_name_lookups_with(executor, [this](std::function<void()> body) {
      if (auto refuse = std::exchange(refuse_next, nullptr)) refuse();
      bodies_.push_back(std::move(body));
      ++made_;
    });
  }
  std::size_t made() const { return made_; }
  // Runs the body of the oldest thread not run yet: its own call, then those in line.
  void run_next() {
    ASSERT_FALSE(bodies_.empty()) << "no lookup thread waits to run";
    auto body = std::move(bodies_.front());
    bodies_.pop_front();
    body();
  }
  std::function<void()> refuse_next;  // throws instead of making the next thread

 private:
  std::deque<std::function<void()>> bodies_;
  std::size_t made_ = 0;
};

// A wait for the addresses of host:port that counts the times it is told of its answer.
struct Wait {
  Wait(const asio::any_io_executor& executor, std::string host, std::uint16_t port)
      : lookup(executor, std::move(host), port, [this] { ++told; }) {}
  // "-" while unanswered, else its addresses or its error's text; a wait told other than once
  // says so.
  std::string outcome() const {
    const NameAnswer* answer = lookup.answer();
    std::string text;
    if (!answer) {
      text = "-";
    } else if (answer->error) {
      text = answer->error.message();
    } else {
      for (const auto& endpoint : answer->endpoints) {
        if (!text.empty()) text += ' ';
        text += endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
      }
    }
    if (told != (answer ? 1 : 0)) text += " (told " + std::to_string(told) + " times)";
    return text;
  }
  int told = 0;
  NameLookup lookup;
};

std::string outcomes(const std::vector<std::unique_ptr<Wait>>& waits) {
  std::string text;
  for (const auto& wait : waits) text += (wait ? wait->outcome() : "gone") + "\n";
  return text;
}

// Without limit_name_lookups, eight calls run at once: the ninth lookup waits in line and is
// asked by the first thread that is done with its own.
TEST(NameLookupTest, EightCallsRunAtOnceByDefaultAndTheNinthWaitsItsTurn) {
  asio::io_context loop;
  HeldThreads threads(loop.get_executor());
  std::vector<std::unique_ptr<Wait>> waits;
  for (int i = 1; i <= 9; ++i) {
    waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0." + std::to_string(i), 443));
  }
  EXPECT_EQ(threads.made(), 8u);
  threads.run_next();
  loop.run();
  EXPECT_EQ(threads.made(), 8u);
  EXPECT_EQ(outcomes(waits), "127.0.0.1:443\n-\n-\n-\n-\n-\n-\n-\n127.0.0.9:443\n");
}

// The port is part of what makes two lookups one: one host with two ports is two calls, each
// answered with its own port; a third wait for the first port joins the first call.
TEST(NameLookupTest, LookupsOfOneHostWithTwoPortsAreTwoCalls) {
  asio::io_context loop;
  HeldThreads threads(loop.get_executor());
  std::vector<std::unique_ptr<Wait>> waits;
  for (const std::uint16_t port : {1001, 1002, 1001}) {
    waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0.1", port));
  }
  EXPECT_EQ(threads.made(), 2u);
  threads.run_next();
  threads.run_next();
  loop.run();
  EXPECT_EQ(outcomes(waits), "127.0.0.1:1001\n127.0.0.1:1002\n127.0.0.1:1001\n");
}

// A queued lookup that one request leaves: when it was the only one, the lookup goes with it
// and the next request for the name starts one of its own; when another still waits, that one
// keeps it. Either way the request left waiting is answered in its turn, with one thread.
TEST(NameLookupTest, AQueuedLookupLeftByARequestStillServesTheOthersAndTheNext) {
  struct Case {
    const char* name;
    bool another_waited;  // a second request had joined the lookup before the first left
  };
  const std::vector<Case> cases = {
      {"its only request left, then the name is asked for again", false},
      {"one of its two requests left", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    HeldThreads threads(loop.get_executor());
    limit_name_lookups(loop.get_executor(), 1);
    std::vector<std::unique_ptr<Wait>> waits;
    waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0.1", 443));  // takes the one place
    waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0.2", 443));  // waits in line
    if (c.another_waited) waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0.2", 443));
    waits[1].reset();
    if (!c.another_waited) waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0.2", 443));
    threads.run_next();
    loop.run();
    EXPECT_EQ(threads.made(), 1u);
    EXPECT_EQ(outcomes(waits), "127.0.0.1:443\ngone\n127.0.0.2:443\n");
  }
}

// A lookup thread that cannot be made, whatever the reason, fails that lookup alone (its wait
// is told, with why) and frees its place: with one place, the next lookup gets a thread and
// is answered.
TEST(NameLookupTest, ALookupThreadThatCannotBeMadeFailsThatLookupAloneAndFreesItsPlace) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string error;  // the refused lookup's
  };
  const std::vector<Case> cases = {
      {"no memory", [] { throw std::bad_alloc(); }, "Cannot allocate memory"},
      {"another exception", [] { throw std::runtime_error("no thread"); }, "Resource temporarily unavailable"},
      {"a system error", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
       "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    HeldThreads threads(loop.get_executor());
    limit_name_lookups(loop.get_executor(), 1);
    threads.refuse_next = c.refuse;
    std::vector<std::unique_ptr<Wait>> waits(1);
    EXPECT_NO_THROW(waits[0] = std::make_unique<Wait>(loop.get_executor(), "127.0.0.1", 443));
    waits.push_back(std::make_unique<Wait>(loop.get_executor(), "127.0.0.2", 443));
    EXPECT_EQ(threads.made(), 1u);
    threads.run_next();
    loop.run();
    EXPECT_EQ(outcomes(waits), c.error + "\n127.0.0.2:443\n");
  }
}

// An answer that comes after its event loop is gone reaches nothing: the way back to the loop
// is cut as the loop goes, so the process goes on as if the call had never been made. A fresh
// loop made in the very place of the old one (where a way back left behind would lead) runs
// nothing of it, and its own lookups are answered.
TEST(NameLookupTest, AnAnswerThatComesAfterItsLoopIsGoneReachesNothing) {
  std::optional<asio::io_context> loop(std::in_place);
  HeldThreads threads(loop->get_executor());
  auto wait = std::make_unique<Wait>(loop->get_executor(), "127.0.0.1", 443);
  loop.reset();        // the loop ends, its call still under way,
  wait.reset();        // and the request goes with it
  loop.emplace();      // a fresh loop, in the old one's place
  threads.run_next();  // the call answers now
  EXPECT_EQ(loop->poll(), 0u) << "the late answer was handed to the loop that took the old one's place";

  loop->restart();
  HeldThreads fresh_threads(loop->get_executor());
  std::vector<std::unique_ptr<Wait>> waits;
  waits.push_back(std::make_unique<Wait>(loop->get_executor(), "127.0.0.2", 443));
  fresh_threads.run_next();
  loop->run();
  EXPECT_EQ(outcomes(waits), "127.0.0.2:443\n");
}

}  // namespace
}  // namespace tavix::common
