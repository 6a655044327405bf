#include "update/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "update/archive.hpp"

namespace tavix::update {

namespace fs = std::filesystem;

namespace {

// One progress line, flushed at once.
void say(std::ostream& out, std::string_view text) { out << text << '\n' << std::flush; }

// Tells a test hook that the install reached `name`.
void step(const InstallRequest& request, std::string_view name) {
  if (request.at_step) request.at_step(name);
}

constexpr std::size_t kSignatureSize = 64;
const char* const kArchiveName = "tavix-mcp-latest.zip";

// The signals that end the command: Ctrl+C, a closed terminal or ssh session, a kill.
constexpr int kStopSignals[] = {SIGINT, SIGHUP, SIGTERM};

// Paths the stop handler removes; written while the signals are blocked.
char g_interrupt_archive[4096];
char g_interrupt_dir[4096];
// While files of the install directory are being written, a stop signal is only noted: the
// extraction stops at its next step and undoes what it made before the command ends by it.
volatile std::sig_atomic_t g_interrupt_deferred = 0;
volatile std::sig_atomic_t g_interrupt_seen = 0;  // the signal noted, 0 for none

// A stop signal ends the command at once; the partial archive and its directory go with it.
extern "C" void remove_download_and_end(int signal_number) {
  if (g_interrupt_deferred) {
    g_interrupt_seen = signal_number;
    return;
  }
  ::unlink(g_interrupt_archive);
  ::rmdir(g_interrupt_dir);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Blocks the stop signals for its lifetime (a signal that arrives meanwhile waits).
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kStopSignals) sigaddset(&set, signal_number);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~BlockedStopSignals() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

 private:
  sigset_t previous_;
};

const char* const kTempPrefix = "tavix-update-";

// Whether `name` is one mkdtemp gives the pattern "tavix-update-XXXXXX".
bool is_download_dir_name(std::string_view name) {
  const std::string_view prefix = kTempPrefix;
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  const std::string_view random = name.substr(prefix.size());
  return std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether the directory holds the archive as a regular file and nothing else. An empty one
// is never taken for stale: it may be a running update's, made but not yet locked (the
// archive is written only once its directory is locked).
bool holds_only_the_archive(const fs::path& dir) {
  try {
    std::error_code ec;
    bool archive = false;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code ignored;
      if (entry.path().filename() != kArchiveName || entry.symlink_status(ignored).type() != fs::file_type::regular) {
        return false;
      }
      archive = true;
    }
    return archive && !ec;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

// Removes the download directories that earlier updates of this account left in the
// temporary area `temp_area` when they were killed (SIGKILL, power loss). Only what this
// program makes there is touched: a directory named "tavix-update-XXXXXX" as mkdtemp names
// it, owned by this account with mkdtemp's mode 0700, holding the archive alone, and
// not locked by an update that is still running (each run holds a lock on its own).
void remove_stale_downloads(const fs::path& temp_area) {
  try {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_area, ec)) {
      if (!is_download_dir_name(entry.path().filename().string())) continue;
      const int dir = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir < 0) continue;
      struct stat info {};
      const bool ours = ::fstat(dir, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700 &&
                        ::flock(dir, LOCK_EX | LOCK_NB) == 0;
      if (ours && holds_only_the_archive(entry.path())) {
        ::unlinkat(dir, kArchiveName, 0);
        ::rmdir(entry.path().c_str());
      }
      ::close(dir);
    }
  } catch (const fs::filesystem_error&) {
    // The temporary area could not be read to its end: what is left stays for a later update.
  }
}

// A private directory in the system's temporary area for the archive `name`, removed
// with its content when the update ends, also by a stop signal. Held locked while it
// lives, so that another update does not take it for a stale one.
class UpdateTempDir {
 public:
  explicit UpdateTempDir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(kTempPrefix) + "XXXXXX")).string();
    // No stop signal may end the command between the directory's making and the handler
    // that removes it.
    BlockedStopSignals blocked;
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
    // Another update's tidying never removes it while it is empty, and may hold its lock
    // for a moment while it looks inside: the lock is waited for.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    archive_ = path_ / name;
    if (archive_.string().size() < sizeof g_interrupt_archive) {
      std::strcpy(g_interrupt_archive, archive_.c_str());
      std::strcpy(g_interrupt_dir, path_.c_str());
      struct sigaction action {};
      action.sa_handler = remove_download_and_end;
      sigemptyset(&action.sa_mask);
      for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        // A signal the command was started to ignore (nohup) stays ignored.
        struct sigaction current {};
        if (::sigaction(kStopSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(kStopSignals[i], &action, &previous_[i]) == 0;
      }
    }
  }
  ~UpdateTempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
    restore_handlers();
    if (lock_ >= 0) ::close(lock_);
  }
  UpdateTempDir(const UpdateTempDir&) = delete;
  UpdateTempDir& operator=(const UpdateTempDir&) = delete;
  const fs::path& archive() const { return archive_; }
  // Removes it now, reporting a failure. The handlers stay until it is gone: a stop signal
  // meanwhile still removes what is left.
  void remove(const std::function<void()>& before = {}) {
    if (before) before();
    fs::remove_all(path_);
    path_.clear();
    restore_handlers();
  }

 private:
  void restore_handlers() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (installed_[i]) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

  fs::path path_;
  fs::path archive_;
  int lock_ = -1;
  struct sigaction previous_[std::size(kStopSignals)] {};
  bool installed_[std::size(kStopSignals)] = {};
};

