#include "common/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

#include "common/paths.hpp"
#include "common/utf8.hpp"
#ifdef _WIN32
#include "common/windows_registry.hpp"
#endif

namespace tavix::common {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Platform defaults

std::optional<std::string> Platform::env(const std::string& name) const { return get_env(name.c_str()); }

fs::path Platform::home_dir() const {
  if (is_windows()) {
    if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  }
  return common::home_dir();
}

fs::path Platform::executable_path() const {
#ifdef _WIN32
  return fs::path();  // the Windows platform overrides this
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
#endif
}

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
  if (!out.empty() && out.back() != sep && !(is_windows() && out.back() == '/')) out += sep;
  out += name;
  return out;
}

std::string Platform::machine_guid() const {
#ifdef _WIN32
  return registry_machine_guid();
#else
  throw PlatformError("no registry on this system");
#endif
}

std::int64_t Platform::own_pid() const {
#ifdef _WIN32
  return 0;  // the Windows platform overrides this
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

std::string Platform::decode_ansi(std::string_view bytes) const { return decode_cp1251(bytes); }

// ---------------------------------------------------------------- pure helpers

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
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
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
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
  auto b1 = bytes.size() > 1 ? static_cast<unsigned char>(bytes[1]) : 0x100;
  if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes.substr(2), false);
  if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes.substr(2), true);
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
  flush();
  return out;
}

bool tasklist_shows_process(int exit_code, std::string_view out) {
  return exit_code == 0 && lower_ascii(out).find("no tasks") == std::string::npos;
}

std::vector<ProcessInfo> windows_tool_processes(Platform& platform) {
  RunResult r = platform.run({"wmic", "process", "get", "CommandLine,Name,ProcessId", "/format:list"});
  if (r.timed_out) throw PlatformError("wmic: no answer in time");
  return parse_wmic_process_list(decode_tool_output(platform, r.out));
}

bool windows_tool_process_running(Platform& platform, std::int64_t pid) {
  RunResult r = platform.run({"tasklist", "/FI", "PID eq " + std::to_string(pid), "/NH"});
  if (r.timed_out) throw PlatformError("tasklist: no answer in time");
  return tasklist_shows_process(r.exit_code, decode_tool_output(platform, r.out));
}

bool windows_tool_kill_process(Platform& platform, std::int64_t pid) {
  RunOptions options;
  options.capture = false;  // the tool's own messages go to the console
  RunResult r = platform.run({"taskkill", "/PID", std::to_string(pid), "/F"}, options);
  return !r.timed_out && r.exit_code == 0;
}

#ifndef _WIN32
// ---------------------------------------------------------------- POSIX

namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

struct Pipe {
  int fd[2] = {-1, -1};
  void open() {
    if (::pipe(fd) != 0) throw StartError(std::string("pipe: ") + std::strerror(errno));
    set_cloexec(fd[0]);
    set_cloexec(fd[1]);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

RunResult PosixPlatform::run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw StartError("no program given");
  Pipe out, err, status;
  if (options.capture) {
    out.open();
    err.open();
  }
  status.open();  // carries errno of a failed exec; closes unread on success

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw StartError(argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);  // own group, so a time-out ends whatever the child started too
    ::signal(SIGPIPE, SIG_DFL);
    if (options.capture) {
      ::dup2(out.fd[1], 1);
      ::dup2(err.fd[1], 2);
    }
    ::execvp(cargv[0], cargv.data());
    int e = errno;
    [[maybe_unused]] auto w = ::write(status.fd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  status.close_end(1);
  out.close_end(1);
  err.close_end(1);

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(status.fd[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    wait_child(pid);
    throw StartError(argv[0] + ": " + std::strerror(exec_errno));
  }

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  };
  auto end_child = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  };

  if (options.capture) {
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
      pollfd fds[2];
      int nfds = 0;
      int which[2];
      if (out.fd[0] >= 0) {
        fds[nfds] = {out.fd[0], POLLIN, 0};
        which[nfds++] = 0;
      }
      if (err.fd[0] >= 0) {
        fds[nfds] = {err.fd[0], POLLIN, 0};
        which[nfds++] = 1;
      }
      int ready = ::poll(fds, static_cast<nfds_t>(nfds), remaining_ms());
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {  // time-out (or a poll failure): end the child, stop reading
        end_child();
        break;
      }
      for (int k = 0; k < nfds; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pipe& p = which[k] == 0 ? out : err;
        ssize_t n = ::read(p.fd[0], buf, sizeof buf);
        if (n > 0) {
          (which[k] == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          p.close_end(0);
        }
      }
    }
  }
  // Both streams are at their end (or not captured): wait for the exit within the time left.
  if (!result.timed_out) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        if (pidfd >= 0) ::close(pidfd);
        result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return result;
      }
      if (w < 0 && errno != EINTR) break;
      const int left = remaining_ms();
      if (left == 0) {
        end_child();
        break;
      }
      if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};  // readable once the child has ended
        ::poll(&pfd, 1, left);
      } else {
        ::poll(nullptr, 0, std::min(left, 20));  // kernels without pidfd: check again shortly
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  wait_child(pid);
  result.exit_code = -1;
  return result;
}

