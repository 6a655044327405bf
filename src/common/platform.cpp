/*
 * Gives the platform object its default answers, moves file locks between owners, and converts
 * Windows command lines and tool output. A process listing runs a tool through Platform::run,
 * decodes the captured bytes to UTF-8, gathers key and value lines into records and splits each
 * command line into arguments. The text helpers keep no state and work on every system; decoding
 * needs the platform only for its fallback code page. A time-out makes the two process queries
 * throw, while the kill reports false.
 */
#include "common/platform.hpp"

#include <algorithm>
#include <iterator>

#include "common/utf8.hpp"

namespace tavix::common {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Platform defaults

fs::path Platform::default_install_dir() const {
  if (is_windows()) return fs::path("C:\\Tavix\\MCP");
  return executable_path().parent_path();
}

char Platform::path_separator() const { return is_windows() ? '\\' : '/'; }

std::string Platform::executable_name(std::string_view stem) const {
  std::string name(stem);
  if (is_windows()) name += ".exe";
  return name;
}

std::string Platform::join(std::string_view base, std::string_view name) const {
  std::string out(base);
  const char sep = path_separator();
  // An empty base gets no separator, so the name stays relative. On Windows a base ending in "/"
  // already counts as separated.
  if (!out.empty() && out.back() != sep && !(is_windows() && out.back() == '/')) out += sep;
  out += name;
  return out;
}

std::string Platform::system_tool(std::string_view relative) const { return path_base_name(relative); }

std::string Platform::decode_ansi(std::string_view bytes) const { return decode_cp1251(bytes); }

// ---------------------------------------------------------------- FileLock

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_), writable_(other.writable_) {
  // -1 marks an object without a lock; were the handle left here, both destructors would release
  // the same one.
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is let go before its handle is overwritten. The self-check above
    // matters here, as a self-move would release the very lock it is meant to keep.
    release();
    handle_ = other.handle_;
    writable_ = other.writable_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// ---------------------------------------------------------------- pure helpers

std::string quote_windows_arg(std::string_view arg) {
  // The empty argument has to be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Length of the current run of back-slashes, held back because its spelling depends on what
  // follows: doubled before a quote, unchanged before anything else. With one back-slash before a
  // quote, 1 * 2 + 1 = 3 are written and then the quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');  // escape the run and the quote itself
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Otherwise the last back-slash of an argument such as "C:\My Dir\" would escape the closing
  // quote.
  out.append(backslashes * 2, '\\');  // a run before the closing quote is doubled
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += quote_windows_arg(argv[i]);
  }
  return out;
}

// Undoes windows_command_line for the arguments after the program name. Empty or blank input gives
// an empty list; an unclosed quote runs to the end of the text.
std::vector<std::string> split_windows_command_line(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: up to a blank, or between quotes, back-slashes taken literally.
  while (i < n && blank(s[i])) ++i;
  if (i >= n) return args;
  std::string program;
  bool quoted = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && blank(c)) break;
    program += c;
  }
  args.push_back(std::move(program));
  // The other arguments by the C runtime's rules.
  for (;;) {
    while (i < n && blank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool in_quotes = false;
    while (i < n) {
      char c = s[i];
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && s[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && s[i] == '"') {
          // Each pair before a quote stands for one back-slash, and an odd one left over makes the
          // quote literal. Three back-slashes and a quote give one back-slash and a quote; after
          // an even count the quote is left for the next round, where it opens or closes quoting.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (in_quotes && i + 1 < n && s[i + 1] == '"') {  // "" inside quotes: a literal quote
          arg += '"';
          i += 2;
          continue;
        }
        // Quotes may open and close in the middle of an argument: a" b"c is the single argument "a
        // bc".
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      if (!in_quotes && blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

// Code page 1251, bytes 0x80..0xBF (0xC0..0xFF are А..я in order).
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::int64_t> parse_pid(std::string_view text) {
  std::string t = trim(text);
  // Eighteen digits always fit in 64 bits, so the sum below cannot overflow. Signs and other
  // non-digits are refused.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string decode_cp1251(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (b < 0xC0) {
      append_utf8(out, kCp1251High[b - 0x80]);
    } else {
      // The Cyrillic letters are contiguous in both sets: 0xC0 gives U+0410 and 0xFF gives 0x0410
      // + 0x3F = U+044F.
      append_utf8(out, static_cast<char32_t>(0x0410 + (b - 0xC0)));
    }
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        char16_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Joins a surrogate pair, ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 +
          // 0x200 = U+1F600.
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // Only the lone high half is replaced; the unit after it is decoded on its own in the next
      // round.
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2) append_utf8(out, 0xFFFD);
  return out;
}

std::string decode_tool_output(const Platform& platform, std::string_view bytes) {
  if (bytes.empty()) return "";
  auto b0 = static_cast<unsigned char>(bytes[0]);
  // 0x100 is outside the byte range, so a single-byte output can match neither mark.
  auto b1 = bytes.size() > 1 ? static_cast<unsigned char>(bytes[1]) : 0x100;
  if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes.substr(2), false);
  if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes.substr(2), true);
  // UTF-16 without a mark, recognised by the zero high bytes of its first two characters: 4E 00 6F
  // 00 is "No". This has to precede the UTF-8 test, which such bytes would pass because NUL is
  // valid UTF-8.
  if (bytes.size() >= 4 && bytes[1] == '\0' && bytes[3] == '\0') return decode_utf16(bytes, false);
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return platform.decode_ansi(bytes);
}

