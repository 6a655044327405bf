/*
 * Drives AuditLog through temporary directories and checks the files it leaves behind, covering
 * line format, hash chain, recovery after a restart, rotation by size and writing at the end of a
 * turn. Typically a test logs records, a Python script recomputes the chain from the files, and
 * its count and last hash are compared with entry_count() and latest_hash(), so an error in the
 * C++ JSON or hashing code cannot confirm itself. The fixture shares one config directory and one
 * manual clock; tests that loop over cases make a nested directory for each. Recovery runs in the
 * constructor, so prepared files and log captures must come before the AuditLog.
 */
#include "tunnel/audit_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "support/test_env.hpp"

namespace tavix::tunnel {
namespace {

namespace fs = std::filesystem;
using common::Json;

// The hash a chain starts from before it has any record. latest_hash() reports it for an empty
// file, and it must stay equal to the "0" * 64 in both Python scripts.
const std::string GENESIS(64, '0');
// With .999 as the fraction, a log that rounded instead of truncating would show the next second,
// and the comparison with Python's timestamps would fail.
constexpr double T0 = 1'781'640'000.999;  // fraction must be truncated in "ts"

// Independent verifier: every line is json.dumps of its record with the members in record
// order, sequence numbers are consecutive, and each chain hash is
// sha256(previous chain hash + json.dumps(record without chain_hash, sort_keys=True,
// ensure_ascii=False)). argv[1] "genesis": the first record chains from 64 zeros;
// "prev=<hash>": from that text; "open": its predecessor is unknown (older files were
// dropped). Prints count/first/last/hash.
const char* kChainChecker = R"PY(
import sys, json, hashlib
ORDER = ["ts", "seq", "tool", "user_id", "args_hash", "success", "latency_ms", "error", "chain_hash"]
mode = sys.argv[1]
prev = "0" * 64 if mode == "genesis" else mode[5:] if mode.startswith("prev=") else None
seqs = []
for path in sys.argv[2:]:
    data = open(path, "rb").read().decode("utf-8")
    if not data:
        continue
    if not data.endswith("\n") or "\r" in data:
        sys.exit("bad line ends in " + path)
    for line in data[:-1].split("\n"):
        rec = json.loads(line)
        if list(rec) != ORDER:
            sys.exit("member order %r" % list(rec))
        if json.dumps(rec, ensure_ascii=False) != line:
            sys.exit("line is not the record's one-line JSON: " + line)
        if type(rec["seq"]) is not int:
            sys.exit("seq not an int")
        chain = rec.pop("chain_hash")
        if prev is not None:
            text = prev + json.dumps(rec, sort_keys=True, ensure_ascii=False)
            if chain != hashlib.sha256(text.encode("utf-8")).hexdigest():
                sys.exit("chain broken at seq %d in %s" % (rec["seq"], path))
        if seqs and rec["seq"] != seqs[-1] + 1:
            sys.exit("seq %d after %d" % (rec["seq"], seqs[-1]))
        seqs.append(rec["seq"])
        prev = chain
print(json.dumps({"count": len(seqs), "first": seqs[0] if seqs else 0, "last": seqs[-1] if seqs else 0,
                  "hash": prev}))
)PY";

// What the Python verifier printed about the files. All zeros and an empty hash when it failed, so
// a caller's own comparison of the count fails as well.
struct ChainSummary {
  int count = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::string hash;
};

// Runs the Python verifier over `files` (oldest first); fails the test when it objects.
ChainSummary check_chain(const std::string& mode, const std::vector<fs::path>& files) {
  std::vector<std::string> args{mode};
  for (const auto& f : files) args.push_back(f.string());
  auto r = test::run_python(kChainChecker, args);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. The early return below then keeps the error text from
  // being parsed as JSON.
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  if (r.exit_code != 0) return {};
  Json j = common::parse_json(r.out);
  // The hash is null only in "open" mode without a single line; in "genesis" mode an empty set of
  // files gives back the 64 zeros.
  return {j["count"].get<int>(), j["first"].get<std::int64_t>(), j["last"].get<std::int64_t>(),
          j["hash"].is_null() ? "" : j["hash"].get<std::string>()};
}

// Splits at LF only and keeps a CR as part of its line. A final LF adds no empty entry, so
// "a\nb\n" gives two lines, as does "a\nb", while "a\n\nb" gives three. An empty file gives none.
std::vector<std::string> lines_of(const fs::path& path) {
  std::string text = test::read_text(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The file must hold at least one line, and that line must be JSON: back() has no defined result
// on an empty vector.
Json last_record(const fs::path& path) { return common::parse_json(lines_of(path).back()); }

// The default instance's audit file and its rotated copies, oldest first, after checking that
// there are exactly as many as `lines_per_file` (newest first) gives and that each holds its
// number of lines.
std::vector<fs::path> rotated_files(const fs::path& config_dir, const std::vector<int>& lines_per_file) {
  const fs::path base = config_dir / "default" / "audit.log";
  std::vector<fs::path> oldest_first;
  // Entry 0 is audit.log and entry n is audit.log.n. For {1, 2, 2} the counts belong to audit.log,
  // .1 and .2, and the result is .2, .1, audit.log, the order in which the chain was written and
  // check_chain needs it.
  for (std::size_t n = 0; n < lines_per_file.size(); ++n) {
    fs::path p = n == 0 ? base : fs::path(base.string() + "." + std::to_string(n));
    EXPECT_TRUE(fs::exists(p)) << p;
    if (fs::exists(p)) {
      EXPECT_EQ(lines_of(p).size(), static_cast<std::size_t>(lines_per_file[n])) << p;
    }
    oldest_first.insert(oldest_first.begin(), p);
  }
  // The next higher number must be absent, otherwise a rotation too many would go unnoticed.
  EXPECT_FALSE(fs::exists(base.string() + "." + std::to_string(lines_per_file.size())));
  return oldest_first;
}

// gtest builds a new fixture for each test, so no test sees another's files or clock.
class AuditLogTest : public ::testing::Test {
 protected:
  AuditLogTest() { clock_.now = T0; }

  fs::path instance_dir(const std::string& id = "default") const { return config_.path() / id; }
  // These paths always lie in config_, even while a nested ScopedConfigDir sends new logs
  // elsewhere. Tests with such a directory have to use its path() or the log's log_path().
  fs::path audit_path(const std::string& id = "default") const { return instance_dir(id) / "audit.log"; }
  fs::path backup(int n, const std::string& id = "default") const {
    return fs::path(audit_path(id).string() + "." + std::to_string(n));
  }

  // Leaves `defer` unset. Tests with these options read the file right after log(), so they rely
  // on a record being written without waiting for a turn to end.
  AuditLogOptions options(std::uint64_t max_bytes = AUDIT_MAX_BYTES) {
    AuditLogOptions o;
    o.clock = clock_.clock();
    o.max_bytes = max_bytes;
    return o;
  }

  // One record of fixed length (for a one-digit seq) so that rotation points are predictable.
  static void log_fixed(AuditLog& audit) {
    // Each value here is constant and both hashes have 64 digits, so only the sequence number can
    // change the length: seq 1 to 9 give equal lines, seq 10 one byte more.
    audit.log("tools/call", std::string("u1"), Json{{"name", "x"}}, true, 25, std::nullopt);
  }

  // The length of one fixed record's line (the lines of seq 1 and seq 2 are the same length).
  std::uint64_t fixed_line_length() {
    // Uses an instance of its own so that "default" stays untouched. Call this before making a
    // nested ScopedConfigDir: the log would follow the nested directory, while audit_path() still
    // looks in config_.
    AuditLog probe("probe", options());
    log_fixed(probe);
    probe.entry_count();  // records of this turn reach the file
    return fs::file_size(audit_path("probe"));
  }

  test::ScopedConfigDir config_;
  // The options hand this clock to the logs, so it has to outlive them; logs that are locals of a
  // test body are gone before the fixture is.
  common::ManualClock clock_;
};

// ----------------------------------------------------------------- files and directories

TEST_F(AuditLogTest, NewInstanceStartsAFreshChainInAnEmptyFile) {
  // Installed before the log is built, since recovery messages are issued during construction. An
  // empty capture afterwards shows that a new file is not reported as a recovery.
  common::LogCapture capture;
  AuditLog audit("default", options());
  EXPECT_EQ(audit.log_path(), audit_path());
  ASSERT_TRUE(fs::is_regular_file(audit_path()));
  EXPECT_EQ(fs::file_size(audit_path()), 0u);
  EXPECT_EQ(audit.entry_count(), 0);
  EXPECT_EQ(audit.latest_hash(), GENESIS);
  EXPECT_FALSE(audit.chain_reset());
  EXPECT_TRUE(capture.messages("tunnel_client").empty());

  audit.log("tools/list", std::nullopt, Json::object(), true, 3);
  EXPECT_EQ(audit.entry_count(), 1);
  auto summary = check_chain("genesis", {audit_path()});
  EXPECT_EQ(summary.count, 1);
  EXPECT_EQ(summary.first, 1);
  EXPECT_EQ(audit.latest_hash(), summary.hash);
}

TEST_F(AuditLogTest, InstanceIdNamesTheDirectoryUnchanged) {
  const std::string id = "my inst.1";
  AuditLog audit(id, options());
  EXPECT_EQ(audit.log_path(), config_.path() / id / "audit.log");
  EXPECT_TRUE(fs::is_regular_file(config_.path() / id / "audit.log"));
}

TEST_F(AuditLogTest, ConfigDirIsReadFromTheEnvironmentAtConstruction) {
  (void)common::config_dir();  // the process fixes its directory...
  test::TempDir other;
  test::ScopedEnv env("TAVIX_CONFIG_DIR", other.path().string());  // ...and the variable changes afterwards
  // config_dir() was already called with the earlier value, so this passes only if the log looks
  // at the variable itself each time it is constructed.
  AuditLog audit("default", options());
  EXPECT_EQ(audit.log_path(), other.path() / "default" / "audit.log");
  EXPECT_TRUE(fs::exists(other.path() / "default" / "audit.log"));
}

TEST_F(AuditLogTest, WithoutConfigDirVariableUsesHome) {
  test::TempDir home;
  test::ScopedEnv unset("TAVIX_CONFIG_DIR", std::nullopt);
  test::ScopedEnv home_env("HOME", home.path().string());
  AuditLog audit("inst", options());
  EXPECT_EQ(audit.log_path(), home.path() / ".mcp-client" / "inst" / "audit.log");
  EXPECT_TRUE(fs::exists(audit.log_path()));
}

TEST_F(AuditLogTest, ConstructionFailsWhenTheFileCannotBeMade) {
  {
    // A regular file takes the place of the config directory, so no instance directory can be made
    // below it. The constructor must throw instead of returning a log that has no file.
    test::write_text(config_.path() / "plainfile", "x");
    test::ScopedEnv env("TAVIX_CONFIG_DIR", (config_.path() / "plainfile").string());
    EXPECT_ANY_THROW(AuditLog("default", options()));
  }
  fs::create_directories(audit_path("dir") / "inside");  // audit.log is a directory
  EXPECT_ANY_THROW(AuditLog("dir", options()));
}

TEST_F(AuditLogTest, ExistingFileIsAppendedTo) {
  {
    AuditLog first("default", options());
    log_fixed(first);
    log_fixed(first);
  }
  std::string before = test::read_text(audit_path());
  AuditLog second("default", options());
  // Recovery only reads: opening an intact log must not change a byte, not even add a line end.
  EXPECT_EQ(test::read_text(audit_path()), before);
  log_fixed(second);
  std::string after = test::read_text(audit_path());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(check_chain("genesis", {audit_path()}).count, 3);
}

// ----------------------------------------------------------------- records and hashes

// Python builds the expected file from the same inputs: ts from the epoch seconds, args
// hashed over its canonical JSON, chain from 64 zeros, line in record order.
TEST_F(AuditLogTest, RecordsMatchAnIndependentComputation) {
  // Takes the inputs as a JSON array on stdin and prints the whole expected file. It numbers
  // records from 1 and feeds each hash into the next, so one wrong byte in a record also changes
  // the hashes of those after it.
  const char* expect_script = R"PY(
import sys, json, hashlib, datetime
prev = "0" * 64
out = []
for seq, r in enumerate(json.loads(sys.stdin.read()), 1):
    ts = datetime.datetime.fromtimestamp(r["at"], datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    args = json.dumps(r["args"], sort_keys=True, ensure_ascii=False)
    rec = {"ts": ts, "seq": seq, "tool": r["tool"], "user_id": r["user_id"],
           "args_hash": hashlib.sha256(args.encode("utf-8")).hexdigest(),
           "success": r["success"], "latency_ms": r["latency_ms"], "error": r["error"]}
    text = prev + json.dumps(rec, sort_keys=True, ensure_ascii=False)
    rec["chain_hash"] = prev = hashlib.sha256(text.encode("utf-8")).hexdigest()
    out.append(json.dumps(rec, ensure_ascii=False) + "\n")
sys.stdout.write("".join(out))
)PY";
  struct Input {
    double at;
    // Json rather than text, because the log accepts null and even an object here and must write
    // them as they are.
    Json tool;
    std::optional<std::string> user_id;
    std::string args_text;  // parsed by both sides from the same text
    bool success;
    std::int64_t latency_ms;
    std::optional<std::string> error;
  };
  // Values where JSON writers tend to differ. Keys must sort by code point: "ﬀ" (U+FB00) comes
  // before "😀" (U+1F600), while UTF-16 order would put the emoji's surrogate D83D first.
  // 12345678901234567890 exceeds a signed 64-bit integer but fits an unsigned one. 1e-05, 1e+16
  // and -0.0 must keep Python's spelling. An empty user_id or error must stay distinct from null.
  const std::vector<Input> inputs = {
      {T0, "tools/call", std::string("0123456789abcdef0123456789abcdef"),
       R"({"name": "Контрагенты", "arguments": {"я": 1, "Z": 2, "a": 3, "а": 4, "ё": [2.0, 1e-05, 1e+16, 0.1, -0.0],)"
       R"( "😀": {"b": null, "a": true}, "ﬀ": 12345678901234567890, "big": 1.5e300, "small": 0.0001},)"
       R"( "text": "tab\t nl\n ctl\u0001 del\u007f quote\" backslash\\ nbsp\u00a0"})",
       false, 1234, std::string("Ошибка теста — сбой «1С»")},
      {T0 + 61.5, "resources/read", std::nullopt, "{}", true, 0, std::nullopt},
      {T0 + 3600, Json(nullptr), std::string(""), "[1, \"два\", {\"x\": []}]", true, 7, std::nullopt},
      {T0 + 86400 * 400, "", std::string("u"), "null", false, -1, std::string("")},
      // A method that is no text: its members keep their order in the line, sorted in the chain input.
      {T0 + 7, common::parse_json(R"({"z": 1, "a": {"y": [2, "ё"], "b": null}})"), std::nullopt, "{}", true, 3,
       std::nullopt},
  };
  AuditLog audit("default", options());
  std::string stdin_text = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    // Moved before each call, so every record must read the clock anew instead of keeping the time
    // of construction.
    clock_.now = in.at;
    audit.log(in.tool, in.user_id, common::parse_json(in.args_text), in.success, in.latency_ms, in.error);
    Json meta = {{"at", in.at},
                 {"tool", in.tool},
                 {"user_id", in.user_id ? Json(*in.user_id) : Json(nullptr)},
                 {"success", in.success},
                 {"latency_ms", in.latency_ms},
                 {"error", in.error ? Json(*in.error) : Json(nullptr)}};
    std::string m = common::json_one_line(meta);
    // Removes the closing brace so that the arguments can be appended as text: {"at": 1} becomes
    // {"at": 1, "args": {}}. Printing them through the C++ writer would let its own number format
    // leak into the expected result.
    m.pop_back();  // append the raw args text as the last member
    stdin_text += (i ? ", " : "") + m + ", \"args\": " + in.args_text + "}";
  }
  stdin_text += "]";
  auto r = test::run_python(expect_script, {}, stdin_text);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compares the whole file byte for byte, so spacing, member order, escapes and line ends all
  // count.
  EXPECT_EQ(test::read_text(audit_path()), r.out);
  EXPECT_EQ(audit.entry_count(), static_cast<std::int64_t>(inputs.size()));
  EXPECT_EQ(audit.latest_hash(), last_record(audit_path())["chain_hash"].get<std::string>());
  // Cyrillic text is written as itself, not escaped.
  EXPECT_NE(test::read_text(audit_path()).find("Ошибка теста — сбой «1С»"), std::string::npos);
}

