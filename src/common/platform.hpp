#pragma once
// The operating system as the command line and the service control see it: whether it
// is Windows, where the installation lives, child processes, the process list and the
// Windows-only calls. Passed in by reference so tests can put a Windows road in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace tavix::common {

// A child program that could not be started at all (missing, not executable, no
// resources), as opposed to one that ran and ended with a non-zero exit code.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A process-list query or another platform step that failed.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Child processes are ended after this long unless the caller asks otherwise.
inline constexpr std::chrono::milliseconds kDefaultRunTimeout{120'000};

struct RunOptions {
  // Capture standard output and standard error (false: the child writes to ours).
  bool capture = true;
  // The child (with every process it started in its group) is ended after this long.
  std::chrono::milliseconds timeout = kDefaultRunTimeout;
};

// Outcome of one child run. Output is raw bytes; decoding is the caller's business.
struct RunResult {
  int exit_code = -1;      // -1 when the child was ended by a signal or the time-out
  std::string out;         // standard output bytes (empty when not captured)
  std::string err;         // standard error bytes (empty when not captured)
  bool timed_out = false;  // ended by us after the time-out
};

// One running process.
struct ProcessInfo {
  std::int64_t pid = 0;
  std::string name;               // executable base name as the system gives it ("tavix-mcp.exe")
  std::vector<std::string> args;  // the full argument vector, program first
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool is_windows() const = 0;
  // macOS: the machine id then comes from ioreg. Only a build made for macOS says so.
  virtual bool is_macos() const { return false; }

  // An environment variable of this process; nullopt when unset.
  virtual std::optional<std::string> env(const std::string& name) const;
  // Home directory of the account running the process.
  virtual std::filesystem::path home_dir() const;
  // The running executable's own path.
  virtual std::filesystem::path executable_path() const;
  // Install directory when TAVIX_INSTALL_DIR is unset: "C:\Tavix\MCP" on Windows,
  // the running executable's directory elsewhere.
  virtual std::filesystem::path default_install_dir() const;
  // Separator used when joining paths for this system ('\\' on Windows, '/' elsewhere).
  virtual char path_separator() const;
  // "tavix-mcp" + ".exe" on Windows.
  std::string executable_name(std::string_view stem) const;
  // base + separator + name (no separator doubled).
  std::string join(std::string_view base, std::string_view name) const;

  // Full path of a tool that ships with the system, named relative to the system directory
  // ("sc.exe", "wbem\\WMIC.exe"): never looked up where the search path or the working
  // directory could put another program first. Here: the base name, from the search path.
  virtual std::string system_tool(std::string_view relative) const;

  // Runs argv[0] with the given arguments, no shell. A program without a directory part
  // is looked up on the search path. Waits for the end (or the time-out, which ends the
  // child and reports timed_out). Throws StartError when the program cannot be started.
  virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) = 0;

  // Every running process. Throws PlatformError when the list cannot be had.
  virtual std::vector<ProcessInfo> processes() = 0;
  // Whether the process still runs (not ended, not a zombie). Throws PlatformError /
  // StartError when that cannot be asked.
  virtual bool process_running(std::int64_t pid) = 0;
  // Gives the process a forced end; false when the system refused. Throws StartError
  // when the tool that ends it cannot be started.
  virtual bool kill_process(std::int64_t pid) = 0;
  // Id of this process.
  virtual std::int64_t own_pid() const;

  // Text (UTF-8) of bytes in the system's 8-bit "ANSI" code page; unmappable bytes become
  // U+FFFD. Where the system has no such page, the Cyrillic Windows page 1251 is used.
  virtual std::string decode_ansi(std::string_view bytes) const;
  // Switches the console's output and input code pages to UTF-8 (Windows only; elsewhere
  // nothing happens). Failures are ignored.
  virtual void set_console_utf8() {}
  // The registry value MachineGuid under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography
  // as stored (no trimming, no change of case). Throws PlatformError when the key or the
  // value is missing or cannot be read, and on systems without a registry.
  virtual std::string machine_guid() const;
};

// A lock file that cannot be locked for another cause than another holder: what lies at
// its path is not a regular file of its own (a symbolic link, a directory, a file with
// more than one name...), or it cannot be opened or locked. what() is the system's word
// for the cause.
class FileLockError : public PlatformError {
 public:
  FileLockError(const std::string& reason, bool not_regular_file)
      : PlatformError(reason), not_regular_file_(not_regular_file) {}
  bool not_regular_file() const noexcept { return not_regular_file_; }

 private:
  bool not_regular_file_;
};

