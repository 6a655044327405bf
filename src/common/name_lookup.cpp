#include "common/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tavix::common {

using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using Key = std::pair<std::string, std::uint16_t>;

// getaddrinfo's failure as asio's resolver reports it, so the texts of failed lookups stay
// those of the resolver.
error_code lookup_error(int code, int saved_errno) {
  switch (code) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return error_code(saved_errno, asio::error::get_system_category());  // EAI_SYSTEM
  }
}

// Asks the C library for the TCP addresses of host:port; blocks for as long as it takes
// (the time-outs and retries of /etc/resolv.conf apply).
NameAnswer ask(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  errno = 0;
  const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  NameAnswer answer;
  if (code != 0) {
    answer.error = lookup_error(code, errno);
    return answer;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    answer.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return answer;
}

// One getaddrinfo call: what it asks, and its answer, written by the thread that asked
// before the job is handed back to the loop.
struct Job {
  Job(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}
  const std::string host;
  const std::uint16_t port;
  NameAnswer answer;
};

struct LoopSide;

// What the lookup threads of one loop share with it, under `mutex`: the limit, the queue, and
// the way back to the loop while the loop exists. A thread holds it (and its job) alone, by
// shared_ptr, so a thread that outlives the loop touches nothing the loop's end freed.
struct Handoff {
  std::mutex mutex;
  std::optional<asio::any_io_executor> loop;  // cleared as the loop goes away
  std::weak_ptr<LoopSide> side;               // set before any thread starts; locked on the loop only
  std::size_t limit = kNameLookupThreads;
  std::size_t running = 0;  // getaddrinfo calls under way (threads that have not ended)
  std::deque<std::shared_ptr<Job>> queue;

  // Posts the job's answer to the loop, unless the loop is gone (nobody waits then).
  void hand_back_locked(std::shared_ptr<Job> job);
  // The next job for a thread that is done with its own; null (and the thread ends) when none.
  std::shared_ptr<Job> next_locked() {
    if (queue.empty() || !loop) {
      --running;
      return nullptr;
    }
    auto job = std::move(queue.front());
    queue.pop_front();
    return job;
  }
};

// Runs on a detached thread: asks for each job in turn (its own, then queued ones), handing
// every answer back to the loop.
void ask_in_turn(const std::shared_ptr<Handoff>& handoff, std::shared_ptr<Job> job) {
  while (job) {
    job->answer = ask(job->host, job->port);
    std::lock_guard lock(handoff->mutex);
    handoff->hand_back_locked(std::move(job));
    job = handoff->next_locked();
  }
}

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Starts a thread for the job, or queues it while the loop's limit of calls run. Never
// answers inline: a job that gets no thread, whatever kept it from being made, has its
// failure posted to the loop and gives its place to the next job in line, if any.
void begin(const std::shared_ptr<Handoff>& handoff, const LookupThreadStart& start, std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(handoff->mutex);
    if (handoff->running >= handoff->limit) {
      handoff->queue.push_back(std::move(job));
      return;
    }
    ++handoff->running;
  }
  while (job) {
    try {
      start([handoff, job] { ask_in_turn(handoff, job); });
      return;
    } catch (const std::system_error& e) {  // no thread to ask on: the lookup fails with why
      job->answer.error = e.code();
    } catch (const std::bad_alloc&) {
      job->answer.error = asio::error::no_memory;
    } catch (...) {
      job->answer.error = make_error_code(boost::system::errc::resource_unavailable_try_again);
    }
    std::lock_guard lock(handoff->mutex);
    handoff->hand_back_locked(std::move(job));
    job = handoff->next_locked();
  }
}

// A lookup under way on the loop and the waits that joined it.
struct Entry {
  explicit Entry(std::shared_ptr<Job> j) : job(std::move(j)) {}
  std::shared_ptr<Job> job;
  std::list<NameLookup::Waiter*> waiters;
};

// The loop's own side of its lookups, touched on the loop's thread only.
struct LoopSide {
  std::shared_ptr<Handoff> handoff = std::make_shared<Handoff>();
  std::map<Key, std::shared_ptr<Entry>> entries;  // lookups not answered yet
  LookupThreadStart start = start_detached;

  void deliver(const std::shared_ptr<Job>& job);
  // Drops an entry that nobody waits for if its job has not started yet.
  void drop_if_unasked(const std::shared_ptr<Entry>& entry);
};

