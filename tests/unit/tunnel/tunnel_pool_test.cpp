/*
 * Checks how a relay URL is drawn by weight from a pool while URLs that failed recently are passed
 * over. A failure mark written by mark_failed is read by both pick_url and exhausted, and each of
 * these drops expired marks first. An environment override beats the pool, and the fallback is
 * used only when the pool has no usable entry. Clock and random generator are injected, so time
 * moves only when a test sets it and the draws are repeatable. The free functions work on one
 * memory shared by the whole process, so their test clears it afterwards.
 */
#include "tunnel/tunnel_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "support/test_env.hpp"

namespace tavix::tunnel {
namespace {

using common::Json;

const std::string A = "wss://a.relay.example/ws";
const std::string B = "wss://b.relay.example/ws";
const std::string C = "wss://c.relay.example/ws";
const std::string FALLBACK = "wss://fallback.relay.example/ws";
// The fraction .25 is exact in binary, so T0 + 60 is exact too and the expiry tests can sit right
// on the boundary without rounding.
constexpr double T0 = 1'750'000'000.25;

// Leaves the weight key out altogether, which is a different input from a weight of null.
Json entry(const std::string& url) { return Json{{"url", url}, {"kind", "primary"}}; }
Json entry(const std::string& url, Json weight) { return Json{{"url", url}, {"kind", "primary"}, {"weight", weight}}; }

// The memory is built from the clock and the generator, so it has to stay declared after both.
// Every test starts with a new memory that holds no marks.
class FailureMemoryTest : public ::testing::Test {
 protected:
  // The variable is removed for the whole test, so a value set in the developer's shell cannot
  // decide the picks. The clock is set after the memory was built, which works because the time is
  // read at each call.
  FailureMemoryTest() : no_override_("MCP_TUNNEL_URL", std::nullopt) { clock_.now = T0; }

  // How often each URL comes out of `n` picks.
  std::map<std::string, int> tally(const Pool& pool, int n) {
    // Indexing the result with a URL that was never picked yields 0 but also inserts it, so checks
    // on size() or count() belong before such a lookup.
    std::map<std::string, int> counts;
    for (int i = 0; i < n; ++i) ++counts[memory_.pick_url(pool, FALLBACK)];
    return counts;
  }

