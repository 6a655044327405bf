#include "cli/self_update.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "cli/info_commands.hpp"
#include "cli/screen.hpp"
#include "cli/update_archive.hpp"
#include "common/text.hpp"

namespace tavix::cli {

namespace fs = std::filesystem;

namespace {

constexpr double kStopWaitSeconds = 30;
constexpr std::chrono::milliseconds kVersionTimeout{10'000};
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
void check_signature(const UpdateDeps& deps, const fs::path& archive) {
  std::optional<std::string> signature;
  for (int attempt = 1; attempt <= _UPDATE_MAX_ATTEMPTS && !signature; ++attempt) {
    try {
      const SmallFetch answer = fetch_small_file(deps.url + ".sig", 4096, deps.transport);
      if (answer.status == 200) signature = answer.body;
    } catch (const std::exception&) {
    }
    if (!signature && attempt < _UPDATE_MAX_ATTEMPTS) deps.sleep(std::min(std::pow(2.0, attempt), 30.0));
  }
  if (!signature || signature->size() != kSignatureSize ||
      !verify_update_signature(archive, *signature, deps.public_key)) {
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

// Steps from the download to the extraction; throws with the text of the first failure.
void download_and_install(const UpdateDeps& deps) {
  UpdateTempDir temp(kArchiveName);
  const fs::path& archive = temp.archive();
  const std::uint64_t total = _download_update(deps.url, archive, deps.out, deps.sleep, deps.transport);
  print_line(deps.out, "    ✓ Загружено");

  print_line(deps.out, "  Проверка целостности...");
  const auto size = static_cast<std::uint64_t>(fs::file_size(archive));
  if (total != 0 && size != total) {
    throw std::runtime_error("Размер не совпадает: " + std::to_string(size) + " / " + std::to_string(total) +
                             " байт");
  }
  check_signature(deps, archive);
  check_update_archive(archive, deps.transport.max_bytes);
  print_line(deps.out, "    ✓ Целостность подтверждена");

  print_line(deps.out, "  Распаковка...");
  ExtractOptions options{deps.platform.is_windows(), deps.transport.max_bytes, {}, {}};
  options.skipped = [&](const std::string& name) { print_line(deps.out, "    ⚠ Пропущено: " + name); };
  {
    DeferredInterrupt deferred;
    options.interrupted = [&] { return DeferredInterrupt::seen() || (deps.interrupted && deps.interrupted()); };
    try {
      extract_update(archive, deps.install_dir, options);
    } catch (const std::exception&) {
      // Ctrl+C may also show as an interrupted system call rather than at a step.
      if (!DeferredInterrupt::seen()) throw;
      // Everything the extraction made is undone by now.
      end_by_interrupt(temp);
    }
    // Pressed after the last step: the new version is in place; the command still ends.
    if (DeferredInterrupt::seen()) end_by_interrupt(temp);
  }
  print_line(deps.out, "    ✓ Распаковано");
  temp.remove();
}

std::string version_text(const UpdateDeps& deps) {
  try {
    common::RunOptions options;
    options.timeout = kVersionTimeout;
    const common::RunResult result = deps.platform.run({deps.binary_path.string(), "--version"}, options);
    if (result.timed_out) return "";
    std::string text = common::strip(result.out);
    if (text.empty()) text = common::strip(result.err);
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void run_update(const UpdateDeps& deps) {
  std::ostream& out = deps.out;
  print_heading(out, "  TAVIX MCP — Обновление");

  std::vector<std::string> was_running;
  const std::vector<InstanceRow> rows = _list_instances(deps.services);
  if (!rows.empty()) {
    print_line(out, "  Остановка служб...");
    for (const auto& row : rows) {
      const std::string& id = row.instance_id;
      const std::string status = deps.services.service_status(id);
      if (status != "running" && status != "paused") continue;
      if (deps.services.stop_service(id)) {
        print_line(out, "    ✓ TavixMCP-" + id + " остановлена");
        was_running.push_back(id);
      } else {
        print_line(out, "    ✗ TavixMCP-" + id + " — ошибка остановки");
      }
    }
    print_line(out);
  }

  if (!was_running.empty()) {
    print_line(out, "  Ожидание освобождения файлов...");
    const double deadline = deps.monotonic() + kStopWaitSeconds;
    while (deps.monotonic() < deadline) {
      bool all_stopped = true;
      for (const auto& id : was_running) {
        const std::string status = deps.services.service_status(id);
        if (status != "stopped" && status != "not_installed") all_stopped = false;
      }
      if (all_stopped) break;
      deps.sleep(1);
    }
    deps.sleep(2);
    print_line(out, "    ✓ Службы остановлены");
    print_line(out);
  }

  print_line(out, "  Загрузка последней версии...");
  try {
    download_and_install(deps);
  } catch (const std::exception& error) {
    print_line(out, std::string("    ✗ Ошибка: ") + error.what());
    print_line(out);
    if (!was_running.empty()) {
      print_line(out, "  Восстановление служб после ошибки...");
      for (const auto& id : was_running) deps.services.start_service(id, std::nullopt);
    }
    return;
  }

  if (!was_running.empty()) {
    print_line(out, "  Запуск служб...");
    for (const auto& id : was_running) {
      if (deps.services.start_service(id, std::nullopt)) {
        print_line(out, "    ✓ TavixMCP-" + id + " запущена");
      } else {
        print_line(out, "    ✗ TavixMCP-" + id + " — ошибка запуска");
      }
    }
    print_line(out);
  }
  print_line(out, "  ✓ Обновление завершено");
  const std::string version = version_text(deps);
  print_line(out, version.empty() ? std::string("  Версия: (см. tavix-mcp --version)") : "  " + version);
  print_line(out);
  print_line(out, rule(kNarrowRule));
}

}  // namespace tavix::cli
