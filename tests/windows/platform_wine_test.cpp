// The Windows platform layer run for real (built with MinGW-w64, run under Wine).
// Without arguments it runs every check and ends with 0 only when all passed. With a
// role as first argument it is one of the children the checks start (see child_main).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "common/directory_lock.hpp"
#include "common/folder_removal.hpp"
#include "common/machine_id.hpp"
#include "common/platform.hpp"

namespace {

using tavix::common::Platform;
using tavix::common::RunOptions;
using tavix::common::RunResult;

std::string narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// This process's arguments as CommandLineToArgvW reads its command line, UTF-8.
std::vector<std::string> own_args() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

void write_all(HANDLE h, const std::string& bytes) {
  DWORD done = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

std::string self_path() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  buf[n] = L'\0';
  return narrow(buf);
}

// Starts this program with `role` outside the platform layer; the std handles are inherited.
PROCESS_INFORMATION start_self(const std::string& role, bool inherit_std) {
  std::string cmd = tavix::common::windows_command_line({self_path(), role});
  std::wstring wcmd(cmd.begin(), cmd.end());  // ASCII only here
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (inherit_std) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, inherit_std, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start %s\n", role.c_str());
    std::exit(90);
  }
  ::CloseHandle(pi.hThread);
  return pi;
}