  test::ScopedEnv no_override_;
  common::ManualClock clock_;
  // A fixed seed makes the tallies the same on every run with the same library.
  std::mt19937_64 rng_{20261216};
  FailureMemory memory_{clock_.clock(), rng_};
};

// ----------------------------------------------------------------- override

struct OverrideCase {
  const char* name;
  // nullopt removes the variable and "" sets it to an empty text. The two are different states
  // that must both leave the override off.
  std::optional<std::string> env;
  Pool pool;
  bool mark_pinned;
  std::string expected;
};

TEST_F(FailureMemoryTest, OverrideWinsWhenSetAndNotEmpty) {
  const std::string pinned = "wss://pinned.example/ws";
  const std::vector<OverrideCase> cases = {
      {"set, empty pool", pinned, {}, false, pinned},
      {"set, pool of A", pinned, {entry(A)}, false, pinned},
      {"set, the pinned URL marked", pinned, {entry(A)}, true, pinned},
      {"set to an empty text: as if unset", std::string(""), {entry(A)}, false, A},
      {"set to an empty text, empty pool", std::string(""), {}, false, FALLBACK},
      {"unset", std::nullopt, {entry(A)}, false, A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one memory, so a mark left by one of them would reach the next.
    memory_.clear();
    test::ScopedEnv env("MCP_TUNNEL_URL", c.env);
    // A mark on the pinned URL changes nothing: the override is returned without looking at marks.
    if (c.mark_pinned) memory_.mark_failed(pinned);
    auto counts = tally(c.pool, 50);
    // Checked before the indexing below, which could add an entry.
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[c.expected], 50);
  }
}

TEST_F(FailureMemoryTest, OverrideIsReadAnewOnEveryPick) {
  Pool pool{entry(A)};
  {
    test::ScopedEnv env("MCP_TUNNEL_URL", "wss://one.example/ws");
    EXPECT_EQ(memory_.pick_url(pool, FALLBACK), "wss://one.example/ws");
    // Replaces the value while the first guard is still active. On leaving the block the guards
    // unwind in reverse, first back to "one" and then to unset, so the last pick falls through to
    // the pool.
    test::ScopedEnv env2("MCP_TUNNEL_URL", "wss://two.example/ws");
    EXPECT_EQ(memory_.pick_url(pool, FALLBACK), "wss://two.example/ws");
  }
  EXPECT_EQ(memory_.pick_url(pool, FALLBACK), A);
}

// ----------------------------------------------------------------- fallback and unusable entries

TEST_F(FailureMemoryTest, PoolWithoutUsableEntryGivesFallbackAndIsExhausted) {
  // A bare string is not taken for a URL even if it reads like one: an entry must be an object
  // whose url is non-empty text.
  const std::vector<std::pair<const char*, Pool>> pools = {
      {"empty pool", {}},
      {"entry without url", {Json{{"kind", "primary"}, {"weight", 5}}}},
      {"url null", {Json{{"url", nullptr}}}},
      {"url empty", {Json{{"url", ""}}}},
      {"url not text", {Json{{"url", 42}}, Json{{"url", Json::array({A})}}}},
      {"entries that are not objects", {Json(A), Json(nullptr), Json::array({B})}},
  };
  for (const auto& [name, pool] : pools) {
    SCOPED_TRACE(name);
    EXPECT_EQ(memory_.pick_url(pool, FALLBACK), FALLBACK);
    // The fallback is handed back as given, even when it is empty, so the caller has to cope with
    // an empty result.
    EXPECT_EQ(memory_.pick_url(pool, ""), "");
    EXPECT_TRUE(memory_.exhausted(pool));
  }
}

TEST_F(FailureMemoryTest, UnusableEntriesAreSkippedBesideUsableOnes) {
  // The heavy weights sit on entries without a usable URL. If they took part in the draw, B would
  // hardly ever come out; instead it gets all 100 picks.
  Pool pool{Json{{"url", ""}, {"weight", 1000}}, Json{{"weight", 1000}}, Json("x"), entry(B)};
  auto counts = tally(pool, 100);
  EXPECT_EQ(counts[B], 100);
  EXPECT_FALSE(memory_.exhausted(pool));
  memory_.mark_failed(B);
  // Unusable entries do not count as remaining choices, so marking B alone exhausts the pool.
  EXPECT_TRUE(memory_.exhausted(pool));
}

// ----------------------------------------------------------------- marks and expiry

TEST_F(FailureMemoryTest, MarkedUrlIsSkippedUntilExactlyTtlLater) {
  Pool pool{entry(A), entry(B)};
  memory_.mark_failed(A);
  // 59.999 lies just inside the mark's lifetime; the step to exactly the full lifetime follows
  // below.
  for (double dt : {0.0, 1.0, 30.0, 59.0, 59.999}) {
    clock_.now = T0 + dt;
    SCOPED_TRACE(dt);
    auto counts = tally(pool, 100);
    EXPECT_EQ(counts[B], 100);
    EXPECT_FALSE(memory_.exhausted(pool));
  }
  clock_.now = T0 + FAIL_TTL_SECONDS;  // expiry <= now: no longer marked
  auto counts = tally(pool, 200);
  EXPECT_GT(counts[A], 0);
  EXPECT_GT(counts[B], 0);
  EXPECT_FALSE(memory_.has_mark(A));  // pruned by the pick
}

TEST_F(FailureMemoryTest, AllMarkedPicksAmongAllByWeight) {
  // B should get 3 of 4 picks, about 3000 of 4000. The bounds of 200 either way are roughly seven
  // standard deviations, so they hold for practically any seed.
  Pool pool{entry(A, 1), entry(B, 3)};
  memory_.mark_failed(A);
  memory_.mark_failed(B);
  EXPECT_TRUE(memory_.exhausted(pool));
  auto counts = tally(pool, 4000);
  // Even with everything marked, the fallback stays out of it as long as the pool holds a usable
  // URL.
  EXPECT_EQ(counts.count(FALLBACK), 0u);
  EXPECT_GT(counts[B], 2800);  // 70 %
  EXPECT_LT(counts[B], 3200);  // 80 %
  EXPECT_EQ(counts[A] + counts[B], 4000);
}

TEST_F(FailureMemoryTest, ExhaustedTable) {
  struct Case {
    const char* name;
    Pool pool;
    std::vector<std::string> marked;
    bool expected;
  };
  // Marks belong to URLs, not entries, so one mark on A covers both entries that list it. A pool
  // without candidates is exhausted from the start.
  const std::vector<Case> cases = {
      {"empty pool", {}, {}, true},
      {"only entry lacks url", {Json{{"kind", "x"}}}, {}, true},
      {"A and B, nothing marked", {entry(A), entry(B)}, {}, false},
      {"A and B, A marked", {entry(A), entry(B)}, {A}, false},
      {"A and B, both marked", {entry(A), entry(B)}, {A, B}, true},
      {"A twice, A marked", {entry(A), entry(A, 5)}, {A}, true},
      {"A and an entry without url, A marked", {entry(A), Json{{"weight", 2}}}, {A}, true},
      {"marks of URLs outside the pool do not count", {entry(A)}, {B, C}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.clear();
    for (const auto& url : c.marked) memory_.mark_failed(url);
    EXPECT_EQ(memory_.exhausted(c.pool), c.expected);
  }
}

TEST_F(FailureMemoryTest, ExhaustedPrunesExpiredMarks) {
  Pool pool{entry(A)};
  memory_.mark_failed(A);
  clock_.now = T0 + 59.5;
  EXPECT_TRUE(memory_.exhausted(pool));
  clock_.now = T0 + 60;
  EXPECT_FALSE(memory_.exhausted(pool));
  // exhausted() removes the expired mark itself; no pick was needed.
  EXPECT_EQ(memory_.mark_count(), 0u);
}

TEST_F(FailureMemoryTest, MarkingAgainExtendsTheMark) {
  Pool pool{entry(A)};
  memory_.mark_failed(A);
  clock_.now = T0 + 50;
  // The new expiry counts from this call: 50 + 60 puts it at T0 + 110, not at the first mark's T0
  // + 60.
  memory_.mark_failed(A);
  clock_.now = T0 + 60;  // the first mark would have expired here
  EXPECT_TRUE(memory_.exhausted(pool));
  clock_.now = T0 + 109.9;
  EXPECT_TRUE(memory_.exhausted(pool));
  clock_.now = T0 + 110;
  EXPECT_FALSE(memory_.exhausted(pool));
}

TEST_F(FailureMemoryTest, EmptyUrlIsNotMarked) {
  // An empty URL can never be a candidate, so such a mark would exclude nothing.
  memory_.mark_failed("");
  EXPECT_EQ(memory_.mark_count(), 0u);
  EXPECT_FALSE(memory_.has_mark(""));
}

TEST_F(FailureMemoryTest, MarkingDoesNotPrune) {
  memory_.mark_failed(A);
  // A's mark ran out at T0 + 60, yet marking B leaves it in place. has_mark therefore tells
  // whether a mark is stored, not whether it still counts.
  clock_.now = T0 + 120;
  memory_.mark_failed(B);
  EXPECT_TRUE(memory_.has_mark(A));  // expired, still held until the next prune
  memory_._prune_expired();
  EXPECT_FALSE(memory_.has_mark(A));
  EXPECT_TRUE(memory_.has_mark(B));
}

TEST_F(FailureMemoryTest, MarksFollowTheWallClock) {
  Pool pool{entry(A)};
  // Clock set back by 30 s right after the mark: it holds for 90 s of elapsed time.
  memory_.mark_failed(A);
  // The stored expiry is the fixed time T0 + 60. From T0 - 30 the clock needs 90 s to get there,
  // so 89 s later, at T0 + 59, the mark still holds.
  clock_.now = T0 - 30;
  EXPECT_TRUE(memory_.exhausted(pool));
  clock_.now = T0 - 30 + 89;
  EXPECT_TRUE(memory_.exhausted(pool));
  clock_.now = T0 - 30 + 90;
  EXPECT_FALSE(memory_.exhausted(pool));

  // Clock set forward by 60 s right after the mark: it is gone at once.
  clock_.now = T0;
  memory_.mark_failed(A);
  clock_.now = T0 + 60;
  EXPECT_FALSE(memory_.exhausted(pool));
}

TEST_F(FailureMemoryTest, MarksOutliveThePoolThatHeldTheUrl) {
  memory_.mark_failed(A);
  // Asking about a pool without A must not drop A's mark, which the next pool depends on.
  EXPECT_FALSE(memory_.exhausted({entry(B)}));
  clock_.now = T0 + 10;
  // A new pool listing A again: A is still skipped.
  auto counts = tally({entry(C), entry(A, 50)}, 100);
  EXPECT_EQ(counts[C], 100);
}

// ----------------------------------------------------------------- weights

TEST(WeightConversion, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // as_int is the plain conversion and for_pick raises anything below 1 to 1, so no usable entry
  // can drop out of the draw: -5 converts to -5 but is drawn with weight 1.
  struct Case {
    const char* name;
    Json entry;
    std::int64_t as_int;
    std::int64_t for_pick;
  };
  // Fractions are cut towards zero (2.9 to 2, -1.7 to -1) and values beyond 64 bits stop at the
  // limit. Text has to be a whole number with an optional sign, with blanks allowed only around
  // it: " -2 " is -2, while "3.0" and "- 3" fall back to 1. The number 3.0, by contrast, gives 3.
  const std::vector<Case> cases = {
      {"absent", Json{{"url", "u"}}, 1, 1},
      {"1", Json{{"weight", 1}}, 1, 1},
      {"7", Json{{"weight", 7}}, 7, 7},
      {"0", Json{{"weight", 0}}, 0, 1},
      {"-5", Json{{"weight", -5}}, -5, 1},
      {"0.5", Json{{"weight", 0.5}}, 0, 1},
      {"2.9", Json{{"weight", 2.9}}, 2, 2},
      {"-1.7", Json{{"weight", -1.7}}, -1, 1},
      {"3.0", Json{{"weight", 3.0}}, 3, 3},
      {"true", Json{{"weight", true}}, 1, 1},
      {"false", Json{{"weight", false}}, 0, 1},
      {"text 3", Json{{"weight", "3"}}, 3, 3},
      {"text ' -2 '", Json{{"weight", " -2 "}}, -2, 1},
      {"text '+7' with tabs", Json{{"weight", "\t+7\n"}}, 7, 7},
      {"text 0012", Json{{"weight", "0012"}}, 12, 12},
      {"text 3.0 (not whole)", Json{{"weight", "3.0"}}, 1, 1},
      {"text 'abc'", Json{{"weight", "abc"}}, 1, 1},
      {"text empty", Json{{"weight", ""}}, 1, 1},
      {"text sign only", Json{{"weight", "-"}}, 1, 1},
      {"text '- 3'", Json{{"weight", "- 3"}}, 1, 1},
      {"text '1 2'", Json{{"weight", "1 2"}}, 1, 1},
      {"text beyond 64 bits", Json{{"weight", "99999999999999999999999"}}, kMax, kMax},
      {"text below 64 bits", Json{{"weight", "-99999999999999999999999"}}, kMin, 1},
      {"text exactly the minimum", Json{{"weight", "-9223372036854775808"}}, kMin, 1},
      {"float 1e30", Json{{"weight", 1e30}}, kMax, kMax},
      {"unsigned 2^64-1", Json{{"weight", std::numeric_limits<std::uint64_t>::max()}}, kMax, kMax},
      {"null", Json{{"weight", nullptr}}, 1, 1},
      {"object", Json{{"weight", Json{{"n", 3}}}}, 1, 1},
      {"array", Json{{"weight", Json::array({3})}}, 1, 1},
      {"entry not an object", Json::array({1, 2}), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weight_as_int(c.entry), c.as_int);
    EXPECT_EQ(pick_weight(c.entry), c.for_pick);
  }
}

// Whatever fails the test yields nullopt instead of throwing, including values that are not
// objects.
TEST(UsableUrl, Table) {
  EXPECT_EQ(usable_url(Json{{"url", "wss://x"}}), std::optional<std::string>("wss://x"));
  EXPECT_EQ(usable_url(Json{{"url", ""}}), std::nullopt);
  EXPECT_EQ(usable_url(Json{{"url", nullptr}}), std::nullopt);
  EXPECT_EQ(usable_url(Json{{"url", 5}}), std::nullopt);
  EXPECT_EQ(usable_url(Json{{"kind", "k"}}), std::nullopt);
  EXPECT_EQ(usable_url(Json("wss://x")), std::nullopt);
  EXPECT_EQ(usable_url(Json(nullptr)), std::nullopt);
}

// The share of A among 6000 picks from a pool of A (with the given weight) and B (weight 1),
// or the pool given in full.
TEST_F(FailureMemoryTest, PickFollowsConvertedWeights) {
  struct Case {
    const char* name;
    Pool pool;
    double share_of_a;  // expected share of URL A
  };
  // The share is A's converted weight over the total. Entries with the same URL add up: two of
  // weight 1 against B's 2 make 2 of 4, and 2.9 counts as 2, so 2 of 3.
  const std::vector<Case> cases = {
      {"A w1, B w3", {entry(A, 1), entry(B, 3)}, 0.25},
      {"A w3, B w1", {entry(A, 3), entry(B, 1)}, 0.75},
      {"A w0 counts as 1", {entry(A, 0), entry(B, 1)}, 0.5},
      {"A w-5 counts as 1", {entry(A, -5), entry(B, 1)}, 0.5},
      {"A w0.5 counts as 1", {entry(A, 0.5), entry(B, 1)}, 0.5},
      {"A absent weight counts as 1", {entry(A), entry(B, 1)}, 0.5},
      {"A w2.9 counts as 2", {entry(A, 2.9), entry(B, 1)}, 2.0 / 3},
      {"A w'3' counts as 3", {entry(A, "3"), entry(B, 1)}, 0.75},
      {"A w' -2 ' counts as 1", {entry(A, " -2 "), entry(B, 1)}, 0.5},
      {"A w null counts as 1", {entry(A, nullptr), entry(B, 1)}, 0.5},
      {"A in two entries of w1, B one entry of w2", {entry(A, 1), entry(B, 2), entry(A, 1)}, 0.5},
      {"A in two entries of w1, B one entry of w1", {entry(A, 1), entry(A, 1), entry(B, 1)}, 2.0 / 3},
  };
  const int n = 6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = tally(c.pool, n);
    EXPECT_EQ(counts[A] + counts[B], n);
    double share = static_cast<double>(counts[A]) / n;
    // At 6000 picks the standard deviation is at most about 0.0065, so 0.03 leaves room for
    // chance. It still separates 2/3 from 3/4.
    EXPECT_NEAR(share, c.share_of_a, 0.03);
  }
}

TEST_F(FailureMemoryTest, OnlyUnmarkedCandidatesShareTheWeights) {
  // A (marked) carries almost all the weight; the draw runs only over B and C.
  Pool pool{entry(A, 1000), entry(B, 1), entry(C, 3)};
  memory_.mark_failed(A);
  auto counts = tally(pool, 4000);
  EXPECT_EQ(counts.count(A), 0u);
  // C holds 3 of the 4 remaining weight units. With A still in the total its share would be 3 of
  // 1004.
  EXPECT_NEAR(counts[C] / 4000.0, 0.75, 0.03);
}

TEST_F(FailureMemoryTest, PickUsesTheInjectedGenerator) {
  Pool pool{entry(A, 1), entry(B, 1), entry(C, 1)};
  std::mt19937_64 r1(7), r2(7);
  // Two generators with the same seed, one for each memory, so neither sequence disturbs the
  // other.
  FailureMemory m1(clock_.clock(), r1), m2(clock_.clock(), r2);
  std::vector<std::string> s1, s2;
  for (int i = 0; i < 64; ++i) {
    s1.push_back(m1.pick_url(pool, FALLBACK));
    s2.push_back(m2.pick_url(pool, FALLBACK));
  }
  EXPECT_EQ(s1, s2);
  // A new generator with seed 7 gives the value r1 would have produced first. A different one
  // proves that the memory draws from the caller's generator and not from a copy.
  EXPECT_NE(r1(), std::mt19937_64(7)());  // the generator was advanced by the picks
}

// ----------------------------------------------------------------- the process-wide memory

TEST(DefaultMemory, FreeFunctionsShareOneMemory) {
  test::ScopedEnv no_override("MCP_TUNNEL_URL", std::nullopt);
  // The random part keeps the URL apart from marks that other tests in the same process may have
  // left.
  const std::string url = "wss://default-memory-test.example/" + std::to_string(std::random_device{}());
  const Pool pool{entry(url)};
  EXPECT_FALSE(exhausted(pool));
  mark_failed(url);
  EXPECT_TRUE(default_memory().has_mark(url));
  EXPECT_TRUE(exhausted(pool));
  _prune_expired();  // fresh mark: survives
  EXPECT_TRUE(exhausted(pool));
  EXPECT_EQ(pick_url(pool, FALLBACK), url);  // the only URL, marked: tried again
  EXPECT_EQ(pick_url({}, FALLBACK), FALLBACK);
  // Removes the mark so that it does not outlive this test in the shared memory.
  default_memory().clear();
  EXPECT_FALSE(exhausted(pool));
}

}  // namespace
}  // namespace tavix::tunnel