std::string path_base_name(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::vector<ProcessInfo> parse_wmic_process_list(std::string_view text) {
  std::vector<ProcessInfo> out;
  std::optional<std::string> command_line, name, pid_text;
  // Ends the current block. The fields are cleared even when the block is dropped for want of a
  // usable id, so nothing leaks into the next process.
  auto flush = [&] {
    if (pid_text) {
      if (auto pid = parse_pid(*pid_text)) {
        ProcessInfo info;
        info.pid = *pid;
        info.name = name ? trim(*name) : std::string();
        if (command_line) info.args = split_windows_command_line(trim(*command_line));
        out.push_back(std::move(info));
      }
    }
    command_line.reset();
    name.reset();
    pid_text.reset();
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.back() == '\r')) line.remove_suffix(1);
    // Splits at the first "=" only, so "CommandLine=app.exe --port=1" keeps "app.exe --port=1" as
    // its value.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string key = trim(line.substr(0, eq));
      std::string value(line.substr(eq + 1));
      // A key seen again starts the next process (blank separators are not relied on).
      if ((key == "CommandLine" && command_line) || (key == "Name" && name) || (key == "ProcessId" && pid_text))
        flush();
      if (key == "CommandLine") command_line = value;
      else if (key == "Name") name = value;
      else if (key == "ProcessId") pid_text = value;
    } else if (trim(line).empty() && (command_line || name || pid_text)) {
      flush();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The last block may end with the text, without a blank line to close it.
  flush();
  return out;
}

bool tasklist_shows_process(int exit_code, std::string_view out) {
  // The exit code alone is not enough: the answer that nothing matched is also looked for in the
  // text.
  return exit_code == 0 && lower_ascii(out).find("no tasks") == std::string::npos;
}

// The output is decoded before parsing, since the parser looks for single-byte "=" and line ends.
// The exit code is not consulted; only a time-out or a failed start throws.
std::vector<ProcessInfo> windows_tool_processes(Platform& platform) {
  RunResult r = platform.run({platform.system_tool("wbem\\WMIC.exe"), "process", "get", "CommandLine,Name,ProcessId", "/format:list"});
  if (r.timed_out) throw PlatformError("wmic: no answer in time");
  return parse_wmic_process_list(decode_tool_output(platform, r.out));
}

bool windows_tool_process_running(Platform& platform, std::int64_t pid) {
  RunResult r = platform.run({platform.system_tool("tasklist.exe"), "/FI", "PID eq " + std::to_string(pid), "/NH"});
  if (r.timed_out) throw PlatformError("tasklist: no answer in time");
  return tasklist_shows_process(r.exit_code, decode_tool_output(platform, r.out));
}

bool windows_tool_kill_process(Platform& platform, std::int64_t pid) {
  RunOptions options;
  options.capture = false;  // the tool's own messages go to the console
  RunResult r = platform.run({platform.system_tool("taskkill.exe"), "/PID", std::to_string(pid), "/F"}, options);
  // A time-out counts as a refusal here, but a tool that cannot be started still throws out of
  // run.
  return !r.timed_out && r.exit_code == 0;
}

}  // namespace tavix::common