void Handoff::hand_back_locked(std::shared_ptr<Job> job) {
  if (!loop) return;
  asio::post(*loop, [side = side, job = std::move(job)] {
    if (const auto loop_side = side.lock()) loop_side->deliver(job);
  });
}

// One per event loop: it makes the loop's side, and as the loop is destroyed it cuts the way
// back to it before anything of the loop is freed.
class LookupService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LookupService(asio::execution_context& context) : asio::execution_context::service(context) {}

  const std::shared_ptr<LoopSide>& side(const asio::any_io_executor& executor) {
    if (!side_) {
      auto side = std::make_shared<LoopSide>();
      side->handoff->loop = executor;
      side->handoff->side = side;
      side_ = std::move(side);
    }
    return side_;
  }

 private:
  void shutdown() override {
    if (!side_) return;
    {
      std::lock_guard lock(side_->handoff->mutex);
      side_->handoff->loop.reset();
      side_->handoff->queue.clear();  // nobody will hear their answers
    }
    side_->entries.clear();
  }

  std::shared_ptr<LoopSide> side_;
};

asio::execution_context::id LookupService::id;

const std::shared_ptr<LoopSide>& loop_side(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
  return asio::use_service<LookupService>(context).side(executor);
}

}  // namespace

struct NameLookup::Waiter {
  std::shared_ptr<LoopSide> side;
  std::shared_ptr<Entry> entry;  // the lookup it waits for; null once answered
  std::list<Waiter*>::iterator place;
  std::function<void()> on_answer;
  std::shared_ptr<const Job> answered;  // holds the answer once it has come
};

namespace {

void LoopSide::deliver(const std::shared_ptr<Job>& job) {
  const auto it = entries.find(Key(job->host, job->port));
  if (it == entries.end() || it->second->job != job) return;
  const auto entry = std::move(it->second);
  entries.erase(it);  // the answer is kept by none: the next wait asks again
  // One at a time: a callback may drop waits still in the list.
  while (!entry->waiters.empty()) {
    NameLookup::Waiter* waiter = entry->waiters.front();
    entry->waiters.pop_front();
    waiter->entry.reset();
    waiter->answered = job;
    if (waiter->on_answer) waiter->on_answer();
  }
}

void LoopSide::drop_if_unasked(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(handoff->mutex);
    auto& queue = handoff->queue;
    const auto queued = std::find(queue.begin(), queue.end(), entry->job);
    // Under way in the C library: the call goes on, and a wait that comes meanwhile joins it.
    if (queued == queue.end()) return;
    queue.erase(queued);
  }
  const auto it = entries.find(Key(entry->job->host, entry->job->port));
  if (it != entries.end() && it->second == entry) entries.erase(it);
}

}  // namespace

NameLookup::NameLookup(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                       std::function<void()> on_answer)
    : waiter_(std::make_unique<Waiter>()) {
  waiter_->side = loop_side(executor);
  waiter_->on_answer = std::move(on_answer);
  auto& entries = waiter_->side->entries;
  Key key(std::move(host), port);
  auto it = entries.find(key);
  if (it == entries.end()) {
    auto entry = std::make_shared<Entry>(std::make_shared<Job>(key.first, key.second));
    it = entries.emplace(std::move(key), entry).first;
    try {
      begin(waiter_->side->handoff, waiter_->side->start, entry->job);
    } catch (...) {
      entries.erase(it);
      throw;
    }
  }
  waiter_->entry = it->second;
  waiter_->place = it->second->waiters.insert(it->second->waiters.end(), waiter_.get());
}

NameLookup::~NameLookup() {
  if (!waiter_->entry) return;
  const auto entry = std::move(waiter_->entry);
  entry->waiters.erase(waiter_->place);
  if (entry->waiters.empty()) waiter_->side->drop_if_unasked(entry);
}

const NameAnswer* NameLookup::answer() const { return waiter_->answered ? &waiter_->answered->answer : nullptr; }

void limit_name_lookups(const asio::any_io_executor& executor, std::size_t threads) {
  const auto& handoff = loop_side(executor)->handoff;
  std::lock_guard lock(handoff->mutex);
  handoff->limit = std::max<std::size_t>(threads, 1);
}

void start_name_lookups_with(const asio::any_io_executor& executor, LookupThreadStart start) {
  loop_side(executor)->start = std::move(start);
}

}  // namespace tavix::common