TEST_F(AuditLogTest, ArgsHashIgnoresMemberOrderButNotValues) {
  AuditLog audit("default", options());
  const std::vector<std::string> args = {
      R"({"a": 1, "b": {"x": "П", "y": [1, {"q": 2, "p": 3}]}})",
      R"({"b": {"y": [1, {"p": 3, "q": 2}], "x": "П"}, "a": 1})",
      R"({"a": 1, "b": {"x": "П", "y": [{"q": 2, "p": 3}, 1]}})",  // array order matters
      R"({"a": 1.0, "b": {"x": "П", "y": [1, {"q": 2, "p": 3}]}})",  // 1.0 is not 1
  };
  for (const auto& a : args) audit.log("t", std::nullopt, common::parse_json(a), true, 1);
  auto lines = lines_of(audit_path());
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> hashes;
  for (const auto& l : lines) hashes.push_back(common::parse_json(l)["args_hash"].get<std::string>());
  // Entries 0 and 1 differ only in the order of object members, at both levels. The hash is taken
  // over sorted JSON, so they must agree, while a reordered array or 1.0 in place of 1 must not.
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_NE(hashes[0], hashes[2]);
  EXPECT_NE(hashes[0], hashes[3]);
  // The free function must give the same hash as the one stored in the record, so that arguments
  // can be matched to a line later.
  EXPECT_EQ(hashes[0], audit_args_hash(common::parse_json(args[1])));
  // The file's line is not sorted: "ts" first, "chain_hash" last.
  EXPECT_EQ(lines[0].rfind("{\"ts\": ", 0), 0u);
  EXPECT_NE(lines[0].find(", \"chain_hash\": \""), std::string::npos);
}

