#include "update/install.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::size_t kSignatureSize = 64;
const char* const kArchiveName = "tavix-mcp-latest.zip";

// Paths the interrupt handler removes; written before the handler is installed.
char g_interrupt_archive[4096];
char g_interrupt_dir[4096];
// While files of the install directory are being written, Ctrl+C is only noted: the
// extraction stops at its next step and undoes what it made before the command ends.
volatile std::sig_atomic_t g_interrupt_deferred = 0;
volatile std::sig_atomic_t g_interrupt_seen = 0;

// Ctrl+C ends the command at once; the partial archive and its directory go with it.
extern "C" void remove_download_and_end(int signal_number) {
  if (g_interrupt_deferred) {
    g_interrupt_seen = 1;
    return;
  }
  ::unlink(g_interrupt_archive);
  ::rmdir(g_interrupt_dir);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// A private directory in the system's temporary area for the archive `name`, removed
// with its content when the update ends, also by Ctrl+C.
class UpdateTempDir {
 public:
  explicit UpdateTempDir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / "tavix-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
    archive_ = path_ / name;
    if (archive_.string().size() < sizeof g_interrupt_archive) {
      std::strcpy(g_interrupt_archive, archive_.c_str());
      std::strcpy(g_interrupt_dir, path_.c_str());
      struct sigaction action {};
      action.sa_handler = remove_download_and_end;
      sigemptyset(&action.sa_mask);
      handler_installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
    }
  }
  ~UpdateTempDir() {
    restore_handler();
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  UpdateTempDir(const UpdateTempDir&) = delete;
  UpdateTempDir& operator=(const UpdateTempDir&) = delete;
  const fs::path& archive() const { return archive_; }
  // Removes it now, reporting a failure.
  void remove() {
    restore_handler();
    fs::remove_all(path_);
    path_.clear();
  }

 private:
  void restore_handler() {
    if (handler_installed_) ::sigaction(SIGINT, &previous_, nullptr);
    handler_installed_ = false;
  }

  fs::path path_;
  fs::path archive_;
  struct sigaction previous_ {};
  bool handler_installed_ = false;
};

// The detached signature, fetched with the archive's attempts and pauses; a signature
// that cannot be had after the last attempt fails like an invalid one.
void check_signature(const InstallRequest& request, const fs::path& archive) {
  std::optional<std::string> signature;
  for (int attempt = 1; attempt <= _UPDATE_MAX_ATTEMPTS && !signature; ++attempt) {
    try {
      const SmallFetch answer = fetch_small_file(request.url + ".sig", 4096, request.transport);
      if (answer.status == 200) signature = answer.body;
    } catch (const std::exception&) {
    }
    if (!signature && attempt < _UPDATE_MAX_ATTEMPTS) request.sleep(_update_retry_pause(attempt));
  }
  if (!signature || signature->size() != kSignatureSize ||
      !verify_update_signature(archive, *signature, request.public_key)) {
    throw std::runtime_error("Подпись обновления недействительна");
  }
}

// Ctrl+C is noted instead of acted on while it lives; the command then ends by it once
// the install directory is back as it was.
class DeferredInterrupt {
 public:
  DeferredInterrupt() {
    g_interrupt_seen = 0;
    g_interrupt_deferred = 1;
  }
  ~DeferredInterrupt() { g_interrupt_deferred = 0; }
  DeferredInterrupt(const DeferredInterrupt&) = delete;
  DeferredInterrupt& operator=(const DeferredInterrupt&) = delete;
  static bool seen() { return g_interrupt_seen != 0; }
};

// Ends the command by Ctrl+C once the download is removed, as it would have ended at once.
[[noreturn]] void end_by_interrupt(UpdateTempDir& temp) {
  temp.remove();
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  std::_Exit(130);  // not reached: SIGINT's default action ends the process
}

}  // namespace

void download_and_install(const InstallRequest& request) {
  UpdateTempDir temp(kArchiveName);
  const fs::path& archive = temp.archive();
  const std::uint64_t total = _download_update(request.url, archive, request.out, request.sleep, request.transport);
  say(request.out, "    ✓ Загружено");

  say(request.out, "  Проверка целостности...");
  const auto size = static_cast<std::uint64_t>(fs::file_size(archive));
  if (total != 0 && size != total) {
    throw std::runtime_error("Размер не совпадает: " + std::to_string(size) + " / " + std::to_string(total) +
                             " байт");
  }
  check_signature(request, archive);
  check_update_archive(archive, request.transport.max_bytes);
  say(request.out, "    ✓ Целостность подтверждена");

  say(request.out, "  Распаковка...");
  ExtractOptions options{request.windows, request.transport.max_bytes, {}, {}};
  options.skipped = [&](const std::string& name) { say(request.out, "    ⚠ Пропущено: " + name); };
  {
    DeferredInterrupt deferred;
    options.interrupted = [&] { return DeferredInterrupt::seen() || (request.interrupted && request.interrupted()); };
    try {
      extract_update(archive, request.install_dir, options);
    } catch (const std::exception&) {
      // Ctrl+C may also show as an interrupted system call rather than at a step.
      if (!DeferredInterrupt::seen()) throw;
      // Everything the extraction made is undone by now.
      end_by_interrupt(temp);
    }
    // Pressed after the last step: the new version is in place; the command still ends.
    if (DeferredInterrupt::seen()) end_by_interrupt(temp);
  }
  say(request.out, "    ✓ Распаковано");
  temp.remove();
}

}  // namespace tavix::update