// An exclusive lock on a file, held by this process until the object goes or the process
// ends, however it ends (the system releases it then, so no stale lock outlives its
// holder): flock on POSIX, LockFileEx on Windows. The lock covers no byte of the file's
// text, so another process can read what the holder wrote there. A lock file is never
// reached through a symbolic link (or another reparse point on Windows), and one that
// also has another name is refused. A held lock file may be removed by its holder.
class FileLock {
 public:
  enum class Missing { create, refuse };
  // Opens `path` (created owner-only and exclusively when missing, or refused with Missing::refuse;
  // read-only when the account may only read it) and locks it without waiting. nullopt
  // when another holder has it, with that holder's text in `holder_text` when given.
  // Throws FileLockError when the path is not a regular file with one name, or the file
  // cannot be opened (a missing one included) or locked for another reason.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path, std::string* holder_text = nullptr,
                                          Missing missing = Missing::create);
#ifndef _WIN32
  // The same for the file `name` of the folder open at the descriptor `folder`, reached
  // through that descriptor alone (whatever the folder's path names meanwhile).
  static std::optional<FileLock> try_lock_at(int folder, const std::filesystem::path& name,
                                             std::string* holder_text = nullptr, Missing missing = Missing::create);
#endif
  // Whether the file was opened for writing (the account may write it).
  bool writable() const noexcept { return writable_; }
  // Replaces the file's text (the holder's process id, for those refused). Throws
  // PlatformError when it cannot, a lock file opened read-only included.
  void write_text(std::string_view text);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(std::intptr_t handle, bool writable) : handle_(handle), writable_(writable) {}
  void release() noexcept;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  bool writable_ = false;
};

// The platform of the running program: PosixPlatform, or on Windows the one of
// platform_windows.cpp (CreateProcessW, job objects, the system tools).
Platform& real_platform();

// Linux/POSIX implementation; tests derive from it to put a Windows road in place.
class PosixPlatform : public Platform {
 public:
  // Processes are read from `proc_root` (the system's /proc unless a test gives another).
  explicit PosixPlatform(std::filesystem::path proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  bool is_windows() const override { return false; }
#ifdef __APPLE__
  bool is_macos() const override { return true; }
#endif
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override;
  std::vector<ProcessInfo> processes() override;
  bool process_running(std::int64_t pid) override;
  bool kill_process(std::int64_t pid) override;

 private:
  std::filesystem::path proc_root_;
};

#ifndef _WIN32
// The whole content of a file of /proc; nullopt when it cannot be opened or read: a read of
// an ended process's file fails (ESRCH), which only means the process is gone.
std::optional<std::string> read_proc_file(const std::filesystem::path& path);
#endif

// --- Pure helpers of the Windows road, built and tested on every system ---

// Quotes one argument by the rules the Windows C runtime uses to split a command line
// (an argument without blanks, tabs or quotes is left as it is; "" for the empty text).
std::string quote_windows_arg(std::string_view arg);
// Joins an argument vector into one Windows command line.
std::string windows_command_line(const std::vector<std::string>& argv);
// Splits a Windows command line into its arguments (the C runtime's rules; the program
// name, the first item, ends at a blank or its closing quote, without back-slash rules).
std::vector<std::string> split_windows_command_line(std::string_view command_line);

// Text of a Windows tool's output bytes, first rule that applies: no bytes give "";
// a byte-order mark FF FE / FE FF selects UTF-16 (mark dropped); at least 4 bytes with
// 0 at positions 1 and 3 are UTF-16 little-endian; valid UTF-8 stays as it is; anything
// else is read in the platform's ANSI code page. Malformed UTF-16 units become U+FFFD.
std::string decode_tool_output(const Platform& platform, std::string_view bytes);
// UTF-16 (little- or big-endian) bytes as UTF-8, malformed units and an odd last byte as U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);

// Bytes of Windows code page 1251 as UTF-8; the one undefined byte (0x98) becomes U+FFFD.
std::string decode_cp1251(std::string_view bytes);

// Processes from the list form of the Windows process query
// ("wmic process get CommandLine,Name,ProcessId /format:list"): blocks of "Key=value" lines.
// A block without a usable ProcessId is skipped; a missing CommandLine gives no arguments.
std::vector<ProcessInfo> parse_wmic_process_list(std::string_view text);
// Whether a "tasklist /FI "PID eq N" /NH" answer shows the process: exit code 0 and no
// "no tasks" (any letter case) in the output.
bool tasklist_shows_process(int exit_code, std::string_view out);

// The Windows tools road of the process list, through `platform.run` and decode_ansi:
// wmic for the list, tasklist to confirm, taskkill /F to end.
std::vector<ProcessInfo> windows_tool_processes(Platform& platform);
bool windows_tool_process_running(Platform& platform, std::int64_t pid);
bool windows_tool_kill_process(Platform& platform, std::int64_t pid);

// Base name of an executable path with either separator ("C:\x\tavix-mcp.exe" -> "tavix-mcp.exe").
std::string path_base_name(std::string_view path);

}  // namespace tavix::common