// The detached signature, fetched with the archive's attempts and pauses; a signature
// that cannot be had after the last attempt fails like an invalid one.
void check_signature(const InstallRequest& request, const fs::path& archive) {
  std::optional<std::string> signature;
  for (int attempt = 1; attempt <= kUpdateMaxAttempts && !signature; ++attempt) {
    try {
      const SmallFetch answer = fetch_small_file(request.url + ".sig", 4096, request.transport);
      if (answer.status == 200) signature = answer.body;
    } catch (const std::exception&) {
    }
    if (!signature && attempt < kUpdateMaxAttempts) request.sleep(_update_retry_pause(attempt));
  }
  if (!signature || signature->size() != kSignatureSize ||
      !verify_update_signature(archive, *signature, request.public_key)) {
    throw std::runtime_error("Подпись обновления недействительна");
  }
}

// A stop signal is noted instead of acted on while it lives; the command then ends by it
// once the install directory is back as it was.
class DeferredInterrupt {
 public:
  DeferredInterrupt() {
    g_interrupt_seen = 0;
    g_interrupt_deferred = 1;
  }
  ~DeferredInterrupt() { g_interrupt_deferred = 0; }
  DeferredInterrupt(const DeferredInterrupt&) = delete;
  DeferredInterrupt& operator=(const DeferredInterrupt&) = delete;
  static int seen() { return g_interrupt_seen; }
};

// Ends the command by the noted signal once the download is removed, as it would have
// ended at once.
[[noreturn]] void end_by_signal(UpdateTempDir& temp, int signal_number) {
  temp.remove();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);  // not reached: the signal's default action ends the process
}

// The lines that follow the failure line when files could not be put back.
std::vector<std::string> not_restored_lines(const std::vector<NotRestored>& files) {
  std::vector<std::string> lines;
  for (const auto& file : files) {
    lines.push_back("    ✗ Не восстановлен: " + file.file.string() + " (прежняя версия: " + file.old_copy.string() + ")");
  }
  if (!files.empty()) lines.push_back("    ⚠ Каталог установки содержит файлы разных версий");
  return lines;
}

}  // namespace

common::DirectoryLock lock_install_dir(const fs::path& install_dir) {
  std::optional<common::DirectoryLock> lock = common::DirectoryLock::try_lock(install_dir);
  if (!lock) throw std::runtime_error("каталог установки уже обновляется другим процессом");
  return std::move(*lock);
}

void download_and_install(const InstallRequest& request) {
  remove_stale_downloads(fs::temp_directory_path());
  UpdateTempDir temp(kArchiveName);
  const fs::path& archive = temp.archive();
  const std::uint64_t total = _download_update(request.url, archive, request.out, request.sleep, request.transport);
  say(request.out, "    ✓ Загружено");
  step(request, "downloaded");

  say(request.out, "  Проверка целостности...");
  const auto size = static_cast<std::uint64_t>(fs::file_size(archive));
  if (total != 0 && size != total) {
    throw std::runtime_error("Размер не совпадает: " + std::to_string(size) + " / " + std::to_string(total) +
                             " байт");
  }
  check_signature(request, archive);
  check_update_archive(archive, request.transport.max_bytes);
  say(request.out, "    ✓ Целостность подтверждена");
  step(request, "checked");

  say(request.out, "  Распаковка...");
  ExtractOptions options{request.windows, request.transport.max_bytes, {}, {}};
  options.skipped = [&](const std::string& name) { say(request.out, "    ⚠ Пропущено: " + name); };
  {
    DeferredInterrupt deferred;
    options.interrupted = [&](std::string_view step) {
      const bool stop_asked = request.at_step && request.at_step(step);
      return stop_asked || DeferredInterrupt::seen() != 0;
    };
    try {
      extract_update(archive, request.install_dir, options);
    } catch (const ExtractFailure& failure) {
      if (DeferredInterrupt::seen() == 0) throw InstallFailure(failure.what(), not_restored_lines(failure.not_restored()));
      for (const auto& line : not_restored_lines(failure.not_restored())) say(request.out, line);
      end_by_signal(temp, DeferredInterrupt::seen());
    } catch (const std::exception&) {
      // A stop signal may also show as an interrupted system call rather than at a step.
      if (DeferredInterrupt::seen() == 0) throw;
      // Everything the extraction made is undone by now.
      end_by_signal(temp, DeferredInterrupt::seen());
    }
    // Signalled after the last step: the new version is in place; the command still ends.
    if (DeferredInterrupt::seen() != 0) end_by_signal(temp, DeferredInterrupt::seen());
  }
  say(request.out, "    ✓ Распаковано");
  step(request, "extracted");
  temp.remove([&] { step(request, "removing download"); });
}

}  // namespace tavix::update