TEST_F(AuditLogTest, RecordsNeverReachOtherLogOutputs) {
  common::LogCapture capture;
  AuditLog audit("default", options());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) log_fixed(audit);
  // Writes to the log's channel by name, past AuditLog and therefore outside the chain. It must
  // land in the file and nowhere else, which shows that the channel passes nothing on to other
  // handlers.
  common::get_logger("audit.default").info("probe through the audit channel");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  for (const auto& rec : capture.handler().records()) {
    EXPECT_NE(rec.logger, "audit.default");
    EXPECT_EQ(rec.message.find("args_hash"), std::string::npos);
  }
  EXPECT_FALSE(capture.contains("probe through the audit channel"));
  // The channel writes to the audit file as a bare line.
  EXPECT_EQ(lines_of(audit_path()).back(), "probe through the audit channel");
}

// ----------------------------------------------------------------- recovery

TEST_F(AuditLogTest, RestartContinuesTheChain) {
  {
    AuditLog first("default", options());
    // Without `defer` and with the default size limit, all 41 records end up in one file, and the
    // next log has to find seq 41 on its last line.
    for (int i = 0; i < 41; ++i) log_fixed(first);
  }
  Json last = last_record(audit_path());
  const std::string hash41 = last["chain_hash"].get<std::string>();

  common::LogCapture capture;
  AuditLog audit("default", options());
  EXPECT_EQ(audit.entry_count(), 41);
  EXPECT_EQ(audit.latest_hash(), hash41);
  // The message shows just the first 16 digits of the hash. Comparing the full list also rules out
  // any further message at this level or above.
  EXPECT_EQ(capture.messages("tunnel_client", common::Level::INFO),
            std::vector<std::string>{"Audit chain recovered: seq=41, hash=" + hash41.substr(0, 16) + "..."});
  // The flag is handed out once: the first call after a recovery returns true, later ones false. A
  // caller that asks twice loses it. It is also set after an intact recovery, not just after
  // damage.
  EXPECT_TRUE(audit.chain_reset());
  EXPECT_FALSE(audit.chain_reset());
  EXPECT_FALSE(audit.chain_reset());

  log_fixed(audit);
  EXPECT_EQ(audit.entry_count(), 42);
  Json rec = last_record(audit_path());
  EXPECT_EQ(rec["seq"], 42);
  auto summary = check_chain("genesis", {audit_path()});
  EXPECT_EQ(summary.count, 42);
  EXPECT_EQ(summary.hash, audit.latest_hash());
}