// Writes this process's id into the file `path`, whole at once (written beside it, then
// renamed), so that a reader never sees a part of it.
void tell_own_id(const std::string& path) {
  const std::string part = path + ".part";
  std::ofstream(part) << ::GetCurrentProcessId();
  std::wstring from(part.begin(), part.end()), to(path.begin(), path.end());  // ASCII temp paths
  ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int child_main(const std::vector<std::string>& args) {
  const std::string& role = args[1];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (role == "speak") {  // known bytes on both streams, exit status 7
    write_all(out, "to stdout\n");
    write_all(err, "to stderr\n");
    return 7;
  }
  if (role == "args") {  // the arguments after the role, each ended by a NUL byte
    std::string all;
    for (std::size_t i = 2; i < args.size(); ++i) all += args[i] + '\0';
    write_all(out, all);
    return 0;
  }
  if (role == "sleep") {  // runs until ended from outside
    ::Sleep(600'000);
    return 0;
  }
  if (role == "locker") {  // takes the lock file named next, writes its id, runs until ended
    auto lock = tavix::common::FileLock::try_lock(args.at(2));
    if (!lock) return 3;
    lock->write_text(std::to_string(::GetCurrentProcessId()));
    write_all(out, "locked\n");
    if (args.size() > 3) tell_own_id(args[3]);
    ::Sleep(600'000);
    return 0;
  }
  if (role == "dir-locker") {  // locks the directory named next, runs until ended
    auto lock = tavix::common::DirectoryLock::try_lock(args.at(2));
    write_all(out, lock ? "locked\n" : "refused\n");
    if (!lock) return 3;
    if (args.size() > 3) tell_own_id(args[3]);
    ::Sleep(600'000);
    return 0;
  }
  if (role == "holder") {  // leaves a grandchild holding our stdout and stderr, then ends
    PROCESS_INFORMATION pi = start_self("sleep", true);
    write_all(out, std::to_string(pi.dwProcessId) + "\n");
    ::CloseHandle(pi.hProcess);
    return 0;
  }
  return 99;
}

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// How a system tool's run ended, for the message of a failed check: its exit code, whether
// it ran out of its time limit, and what it wrote on standard error.
std::string tool_outcome(const RunResult& r) {
  return "(exit code " + std::to_string(r.exit_code) + ", timed out: " + (r.timed_out ? "yes" : "no") +
         ", standard error: \"" + shown(r.err) + "\")";
}

// Whether the process `pid` has ended (or never existed) by now.
bool ended(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool done = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return done;
}

void child_output_and_status(Platform& p) {
  RunResult r = p.run({self_path(), "speak"});
  check(r.exit_code == 7, "exit status of a child: " + std::to_string(r.exit_code));
  check(r.out == "to stdout\n", "standard output captured: " + shown(r.out));
  check(r.err == "to stderr\n", "standard error captured apart: " + shown(r.err));
  check(!r.timed_out, "a child that ends is not timed out");
}

void start_failure(Platform& p) {
  bool thrown = false;
  try {
    p.run({"C:\\no\\such\\program.exe", "x"});
  } catch (const tavix::common::StartError&) {
    thrown = true;
  }
  check(thrown, "a program that cannot be started is a start error, not an exit status");
}

void time_out_ends_the_child(Platform& p) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  RunResult r = p.run({self_path(), "sleep"}, options);
  check(r.timed_out && r.exit_code == -1, "a child running past the time-out is ended and reported");
}

void time_out_ends_a_grandchild_holding_the_pipes(Platform& p) {
  // The child ends at once; the grandchild it leaves keeps both pipes open for ten minutes.
  // run() must come back when the time-out is up (not when the grandchild ends) with what
  // the child wrote, and the grandchild must have been ended with it.
  // The time-out leaves the child ample time to start the grandchild on a loaded machine.
  RunOptions options;
  options.timeout = std::chrono::milliseconds(10'000);
  RunResult r = p.run({self_path(), "holder"}, options);
  DWORD grandchild = static_cast<DWORD>(std::strtoul(r.out.c_str(), nullptr, 10));
  check(grandchild != 0, "the child's output before the time-out is kept: " + shown(r.out));
  check(r.timed_out, "pipes still held at the time-out count as a time-out");
  check(grandchild != 0 && ended(grandchild), "the grandchild holding the pipes was ended");
}

void quoting_read_back(Platform& p) {
  // Each row goes to a child as one argument; the child reads its command line back with
  // CommandLineToArgvW, as the instance process (and its parser) will.
  const std::vector<std::string> table = {
      "shop",        "-x",           "--instance",  "мой склад",   "a b",         "",
      "say \"hi\"",  "C:\\dir\\",     "C:\\dir with space\\", "a\\\\\"b",     "tab\there",   "\\\\server\\share",
      "\"",          "\\",           "-",           "--x=\"y z\"",   "trailing\\\\", "ё\"ё\\ё"};
  std::vector<std::string> argv = {self_path(), "args"};
  argv.insert(argv.end(), table.begin(), table.end());
  RunResult r = p.run(argv);
  std::vector<std::string> back;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\0', start);
    if (end == std::string::npos) end = r.out.size();
    back.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  check(r.exit_code == 0 && back.size() == table.size(),
        "every quoted argument came back as one: " + std::to_string(back.size()) + " of " + std::to_string(table.size()));
  for (std::size_t i = 0; i < table.size() && i < back.size(); ++i)
    check(back[i] == table[i], "argument read back unchanged: " + shown(table[i]) + " -> " + shown(back[i]));
  // The program's own splitter reads the same line the same way.
  const std::string line = tavix::common::windows_command_line(argv);
  const auto split = tavix::common::split_windows_command_line(line);
  check(split.size() == argv.size() && std::equal(split.begin() + 2, split.end(), table.begin()),
        "the program's splitter agrees with CommandLineToArgvW");
  // The service parameters of an id starting with "-" stay one "--instance=<id>" argument.
  RunResult dash = p.run({self_path(), "args", "--instance=-x y"});
  check(dash.out == std::string("--instance=-x y") + '\0', "--instance=<id> arrives as one argument: " + shown(dash.out));
}

void ansi_decoding(Platform& p) {
  // The bytes of "Привет №" in code page 1251 and "café" in 1252: which one applies
  // depends on the system's ANSI page, which the run sets through the locale.
  const UINT acp = ::GetACP();
  if (acp == 1251) {
    check(p.decode_ansi("\xCF\xF0\xE8\xE2\xE5\xF2 \xB9") == "Привет №", "ANSI page 1251 decoded");
  } else if (acp == 1252) {
    check(p.decode_ansi("caf\xE9 \x80") == "café €", "ANSI page 1252 decoded");
  } else {
    check(false, "an ANSI page this check knows (1251 or 1252): " + std::to_string(acp));
  }
  check(tavix::common::decode_tool_output(p, std::string_view("\xFF\xFEO\0K\0", 6)) == "OK", "UTF-16 tool output with a mark decoded");
}

void system_tools(Platform& p) {
  wchar_t dir[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
  const std::string system_dir = narrow(std::wstring(dir, n).c_str());
  const std::string sc = p.system_tool("sc.exe");
  check(sc == system_dir + "\\sc.exe", "sc is named under the system directory: " + sc);
  check(p.system_tool("wbem\\WMIC.exe") == system_dir + "\\wbem\\WMIC.exe", "wmic is named under wbem");
}

void environment_and_paths(Platform& p) {
  ::SetEnvironmentVariableW(L"TAVIX_WINE_SET", L"\u0441\u043a\u043b\u0430\u0434");  // "склад"
  ::SetEnvironmentVariableW(L"TAVIX_WINE_EMPTY", L"");
  ::SetEnvironmentVariableW(L"TAVIX_WINE_UNSET", nullptr);
  check(p.env("TAVIX_WINE_SET") == std::optional<std::string>("склад"), "a variable is read as UTF-8");
  check(p.env("TAVIX_WINE_EMPTY") == std::optional<std::string>(""), "an empty variable is set, not missing");
  check(!p.env("TAVIX_WINE_UNSET"), "an unset variable is missing");
  const std::string profile = p.env("USERPROFILE").value_or("");
  check(!profile.empty() && p.home_dir() == std::filesystem::path(std::wstring(profile.begin(), profile.end())),
        "the home directory is USERPROFILE: " + profile);
  check(p.executable_path().filename() == "platform_wine_test.exe", "the executable's own path");
  check(p.own_pid() == static_cast<std::int64_t>(::GetCurrentProcessId()), "the own process id");
}

void process_list_and_kill(Platform& p) {
  // A process of our own to find and end through the system's tools. Wine's wmic prints
  // its table whatever /format asks, and its tasklist ignores /FI: what those tools cannot
  // answer is reported as a note, the rest is checked.
  PROCESS_INFORMATION pi = start_self("sleep", false);
  const auto pid = static_cast<std::int64_t>(pi.dwProcessId);
  const RunResult raw = p.run({p.system_tool("wbem\\WMIC.exe"), "process", "get", "CommandLine,Name,ProcessId", "/format:list"});
  check(raw.exit_code == 0 && !raw.timed_out, "wmic started by its full path and answered " + tool_outcome(raw));
  if (tavix::common::decode_tool_output(p, raw.out).find("ProcessId=") != std::string::npos) {
    bool found = false;
    for (const auto& info : p.processes()) {
      if (info.pid != pid) continue;
      found = true;
      check(info.args.size() == 2 && info.args[1] == "sleep", "the listed process has its arguments");
    }
    check(found, "the process list holds a started process");
  } else {
    std::printf("note: this wmic has no list form; the process list is not checked here\n");
  }
  const bool filters = !p.process_running(0x7FFFFFF0);
  if (filters) check(p.process_running(pid), "tasklist shows a running process");
  else std::printf("note: this tasklist ignores /FI; running/ended is not checked here\n");
  check(p.kill_process(pid), "taskkill ends the process");
  check(::WaitForSingleObject(pi.hProcess, 30'000) == WAIT_OBJECT_0, "the process ended after taskkill");
  ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hProcess);
  if (filters) check(!p.process_running(pid), "tasklist no longer shows it");
}

// What `reg query` shows for MachineGuid in this prefix: the text after "REG_SZ" and the
// four blanks that follow it, up to the line end; nullopt when reg finds no such value.
// `run` (when given) receives how reg's run ended.
std::optional<std::string> reg_query_machine_guid(Platform& p, RunResult* run = nullptr) {
  RunResult r = p.run({p.system_tool("reg.exe"), "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v",
                       "MachineGuid"});
  if (run) *run = r;
  if (r.exit_code != 0) return std::nullopt;
  const std::string marker = "REG_SZ    ";
  for (std::size_t start = 0; start < r.out.size();) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t at = line.find(marker);
    if (line.find("MachineGuid") != std::string::npos && at != std::string::npos) return line.substr(at + marker.size());
    start = end + 1;
  }
  return std::nullopt;
}

// Runs reg with `args`; checks that it succeeded, named by `what` and, when it failed,
// by how its run ended.
void reg(Platform& p, const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> argv = {p.system_tool("reg.exe")};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = p.run(argv);
  const bool ok = r.exit_code == 0 && !r.timed_out;
  check(ok, what + (ok ? "" : " " + tool_outcome(r)));
}

// The machine id on this system: the registry value as reg shows it, blanks and case kept;
// with the value or its key deleted, the node number after the reason is told.
void machine_id_from_the_registry(Platform& p) {
  const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
  std::vector<std::string> errors;
  tavix::common::MachineIdSources sources;
  sources.platform = &p;
  sources.node_number = [] { return std::optional<std::uint64_t>(0x0123456789abULL); };
  sources.on_error = [&](const std::string& error) { errors.push_back(error); };

  RunResult query;
  const auto shown_by_reg = reg_query_machine_guid(p, &query);
  check(shown_by_reg.has_value() && !shown_by_reg->empty(),
        "the prefix has a MachineGuid value" + (shown_by_reg ? std::string() : " " + tool_outcome(query)));
  if (shown_by_reg) {
    check(p.machine_guid() == *shown_by_reg, "the value read equals what reg query shows: " + *shown_by_reg);
    check(tavix::common::get_machine_id(sources) == *shown_by_reg, "the machine id is that value");
  }

  const std::string stored = " Mixed-Case {6F1B-aa} ";
  reg(p, {"add", key, "/v", "MachineGuid", "/t", "REG_SZ", "/d", stored, "/f"}, "reg add sets the value");
  check(reg_query_machine_guid(p, &query) == stored, "reg query shows the value set " + tool_outcome(query));
  check(p.machine_guid() == stored, "the value is read as stored: [" + shown(p.machine_guid()) + "]");
  check(tavix::common::get_machine_id(sources) == stored && errors.empty(), "the machine id is the stored value");

  reg(p, {"delete", key, "/v", "MachineGuid", "/f"}, "reg delete removes the value");
  check(!reg_query_machine_guid(p, &query).has_value() && !query.timed_out,
        "reg query no longer shows it " + tool_outcome(query));
  check(tavix::common::get_machine_id(sources) == "1250999896491", "without the value: the node number");
  check(errors.size() == 1 && errors[0].rfind("[WinError 2]", 0) == 0,
        "the reason is told: " + (errors.empty() ? std::string("nothing") : errors[0]));

  errors.clear();
  reg(p, {"delete", key, "/f"}, "reg delete removes the key");
  check(tavix::common::get_machine_id(sources) == "1250999896491", "without the key: the node number");
  check(errors.size() == 1 && errors[0].rfind("[WinError 2]", 0) == 0,
        "the reason is told: " + (errors.empty() ? std::string("nothing") : errors[0]));
  sources.node_number = [] { return std::optional<std::uint64_t>(); };
  bool threw = false;
  try {
    tavix::common::get_machine_id(sources);
  } catch (const std::runtime_error&) {
    threw = true;
  }
  check(threw, "without the value and a network card the machine id fails instead of inventing one");
}

std::string file_text(const std::filesystem::path& path) {
  std::string text;
  if (std::FILE* f = _wfopen(path.wstring().c_str(), L"rb")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Runs `argv` (a locker role of this program, told a file for its id) through the platform
// with its output captured, and ends the child from outside once it holds its lock:
// `holder` tells the child's process id once the child has taken the lock (0 before). The
// lock is waited for up to a minute, the child's end after TerminateProcess up to 30 s; no
// time limit of the run itself decides, however slowly the child starts. Returns what the
// run returned and whether the child was seen holding the lock and was ended that way.
struct EndedHolder {
  RunResult run;
  bool ended_while_holding = false;
};
EndedHolder end_holder_from_outside(Platform& p, const std::vector<std::string>& argv,
                                    const std::function<DWORD()>& holder) {
  EndedHolder result;
  RunOptions bounded;
  bounded.timeout = std::chrono::seconds(120);  // only if the child is never seen holding it
  std::thread runner([&] { result.run = p.run(argv, bounded); });
  DWORD pid = 0;
  for (int i = 0; i < 600 && pid == 0; ++i) {
    pid = holder();
    if (pid == 0) ::Sleep(100);
  }
  if (pid != 0) {
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      result.ended_while_holding =
          ::TerminateProcess(h, 9) && ::WaitForSingleObject(h, 30'000) == WAIT_OBJECT_0;
      ::CloseHandle(h);
    }
  }
  runner.join();
  if (!result.ended_while_holding) {
    std::printf("note: the holder %s was %s; the run ended with %s, output \"%s\"\n", argv.at(1).c_str(),
                pid == 0 ? "never seen holding its lock within a minute" : "not ended by TerminateProcess",
                tool_outcome(result.run).c_str(), shown(result.run.out).c_str());
  }
  return result;
}

// The process id a locker wrote, 0 while there is none (yet).
DWORD written_pid(const std::string& text) { return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10)); }

// Whether `take` succeeds within about two seconds: the system drops an ended process's
// locks as it cleans up after it, a moment after the end.
bool free_soon(const std::function<bool()>& take) {
  for (int i = 0; i < 20; ++i) {
    if (take()) return true;
    ::Sleep(100);
  }
  return false;
}

void instance_lock(Platform& p) {
  using tavix::common::FileLock;
  const auto path = std::filesystem::temp_directory_path() / "tavix-wine-instance.lock";
  std::filesystem::remove(path);
  {
    auto first = FileLock::try_lock(path);
    check(first.has_value(), "a free lock file is locked");
    if (first) first->write_text("4242");
    check(!FileLock::try_lock(path), "a held lock is refused to a second holder");
    check(file_text(path) == "4242", "the holder's text is readable while it holds the lock: " + shown(file_text(path)));
  }
  check(FileLock::try_lock(path).has_value(), "the lock is free again once its holder let it go");

  // A process that holds the lock and is ended from outside releases it with its end.
  const auto pid_file = path.parent_path() / "tavix-wine-instance.pid";
  std::filesystem::remove(pid_file);
  const EndedHolder ended = end_holder_from_outside(p, {self_path(), "locker", path.string(), pid_file.string()},
                                                    [&] { return written_pid(file_text(pid_file)); });
  check(ended.ended_while_holding && ended.run.out == "locked\n",
        "the child took the lock and was ended: " + shown(ended.run.out));
  std::filesystem::remove(pid_file);
  check(free_soon([&] { return FileLock::try_lock(path).has_value(); }), "the lock of an ended process is free");
  std::filesystem::remove(path);
}

// The directory lock: one holder at a time, in this process or another, no file made for
// it, the files inside still renamed and listed while it is held, free again once the holder
// let go or was ended.
void directory_lock(Platform& p) {
  using tavix::common::DirectoryLock;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "tavix-wine-install";
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto first = DirectoryLock::try_lock(dir);
    check(first.has_value(), "a free directory is locked");
    check(!DirectoryLock::try_lock(dir), "a held directory is refused to a second holder in the same process");
    check(!DirectoryLock::try_lock(dir.parent_path() / "TAVIX-WINE-INSTALL"),
          "the same directory spelt in other letter case is refused too");
    RunOptions quick;
    quick.timeout = std::chrono::milliseconds(10'000);
    const RunResult other = p.run({self_path(), "dir-locker", dir.string()}, quick);
    check(other.exit_code == 3 && other.out == "refused\n", "another process is refused: " + shown(other.out));
    std::error_code ec;
    check(fs::is_empty(dir, ec) && !ec, "no file is made for the lock");
    {
      std::FILE* f = _wfopen((dir / "a.tmp").wstring().c_str(), L"wb");
      if (f) std::fclose(f);
    }
    fs::rename(dir / "a.tmp", dir / "a.dll", ec);
    check(!ec, "a file inside is renamed while the lock is held: " + ec.message());
    check(fs::exists(dir / "a.dll") && !fs::exists(dir / "a.tmp"), "the renamed file is listed under its new name");
    fs::remove(dir / "a.dll", ec);
  }
  check(DirectoryLock::try_lock(dir).has_value(), "the directory is free again once its holder let it go");

  // A process that holds the lock and is ended from outside releases it with its end.
  const fs::path pid_file = dir.parent_path() / "tavix-wine-install.pid";
  fs::remove(pid_file);
  const EndedHolder ended = end_holder_from_outside(p, {self_path(), "dir-locker", dir.string(), pid_file.string()},
                                                    [&] { return written_pid(file_text(pid_file)); });
  check(ended.ended_while_holding && ended.run.out == "locked\n",
        "the child locked the directory and was ended: " + shown(ended.run.out));
  fs::remove(pid_file);
  check(free_soon([&] { return DirectoryLock::try_lock(dir).has_value(); }),
        "the directory lock of an ended process is free");

  bool thrown = false;
  try {
    DirectoryLock::try_lock(dir / "missing");
  } catch (const tavix::common::PlatformError&) {
    thrown = true;
  }
  check(thrown, "a missing directory is an error, not a lock");
  fs::remove_all(dir);
}

// Whether locking `path` is refused as no regular file, whether or not a missing file
// would be created.
bool refused_as_not_regular(const std::filesystem::path& path) {
  using tavix::common::FileLock;
  for (const auto missing : {FileLock::Missing::create, FileLock::Missing::refuse}) {
    try {
      FileLock::try_lock(path, nullptr, missing);
      return false;
    } catch (const tavix::common::FileLockError& e) {
      if (!e.not_regular_file()) return false;
    }
  }
  return true;
}

// What lies at a lock file's path when it is not a plain file the account may write.
void lock_file_shapes() {
  using tavix::common::FileLock;
  using tavix::common::FileLockError;
  const auto dir = std::filesystem::temp_directory_path() / "tavix-wine-lock-shapes";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "instance.lock";

  bool missing_refused = false;
  try {
    FileLock::try_lock(path, nullptr, FileLock::Missing::refuse);
  } catch (const FileLockError& e) {
    missing_refused = !e.not_regular_file();
  }
  check(missing_refused, "a missing lock file is refused when it may not be created");
  check(!std::filesystem::exists(path), "and no file is made");

  std::filesystem::create_directory(path);
  check(refused_as_not_regular(path), "a directory at the lock file's path is refused as no regular file");
  std::filesystem::remove(path);

  const auto target = dir / "target.txt";
  {
    std::ofstream(target) << "keep me";
  }
  const bool linked = ::CreateSymbolicLinkW(path.wstring().c_str(), target.wstring().c_str(), 0);
  const DWORD link_attributes = ::GetFileAttributesW(path.wstring().c_str());
  if (linked && link_attributes != INVALID_FILE_ATTRIBUTES && (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    check(refused_as_not_regular(path), "a symbolic link at the lock file's path is refused");
    check(file_text(target) == "keep me", "nothing written through the link: " + shown(file_text(target)));
    ::DeleteFileW(path.wstring().c_str());
  } else {
    // Wine 8 makes a plain link of the host that it does not show as a reparse point.
    std::printf("note: no symbolic link shown as a reparse point could be made here; that case is not checked\n");
    ::DeleteFileW(path.wstring().c_str());
  }

  check(::CreateHardLinkW(path.wstring().c_str(), target.wstring().c_str(), nullptr),
        "a second name of the file could be made");
  check(refused_as_not_regular(path), "a lock file with a second name is refused as no regular file");
  check(file_text(target) == "keep me", "nothing written into the other name: " + shown(file_text(target)));
  ::DeleteFileW(path.wstring().c_str());

  {
    std::ofstream(path) << "1234";
  }
  ::SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  HANDLE writer = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer != INVALID_HANDLE_VALUE) {
    // Wine run as root lets root write a read-only file, as the host does.
    ::CloseHandle(writer);
    std::printf("note: this account may write a read-only file here; the read-only lock is not checked\n");
  } else {
    {
      auto lock = FileLock::try_lock(path);
      check(lock.has_value() && !lock->writable(), "a read-only lock file is locked through a read-only handle");
      std::string holder_text;
      check(!FileLock::try_lock(path, &holder_text, FileLock::Missing::refuse),
            "a second holder of the read-only lock file is refused");
      check(holder_text == "1234", "the refused one reads the holder's text: " + shown(holder_text));
    }
    check(FileLock::try_lock(path, nullptr, FileLock::Missing::refuse).has_value(),
          "free again once its holder let it go");
    check(file_text(path) == "1234", "the read-only lock file keeps its text: " + shown(file_text(path)));
  }
  ::SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove(path);

  // The removal of an instance's folder: its lock files locked without being created,
  // deleted while still held, then let go, and the folder removed after them.
  const auto folder = dir / "shop";
  std::filesystem::create_directory(folder);
  const auto lock_path = folder / "instance.lock";
  {
    std::ofstream(lock_path) << "4242";
  }
  {
    auto held = FileLock::try_lock(lock_path, nullptr, FileLock::Missing::refuse);
    check(held.has_value() && held->writable(), "an existing lock file is locked without being created");
    check(::DeleteFileW(lock_path.wstring().c_str()), "the holder deletes the lock file it holds");
    bool refused = false;
    try {
      refused = !FileLock::try_lock(lock_path).has_value();
    } catch (const FileLockError&) {
      refused = true;
    }
    check(refused, "no other lock on a lock file being deleted");
  }
  check(!std::filesystem::exists(lock_path), "the lock file is gone once its holder let it go");
  check(::RemoveDirectoryW(folder.wstring().c_str()), "the emptied folder is removed after it");
  std::filesystem::remove_all(dir);
}

}  // namespace

// The Linux machine-id files are not part of this program (that unit needs POSIX and ICU):
// the Windows road must never ask for them.
namespace tavix::common {
std::optional<std::string> machine_id_from_files(const MachineIdSources&) {
  check(false, "the Windows road asked for the Linux machine-id files");
  return std::nullopt;
}
}  // namespace tavix::common

// A folder's content removed through the folder held open: everything but the kept names of
// the folder itself, each folder's content first; the folder held cannot be renamed meanwhile.
void folder_removal() {
  using tavix::common::OpenFolder;
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / "tavix-wine-folder-removal";
  const auto moved = fs::temp_directory_path() / "tavix-wine-folder-removal-moved";
  fs::remove_all(dir);
  fs::remove_all(moved);
  fs::create_directories(dir / "sub" / "deeper");
  for (const char* name : {"keep.me", "top.txt", "sub\\b.txt", "sub\\keep.me", "sub\\deeper\\a.txt"}) {
    std::ofstream(dir / name) << name;
  }
  check(!OpenFolder::open(dir / "top.txt").has_value(), "a file is not opened as a folder");
  auto open = OpenFolder::open(dir);
  check(open.has_value(), "the folder is opened");
  if (!open) return;
  check(!::MoveFileW(dir.wstring().c_str(), moved.wstring().c_str()), "a folder held open cannot be renamed");
  check(open->count_content({"keep.me"}, dir / "sub" / "deeper" / "a.txt") == 3,
        "what is left counts neither the kept entry nor the stop and its folders");
  const auto stop = open->remove_content({"keep.me"});
  check(!stop.has_value(), "the content is removed: " + (stop ? stop->path.string() + ": " + stop->reason : ""));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  check(left == std::vector<std::string>{"keep.me"}, "only the kept entry is left");
  check(!open->remove_entry("keep.me").has_value() && !fs::exists(dir / "keep.me"), "an entry is removed by name");
  check(!open->remove_entry("keep.me").has_value(), "an entry already gone is no failure");
  // A chain of folders is walked without recursion, each folder let go before it goes.
  fs::path deep = dir;
  for (int level = 0; level < 40; ++level) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "bottom.txt") << "bottom";
  check(open->count_content({"keep.me"}, dir / "nothing") == 41, "a chain of folders is counted");
  const auto deep_stop = open->remove_content({});
  check(!deep_stop.has_value(),
        "a chain of folders is removed: " + (deep_stop ? deep_stop->path.string() + ": " + deep_stop->reason : ""));
  check(fs::is_empty(dir), "nothing is left of the chain");
  check(!open->close_and_remove().has_value() && !fs::exists(dir), "the emptied folder is removed once let go");
  // A missing folder is made to be held, its lock files taken through it.
  bool made = false;
  auto fresh = OpenFolder::open(dir, OpenFolder::IfMissing::make, &made);
  check(fresh.has_value() && made, "a missing folder is made and opened");
  if (!fresh) return;
  check(!fresh->has_entry("instance.lock"), "no lock file there yet");
  auto lock = fresh->lock_file("instance.lock", nullptr, tavix::common::FileLock::Missing::create);
  check(lock.has_value() && fresh->has_entry("instance.lock"), "a lock file is made and held through the folder");
  check(!fresh->remove_entry("instance.lock").has_value(), "a held lock file is removed");
  lock.reset();
  check(!fresh->close_and_remove().has_value() && !fs::exists(dir), "the folder made is removed once let go");
}

int main() {
  const std::vector<std::string> args = own_args();
  if (args.size() > 1) return child_main(args);

  Platform& p = tavix::common::real_platform();
  check(p.is_windows(), "the real platform says Windows");
  child_output_and_status(p);
  start_failure(p);
  time_out_ends_the_child(p);
  time_out_ends_a_grandchild_holding_the_pipes(p);
  quoting_read_back(p);
  ansi_decoding(p);
  system_tools(p);
  environment_and_paths(p);
  process_list_and_kill(p);
  machine_id_from_the_registry(p);
  instance_lock(p);
  directory_lock(p);
  lock_file_shapes();
  folder_removal();

  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
