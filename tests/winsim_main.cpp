// Test-only executable: the command line of tavix-mcp on a Windows road. The platform
// says "Windows" and takes its tools (the NSSM and sc stand-ins) from the directory
// named by TAVIX_WINSIM_DIR, which is also the install directory unless
// TAVIX_INSTALL_DIR names another. With TAVIX_WINSIM_PAUSES=log a pause between service
// steps does not wait: it is written into the stand-ins' call log (calls.log) as
// "<time>\tpause\t[\"<milliseconds>\"]", between the calls made before and after it.
// --update fetches from TAVIX_WINSIM_UPDATE_URL, trusts TAVIX_WINSIM_UPDATE_CA and checks
// signatures with TAVIX_WINSIM_UPDATE_KEY where these are set (an update storage stand-in),
// else from the build settings. Never installed or shipped.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "cli/cli.hpp"
#include "standin_platform.hpp"

namespace {

// Local time as the stand-ins stamp their calls: 2026-12-17T04:23:35.123456.
std::string iso_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return std::string(text) + fraction;
}

// Takes the value of the environment variable `name` into `value` when it is set.
void set_from_env(std::string& value, const char* name) {
  if (const char* set = std::getenv(name)) value = set;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("TAVIX_WINSIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "tavix-mcp-winsim: TAVIX_WINSIM_DIR must name the directory of the stand-in tools\n");
    return 2;
  }
  tavix::test::StandinWindowsPlatform platform(dir);
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  const char* pauses = std::getenv("TAVIX_WINSIM_PAUSES");
  if (pauses != nullptr && std::strcmp(pauses, "log") == 0) {
    const std::filesystem::path log = std::filesystem::path(dir) / "calls.log";
    sleep = [log](std::chrono::milliseconds pause) {
      std::ofstream(log, std::ios::app) << iso_now() << "\tpause\t[\"" << pause.count() << "\"]\n";
    };
  }
  tavix::cli::UpdateSource update;
  set_from_env(update.url, "TAVIX_WINSIM_UPDATE_URL");
  set_from_env(update.public_key, "TAVIX_WINSIM_UPDATE_KEY");
  set_from_env(update.ca_file, "TAVIX_WINSIM_UPDATE_CA");
  return tavix::cli::run(argc, argv, platform, sleep, update);
}