// Files whose last non-empty line is a usable record, whatever surrounds it.
TEST_F(AuditLogTest, RecoveryFindsTheLastNonEmptyLine) {
  const std::string h1(64, 'a'), h2(64, 'b');
  const std::string r1 = R"({"seq": 4, "chain_hash": ")" + h1 + "\"}";
  const std::string r2 = R"({"ts": "x", "seq": 5, "chain_hash": ")" + h2 + "\"}";
  struct Case {
    const char* name;
    std::string content;
    std::int64_t seq;
    std::string hash;
  };
  // The rules behind the cases: lines end at LF, CR or CRLF, and blanks around a line, including
  // NBSP and U+3000, are ignored. A missing seq counts as 0 and a missing chain_hash as genesis,
  // but a member that is present is taken without checking its range or length. With seq -2 the
  // next record is therefore -1.
  const std::vector<Case> cases = {
      {"LF", r1 + "\n" + r2 + "\n", 5, h2},
      {"blank lines and CRLF after the record", r1 + "\r\n" + r2 + "\r\n\r\n   \r\n\t\n", 5, h2},
      {"CR line ends", r1 + "\r" + r2 + "\r", 5, h2},
      {"no line end after the last record", r1 + "\n" + r2, 5, h2},
      {"surrounding blanks, NBSP and ideographic space", r1 + "\n \t" + r2 + "\u00a0\u3000\n\n", 5, h2},
      {"a blank line with only NBSP after the record", r1 + "\n\u00a0\n", 4, h1},
      {"no seq: numbering restarts, chain continues", R"({"chain_hash": ")" + h2 + "\"}\n", 0, h2},
      {"no chain_hash: numbering continues, chain from genesis", "{\"seq\": 7}\n", 7, GENESIS},
      {"short chain_hash taken as it is", "{\"seq\": 3, \"chain_hash\": \"abc\"}\n", 3, "abc"},
      {"negative seq", "{\"seq\": -2}\n", -2, GENESIS},
      {"other members of any type", "{\"seq\": 9, \"x\": [1, {}], \"ts\": 5}\n", 9, GENESIS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedConfigDir cfg;
    test::write_text(cfg.path() / "default" / "audit.log", c.content);
    common::LogCapture capture;
    AuditLog audit("default", options());
    EXPECT_EQ(audit.entry_count(), c.seq);
    EXPECT_EQ(audit.latest_hash(), c.hash);
    EXPECT_TRUE(audit.chain_reset());
    // substr() stops at the end of the text, so the three-character hash "abc" is expected whole,
    // as "hash=abc...".
    std::string short_hash = c.hash.substr(0, 16);
    EXPECT_EQ(capture.messages("tunnel_client"),
              std::vector<std::string>{"Audit chain recovered: seq=" + std::to_string(c.seq) + ", hash=" + short_hash +
                                       "..."});

    // The next record continues from the recovered state, on a line of its own.
    audit.log("t", std::nullopt, Json::object(), true, 1);
    auto lines = lines_of(audit.log_path());
    // The new line is checked alone, since the prepared records lack members the verifier insists
    // on. Where the content ended without LF, as in "CR line ends", the log must first add one;
    // otherwise this last line would begin with the old record and fail.
    test::write_text(cfg.path() / "new.log", lines.back() + "\n");
    auto summary = check_chain("prev=" + c.hash, {cfg.path() / "new.log"});
    EXPECT_EQ(summary.count, 1);
    EXPECT_EQ(summary.first, c.seq + 1);
    EXPECT_EQ(audit.latest_hash(), summary.hash);
  }
}