std::vector<ProcessInfo> PosixPlatform::processes() {
  std::vector<ProcessInfo> list;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) throw PlatformError("/proc: " + ec.message());
  for (const auto& entry : it) {
    const std::string dir = entry.path().filename().string();
    auto pid = parse_pid(dir);
    if (!pid || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!process_running(*pid)) continue;  // ended meanwhile, or a zombie
    ProcessInfo info;
    info.pid = *pid;
    {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      if (!in) continue;
      std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t start = 0;
      while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        info.args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
      }
    }
    std::error_code lec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", lec);
    if (!lec) {
      std::string s = exe.string();
      constexpr std::string_view deleted = " (deleted)";  // replaced on disk while running
      if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
      info.name = path_base_name(s);
    } else {
      std::ifstream comm(entry.path() / "comm");
      std::getline(comm, info.name);
    }
    list.push_back(std::move(info));
  }
  return list;
}

bool PosixPlatform::process_running(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the name in parentheses may hold anything
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

bool PosixPlatform::kill_process(std::int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

Platform& real_platform() {
  static PosixPlatform platform;
  return platform;
}

#endif  // !_WIN32

#ifdef _WIN32
// ---------------------------------------------------------------- Windows (thin; built only there)

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void drain(HANDLE h, std::string* into) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) into->append(buf, got);
}

class WindowsPlatform : public Platform {
 public:
  bool is_windows() const override { return true; }

  fs::path executable_path() const override {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf);
  }

  std::int64_t own_pid() const override { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

  std::string decode_ansi(std::string_view bytes) const override {
    if (bytes.empty()) return {};
    int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return narrow(w);
  }

  void set_console_utf8() override {
    // Both calls are made; what they answer is not looked at.
    ::SetConsoleOutputCP(65001);
    ::SetConsoleCP(65001);
  }

  RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
    if (argv.empty()) throw StartError("no program given");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (options.capture) {
      if (!::CreatePipe(&out_r, &out_w, &sa, 0) || !::CreatePipe(&err_r, &err_w, &sa, 0))
        throw StartError(argv[0] + ": pipe");
      ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
      ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = out_w;
      si.hStdError = err_w;
    }
    std::wstring cmd = widen(windows_command_line(argv));
    PROCESS_INFORMATION pi{};
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);  // so a time-out ends the whole tree
    BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                               nullptr, &si, &pi);
    DWORD create_error = ::GetLastError();
    if (out_w) ::CloseHandle(out_w);
    if (err_w) ::CloseHandle(err_w);
    if (!ok) {
      if (out_r) ::CloseHandle(out_r);
      if (err_r) ::CloseHandle(err_r);
      if (job) ::CloseHandle(job);
      throw StartError(argv[0] + ": cannot start (error " + std::to_string(create_error) + ")");
    }
    if (job) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    RunResult result;
    std::thread out_reader, err_reader;
    if (options.capture) {
      out_reader = std::thread(drain, out_r, &result.out);
      err_reader = std::thread(drain, err_r, &result.err);
    }
    DWORD wait = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(options.timeout.count()));
    if (wait != WAIT_OBJECT_0) {
      if (job) ::TerminateJobObject(job, 1);
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      result.timed_out = true;
    }
    if (options.capture) {
      out_reader.join();
      err_reader.join();
      ::CloseHandle(out_r);
      ::CloseHandle(err_r);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    if (job) ::CloseHandle(job);
    result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
    return result;
  }

  std::vector<ProcessInfo> processes() override { return windows_tool_processes(*this); }
  bool process_running(std::int64_t pid) override { return windows_tool_process_running(*this, pid); }
  bool kill_process(std::int64_t pid) override { return windows_tool_kill_process(*this, pid); }
};

}  // namespace

Platform& real_platform() {
  static WindowsPlatform platform;
  return platform;
}

#endif  // _WIN32

}  // namespace tavix::common