TEST_F(AuditLogTest, EmptyOrBlankFileIsAFreshChain) {
  // Blank content counts as no record at all, so it is neither a recovery nor damage: no message,
  // no flag, and the chain starts from genesis.
  for (const std::string content : {"", "\n\n", "  \r\n\t\r \n"}) {
    test::ScopedConfigDir cfg;
    test::write_text(cfg.path() / "default" / "audit.log", content);
    common::LogCapture capture;
    AuditLog audit("default", options());
    EXPECT_EQ(audit.entry_count(), 0);
    EXPECT_EQ(audit.latest_hash(), GENESIS);
    EXPECT_FALSE(audit.chain_reset());
    EXPECT_TRUE(capture.messages("tunnel_client").empty());
  }
}

// Files whose last record cannot be taken over: a warning, and a reset chain from genesis.
TEST_F(AuditLogTest, DamagedLastRecordResetsTheChain) {
  // A usable record that stands before the damage in several cases. Recovery must not fall back to
  // its seq 12, as that would hide that later records were lost; the expected count is 0.
  const std::string good = R"({"seq": 12, "chain_hash": ")" + std::string(64, 'c') + "\"}";
  struct Case {
    const char* name;
    std::string content;
    std::string error_part;  // expected inside the warning ("" = any text)
  };
  // Stricter than a missing member: without seq the numbering restarts quietly, but "seq": null or
  // 12.0 is damage. Invalid UTF-8 anywhere in the file counts, even in a line before a good
  // record. ED A0 80 encodes the surrogate U+D800, which UTF-8 forbids. A byte-order mark is valid
  // UTF-8 but is not skipped, so its line cannot be read as a record.
  const std::vector<Case> cases = {
      {"torn last line", good + "\n" + good.substr(0, 20), ""},
      {"garbage last line", good + "\ngarbage here\n", ""},
      {"last line a JSON array", good + "\n[1, 2]\n", ""},
      {"last line a JSON string", good + "\n\"text\"\n", ""},
      {"seq as a string", "{\"seq\": \"12\", \"chain_hash\": \"ab\"}\n", "seq"},
      {"seq as a fraction", "{\"seq\": 12.0}\n", "seq"},
      {"seq null", "{\"seq\": null}\n", "seq"},
      {"chain_hash as a number", "{\"seq\": 12, \"chain_hash\": 12}\n", "chain_hash"},
      {"chain_hash null", "{\"seq\": 12, \"chain_hash\": null}\n", "chain_hash"},
      {"invalid UTF-8 in an earlier line", "x\xff\xfe\n" + good + "\n", "utf-8"},
      {"invalid UTF-8 after the last record", good + "\n\xc3\n", "utf-8"},
      {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\"\n" + good + "\n", "utf-8"},
      {"byte-order mark before the only record", "\xEF\xBB\xBF" + good + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedConfigDir cfg;
    const fs::path path = cfg.path() / "default" / "audit.log";
    test::write_text(path, c.content);
    common::LogCapture capture;
    AuditLog audit("default", options());
    EXPECT_EQ(audit.entry_count(), 0);
    EXPECT_EQ(audit.latest_hash(), GENESIS);
    auto warnings = capture.messages("tunnel_client", common::Level::WARNING);
    // ASSERT, because warnings[0] is read next and would not exist if the list were empty.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Audit chain recovery failed: ", 0), 0u) << warnings[0];
    EXPECT_GT(warnings[0].size(), std::string("Audit chain recovery failed: ").size());
    if (!c.error_part.empty()) {
      EXPECT_NE(warnings[0].find(c.error_part), std::string::npos) << warnings[0];
    }
    // The level given to messages() is a lower bound, so the warning itself is counted here. A
    // size of 1 means that no "recovered" message was issued beside it.
    EXPECT_EQ(capture.messages("tunnel_client", common::Level::INFO).size(), 1u);  // the warning only

    // Writing goes on: seq 1 from genesis, on a line of its own after the damaged content.
    audit.log("t", std::string("u"), Json{{"k", "v"}}, true, 2);
    EXPECT_EQ(audit.entry_count(), 1);
    std::string text = test::read_text(path);
    // The damaged content must stay in place byte for byte; the log only appends after it.
    ASSERT_EQ(text.substr(0, c.content.size()), c.content);
    std::string added = text.substr(c.content.size());
    // A torn last line has no LF, so the log has to write one before its record. The added text is
    // then "\n{...}\n", and the first byte is removed because the verifier expects a record on
    // each line. Content that already ends in LF must get no extra one.
    if (!c.content.empty() && c.content.back() != '\n') {
      ASSERT_EQ(added.front(), '\n');
      added.erase(0, 1);
    }
    test::write_text(cfg.path() / "new.log", added);
    auto summary = check_chain("genesis", {cfg.path() / "new.log"});
    EXPECT_EQ(summary.count, 1);
    EXPECT_EQ(summary.first, 1);
    // Still set although a record was written in between: logging does not use up the flag.
    EXPECT_TRUE(audit.chain_reset());
    EXPECT_FALSE(audit.chain_reset());
  }
}

// ----------------------------------------------------------------- rotation

TEST_F(AuditLogTest, RotationThresholdCountsTheNextLine) {
  // Measured before the nested directories of the loop exist, as fixed_line_length() requires.
  const std::uint64_t line_len = fixed_line_length();
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    int records;
    std::vector<int> lines_per_file;  // audit.log, audit.log.1, audit.log.2 ...
  };
  // A file is rotated before a write if its size plus the next line reaches max_bytes, unless it
  // is empty. If a line had 300 bytes, a limit of 600 would rotate at the second one (300 + 300 =
  // 600), while 601 would keep both. With 150 every line is over the limit, yet the first still
  // goes into the empty file, so three records give three files.
  const std::vector<Case> cases = {
      {"two lines reach the size exactly: rotate", 2 * line_len, 2, {1, 1}},
      {"two lines stay one byte below: no rotation", 2 * line_len + 1, 2, {2}},
      {"a line longer than the size: one line per file, empty file never rotated", line_len / 2, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedConfigDir cfg;
    AuditLog audit("default", options(c.max_bytes));
    for (int i = 0; i < c.records; ++i) log_fixed(audit);
    const auto oldest_first = rotated_files(cfg.path(), c.lines_per_file);
    EXPECT_EQ(check_chain("genesis", oldest_first).count, c.records);
  }
}

TEST_F(AuditLogTest, ChainRunsOnAcrossRotatedFilesAndRestarts) {
  const std::uint64_t line_len = fixed_line_length();
  // Room for two lines of up to line_len + 2 bytes, never three.
  const std::uint64_t max_bytes = 2 * line_len + 50;
  {
    AuditLog audit("default", options(max_bytes));
    for (int i = 0; i < 8; ++i) log_fixed(audit);  // files: .3 .2 .1 hold 2 each, audit.log 2
  }
  std::vector<fs::path> files{backup(3), backup(2), backup(1), audit_path()};
  auto summary = check_chain("genesis", files);
  EXPECT_EQ(summary.count, 8);
  EXPECT_EQ(lines_of(audit_path()).size(), 2u);
  for (const auto& f : files) EXPECT_LT(fs::file_size(f), max_bytes);

  // A restart right after a rotation: audit.log holds one record, the count is the chain's.
  {
    // Despite the comment above, the file still holds records 7 and 8 at this point; record 9 is
    // the one that no longer fits and starts a new file.
    AuditLog audit("default", options(max_bytes));
    EXPECT_EQ(audit.entry_count(), 8);
    log_fixed(audit);
  }
  EXPECT_EQ(lines_of(audit_path()).size(), 1u);
  {
    AuditLog audit("default", options(max_bytes));
    // The file holds a single line, so a count of 9 can only come from that record's seq, not from
    // counting lines.
    EXPECT_EQ(audit.entry_count(), 9);
    EXPECT_TRUE(audit.chain_reset());
    // Record 10 joins 9, then 11 and 12, 13 and 14, and 15 alone fill new files. That makes eight
    // files for 15 records, of which audit.log and five backups are kept, so the files with 1, 2
    // and with 3, 4 are gone.
    for (int i = 0; i < 6; ++i) log_fixed(audit);  // 15 records: the oldest file is dropped
    EXPECT_EQ(audit.entry_count(), 15);
  }
  EXPECT_FALSE(fs::exists(backup(6)));
  std::vector<fs::path> kept{backup(5), backup(4), backup(3), backup(2), backup(1), audit_path()};
  // Record 5 chains from the hash of record 4, which no longer exists on disk. "open" therefore
  // accepts the first record's hash unchecked and verifies the links from record 6 on.
  summary = check_chain("open", kept);
  EXPECT_EQ(summary.count, 11);  // records 5..15; records 1..4 went with the dropped files
  EXPECT_EQ(summary.first, 5);
  EXPECT_EQ(summary.last, 15);
}

// ----------------------------------------------------------------- records of one turn

// Stands in for the event loop: functions deferred to the end of the turn wait here.
struct ManualTurn {
  std::vector<std::function<void()>> waiting;
  std::function<void(std::function<void()>)> defer() {
    // Captures `this`, so a ManualTurn must outlive the logs that use it. The tests declare it
    // before the log for that reason.
    return [this](std::function<void()> f) { waiting.push_back(std::move(f)); };
  }
  void end() {
    // Empties the list before running anything: a function deferred by one of these calls waits
    // for the next turn, and the loop never walks a vector that is growing.
    auto now = std::exchange(waiting, {});
    for (auto& f : now) f();
  }
};

TEST_F(AuditLogTest, RecordsOfOneTurnAreWrittenTogetherAndChain) {
  ManualTurn turn;
  AuditLogOptions o = options();
  o.defer = turn.defer();
  AuditLog audit("default", o);
  audit.log("tools/list", std::nullopt, Json::object(), true, 1);
  turn.end();
  ASSERT_EQ(lines_of(audit_path()).size(), 1u);

  // Mixes users, arguments, failures and Cyrillic error texts, so the lines differ in length and
  // content and a record written out of order or with another's data breaks the chain.
  for (int i = 0; i < 200; ++i) {
    audit.log("tools/call", std::string("u") + std::to_string(i % 3), Json{{"n", i}}, i % 7 != 0, i,
              i % 7 != 0 ? std::nullopt : std::optional<std::string>("Нет подключения к 1С"));
  }
  // Nothing of this turn is in the file yet, and one flush is waiting for its end.
  EXPECT_EQ(lines_of(audit_path()).size(), 1u);
  // 200 records share one deferred function: the first one registers it and the others find it
  // pending.
  ASSERT_EQ(turn.waiting.size(), 1u);
  turn.end();
  auto summary = check_chain("genesis", {audit_path()});
  EXPECT_EQ(summary.count, 201);
  EXPECT_EQ(summary.last, 201);
  EXPECT_EQ(audit.entry_count(), 201);
  EXPECT_EQ(audit.latest_hash(), summary.hash);

  // The chain's state as reported writes what waits first.
  audit.log("tools/call", std::nullopt, Json::object(), true, 1);
  // Asking for the count writes the waiting record first, so the numbers reported always describe
  // what is in the file. The function deferred for record 202 stays registered, and when it runs
  // below it must not write that record again.
  EXPECT_EQ(audit.entry_count(), 202);
  EXPECT_EQ(check_chain("genesis", {audit_path()}).hash, audit.latest_hash());
  turn.end();
  EXPECT_EQ(check_chain("genesis", {audit_path()}).count, 202);
}

TEST_F(AuditLogTest, AFlushBeforeTheDeferredOneLeavesOnlyThatOneWaiting) {
  ManualTurn turn;
  AuditLogOptions o = options();
  o.defer = turn.defer();
  AuditLog audit("default", o);
  log_fixed(audit);
  ASSERT_EQ(turn.waiting.size(), 1u);
  // Writes at once but cannot withdraw the function already handed to the turn, which is why one
  // is still waiting afterwards.
  audit.flush();  // as when answers leave for the relay
  EXPECT_EQ(lines_of(audit_path()).size(), 1u);
  log_fixed(audit);
  log_fixed(audit);
  // The records made since wait for the deferred write already on its way, not a second one.
  EXPECT_EQ(turn.waiting.size(), 1u);
  EXPECT_EQ(lines_of(audit_path()).size(), 1u);
  turn.end();
  EXPECT_EQ(check_chain("genesis", {audit_path()}).count, 3);
  log_fixed(audit);
  // The previous function has run, so this record must register a new one. If the log still
  // believed one was pending, the record would stay unwritten.
  EXPECT_EQ(turn.waiting.size(), 1u);
  turn.end();
  EXPECT_EQ(check_chain("genesis", {audit_path()}).count, 4);
  EXPECT_EQ(audit.entry_count(), 4);
}

TEST_F(AuditLogTest, RecordsOfOneTurnRotateWhereSingleRecordsWould) {
  const std::uint64_t line_len = fixed_line_length();
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::vector<int> per_turn;        // records made in each turn
    std::vector<int> lines_per_file;  // audit.log, audit.log.1, ...
  };
  // The limit has to be tested for each line, not once for the whole batch. In the third case
  // record 1 is already in the file, 2 and 3 fill it to three lines, and 4 and 5 go into a new
  // one, giving {2, 3}. No case goes beyond six records, so all lines have the measured length.
  const std::vector<Case> cases = {
      {"five in one turn, two per file", 2 * line_len + 1, {5}, {1, 2, 2}},
      {"two lines reach the size exactly", 2 * line_len, {3}, {1, 1, 1}},
      {"a turn continues a half-full file", 3 * line_len + 1, {1, 4}, {2, 3}},
      {"no rotation due", 100 * line_len, {3, 3}, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedConfigDir cfg;
    ManualTurn turn;
    AuditLogOptions o = options(c.max_bytes);
    o.defer = turn.defer();
    AuditLog audit("default", o);
    int total = 0;
    for (int n : c.per_turn) {
      for (int i = 0; i < n; ++i) log_fixed(audit);
      turn.end();
      total += n;
    }
    const auto oldest_first = rotated_files(cfg.path(), c.lines_per_file);
    auto summary = check_chain("genesis", oldest_first);
    EXPECT_EQ(summary.count, total);
    EXPECT_EQ(audit.entry_count(), total);
    EXPECT_EQ(audit.latest_hash(), summary.hash);
  }
}

TEST_F(AuditLogTest, FailedRotationInsideATurnKeepsTheRecordsBeforeIt) {
  const std::uint64_t line_len = fixed_line_length();
  ManualTurn turn;
  AuditLogOptions o = options(2 * line_len + 1);
  o.defer = turn.defer();
  AuditLog audit("default", o);
  log_fixed(audit);
  turn.end();
  // The third record is due to start a new file, which cannot be done: record 2 is kept,
  // 3 and 4 are dropped and the chain stops at 2.
  test::write_text(backup(4), "");
  // Rotation starts with the highest number, and a non-empty directory cannot be replaced by a
  // file. The move from .4 to .5 fails before audit.log is touched.
  fs::create_directories(backup(5) / "blocker");
  for (int i = 0; i < 3; ++i) log_fixed(audit);
  // Started just before the turn ends, because the write and its error happen there and not in
  // log().
  testing::internal::CaptureStderr();
  turn.end();
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  EXPECT_EQ(lines_of(audit_path()).size(), 2u);
  auto summary = check_chain("genesis", {audit_path()});
  EXPECT_EQ(summary.count, 2);
  // Records 3 and 4 were accepted by log() but never written, so the count and hash must return to
  // record 2. If they stayed ahead, the next line would chain from a hash that is not in any file.
  EXPECT_EQ(audit.entry_count(), 2);
  EXPECT_EQ(audit.latest_hash(), summary.hash);

  // The next turn chains on record 2.
  fs::remove_all(backup(5));
  // Reuses seq 3, since the lost records leave no gap. With the directory gone the rotation
  // succeeds, so records 1 and 2 move to audit.log.1 and this one starts the new file.
  log_fixed(audit);
  turn.end();
  EXPECT_EQ(audit.entry_count(), 3);
  summary = check_chain("genesis", {backup(1), audit_path()});
  EXPECT_EQ(summary.count, 3);
  EXPECT_EQ(summary.hash, audit.latest_hash());
}

TEST_F(AuditLogTest, RecordsWaitingAtTheEndAreWrittenAndALateFlushDoesNothing) {
  ManualTurn turn;
  {
    AuditLogOptions o = options();
    o.defer = turn.defer();
    AuditLog audit("default", o);
    for (int i = 0; i < 3; ++i) log_fixed(audit);
    // Nothing is written yet, so the three records found below can only have been written by the
    // destructor.
    EXPECT_EQ(fs::file_size(audit_path()), 0u);
  }
  EXPECT_EQ(check_chain("genesis", {audit_path()}).count, 3);
  // The function outlives the log it came from, so it has to notice that and return without
  // touching the destroyed object or writing the records a second time.
  turn.end();  // the flush deferred by the destroyed log
  EXPECT_EQ(check_chain("genesis", {audit_path()}).count, 3);
}

// ----------------------------------------------------------------- failed writes

TEST_F(AuditLogTest, FailedWriteLeavesTheChainUnchanged) {
  AuditLogOptions o = options();
  o.log_path = "/dev/full";  // every write fails with ENOSPC
  // Opening the device works, so construction succeeds and the failure first shows in log(), which
  // reports it on stderr, naming the path, and does not throw.
  AuditLog audit("default", o);
  EXPECT_FALSE(audit.chain_reset());
  testing::internal::CaptureStderr();
  audit.log("t", std::nullopt, Json::object(), true, 1);
  audit.log("t", std::nullopt, Json::object(), true, 1);
  std::string err = testing::internal::GetCapturedStderr();
  // Neither failed record uses up a sequence number or moves the hash, so a later successful write
  // would still be seq 1 from genesis.
  EXPECT_EQ(audit.entry_count(), 0);
  EXPECT_EQ(audit.latest_hash(), GENESIS);
  EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
}

TEST_F(AuditLogTest, FailedRotationDropsTheLineAndIsRetried) {
  const std::uint64_t line_len = fixed_line_length();
  // Two fixed lines fit and the third would pass the limit, so the third record below is the one
  // that triggers the rotation.
  AuditLog audit("default", options(2 * line_len + 50));
  log_fixed(audit);
  log_fixed(audit);
  const std::string hash2 = audit.latest_hash();
  const std::string before = test::read_text(audit_path());

  // The oldest backup's place is taken by a directory with content: the rotation cannot
  // move audit.log.4 onto it and gives up before touching audit.log.
  test::write_text(backup(4), "");
  fs::create_directories(backup(5) / "blocker");
  testing::internal::CaptureStderr();
  log_fixed(audit);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(audit.entry_count(), 2);
  EXPECT_EQ(audit.latest_hash(), hash2);
  // The record is dropped rather than appended past the limit, and the existing file stays exactly
  // as it was.
  EXPECT_EQ(test::read_text(audit_path()), before);

  fs::remove_all(backup(5));
  // Each write that is over the limit tries the rotation again, so removing the obstacle is
  // enough. The dropped record is not replayed: this new one takes seq 3 and chains from hash2.
  log_fixed(audit);
  EXPECT_EQ(audit.entry_count(), 3);
  auto summary = check_chain("genesis", {backup(1), audit_path()});
  EXPECT_EQ(summary.count, 3);
  EXPECT_EQ(summary.last, 3);
  EXPECT_EQ(summary.hash, audit.latest_hash());
  // Rotation moves the old file unchanged; the backup must equal the former audit.log to the byte.
  EXPECT_EQ(test::read_text(backup(1)), before);
}

}  // namespace
}  // namespace tavix::tunnel
