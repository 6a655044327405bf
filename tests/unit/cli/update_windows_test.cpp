// The self-update on the injected Windows road: the real service control drives the
// NSSM stand-in, the install directory is the stand-in's tool directory, the archive
// comes from the HTTPS update storage stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/instance_services.hpp"
#include "cli/self_update.hpp"
#include "service/service_manager.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"
#include "standin_platform.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/service_state_printer.hpp"
#include "support/test_env.hpp"
#include "support/update_stand_in.hpp"

namespace tavix::cli {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// A test publishes an archive with or without a signature, runs update(), then checks three
// things: the text in `out`, the files through installation() and the service calls through
// controls(). The three instances start out running, paused and stopped, so one update covers each
// case.
class WindowsUpdate : public testing::Test {
 protected:
  // The initializers use `tools` and `pki`, so both directories must be declared above the members
  // built from their paths.
  WindowsUpdate()
      : machine_id(test::machine_id_from_network_card(tools.path())),
        platform(tools.path()),
        services(platform),
        server(pki.path()) {
    test::install_standin_tools(tools.path());
    platform.set_env("TAVIX_INSTALL_DIR", std::nullopt);
    platform.set_env("USERPROFILE", "/home/operator");
    test::write_text(tools / "tavix-mcp.exe", "old exe");
    fs::permissions(tools / "tavix-mcp.exe", fs::perms::owner_all);  // a replaced file keeps this mode
    // A file in a subdirectory, so that replacing files is tested below the top level as well.
    test::write_text(tools / "lib/helper.dll", "old dll");
    for (const char* id : {"a", "b", "c"}) store(id);
    service_in_state("a", "SERVICE_RUNNING");
    service_in_state("b", "SERVICE_PAUSED");
    service_in_state("c", "SERVICE_STOPPED");
  }

  void store(const std::string& id) {
    settings::ActivationData record("tok", "conn-" + id, "Экземпляр " + id, "https://api.example");
    record.erp_type = "8dot3bukh";
    record.instance_id = id;
    settings::save_config(record, id);
  }
  void service_in_state(const std::string& id, const std::string& state) {
    test::set_standin_service_state(tools.path(), id, state);
  }
  // Without a value for `signature` the archive is published with none, which the update must
  // refuse.
  void publish(const std::string& archive, std::optional<std::string> signature) {
    server.publish(archive, std::move(signature));
  }
  // The signature covers the exact archive bytes and is made with the key whose public half
  // update() hands to the updater.
  void publish_signed(const std::string& archive) { publish(archive, key.sign(archive)); }

  // Stops and starts, in order (status queries left out).
  Calls controls() {
    Calls out;
    for (auto call : test::standin_calls(tools.path())) {
      // Erasing is unconditional here: pauses go to the `pauses` vector instead of the log, so
      // each logged call begins with the tool's file name.
      call.erase(call.begin());
      if (call.front() != "status") out.push_back(call);
    }
    // Reading also empties the log, so each call returns what happened since the previous one.
    // Calling it twice for the same update would give an empty list the second time.
    fs::remove(tools / "calls.log");
    return out;
  }
  // The install directory's files without the stand-ins' own bookkeeping.
  std::vector<std::string> installation() {
    std::vector<std::string> out;
    for (const auto& entry : test::snapshot_tree(tools.path())) {
      // The call log and the service states change with each update, even a failed one, and would
      // spoil a comparison of before and after.
      if (!entry.starts_with("calls.log") && !entry.starts_with("nssm_state")) out.push_back(entry);
    }
    return out;
  }
  // Runs one complete update with time replaced: a sleep is only recorded, and the clock stands
  // still at 0, so no test waits.
  void update() {
    UpdateDeps deps(platform, services, out);
    deps.sleep = [this](double s) { pauses.push_back(s); };
    deps.monotonic = [] { return 0.0; };
    deps.install_dir = service::install_dir(platform);
    deps.binary_path = service::binary_path(platform);
    deps.url = server.archive_url();
    deps.public_key = key.public_key_base64();
    // The server's certificate comes from a test authority, so the transport has to be told to
    // accept that one.
    deps.transport.ca_file = server.ca_file().string();
    run_update(deps);
  }

  test::ScopedConfigDir config;
  test::TempDir tools;
  test::TempDir pki;
  settings::ScopedMachineIdSources machine_id;
  test::StandinWindowsPlatform platform;
  SystemInstanceServices services;
  test::UpdateServer server;
  test::SigningKey key;
  // Text piles up across updates, which is why the tests empty it before each run.
  std::ostringstream out;
  std::vector<double> pauses;
};

// Everything is stopped before anything is started. b is paused and must be continued before it
// can be stopped. c was stopped beforehand and does not appear, so an update never starts it.
const Calls kStopsAndStarts{{"stop", "TavixMCP-a"},     {"continue", "TavixMCP-b"}, {"stop", "TavixMCP-b"},
                            {"start", "TavixMCP-a"},    {"start", "TavixMCP-b"}};

TEST_F(WindowsUpdate, TwoUpdatesInARowReplaceTheFilesAndRestartTheServices) {
  for (const std::string version : {"v2.0.0", "v2.0.1"}) {
    SCOPED_TRACE(version);
    // The new executable is a shell script that the test host can run. It echoes the same version
    // line that is expected at the end of the update's output.
    const std::string exe = "#!/bin/sh\necho 'tavix-mcp " + version + "'\n";
    publish_signed(test::make_zip({{"tavix-mcp.exe", exe, 0100755}, {"lib/helper.dll", "dll " + version}}));
    out.str("");
    update();
    EXPECT_NE(out.str().find("  ✓ Обновление завершено\n  tavix-mcp " + version + "\n"), std::string::npos)
        << out.str();
    EXPECT_EQ(test::read_text(tools / "tavix-mcp.exe"), exe);
    EXPECT_EQ(test::read_text(tools / "lib/helper.dll"), "dll " + version);
    // No renamed old files may remain, as the second round has to find the directory as clean as
    // the first did.
    EXPECT_FALSE(fs::exists(tools / "tavix-mcp.exe.old"));
    EXPECT_FALSE(fs::exists(tools / "lib/helper.dll.old"));
    EXPECT_EQ(controls(), kStopsAndStarts);
    EXPECT_EQ(service::service_status(platform, "a"), service::ServiceState::running);
    EXPECT_EQ(service::service_status(platform, "b"), service::ServiceState::running);
    EXPECT_EQ(service::service_status(platform, "c"), service::ServiceState::stopped);
    // The update leaves b running, so it is paused again to make the next round produce the same
    // calls.
    service_in_state("b", "SERVICE_PAUSED");
  }
  // The stand-in NSSM in the install directory is a symbolic link: never written through.
  EXPECT_TRUE(fs::is_symlink(tools / "nssm.exe"));
}

TEST_F(WindowsUpdate, AfterEveryFailureTheInstallationIsUnchangedAndTheServicesRunAgain) {
  const std::string good = test::make_zip({{"tavix-mcp.exe", "new exe", 0100755}});
  std::string bad_crc = test::make_zip({{"tavix-mcp.exe", "PAYLOAD-NEW", 0100755}});
  // Turns "PAYLOAD-NEW" into "PXYLOAD-NEW" inside the finished archive while the stored checksum
  // stays as it was. This works because the archive holds the payload uncompressed, so its text
  // can be found.
  bad_crc[bad_crc.find("PAYLOAD-NEW") + 1] = 'X';
  struct Case {
    std::string name;
    std::string archive;
    std::optional<std::string> signature;
    std::string error;
  };
  // The damaged archive carries a valid signature of its own bytes, so the checksum is what fails.
  // The second case pairs the good archive with a signature made for the other one. A missing
  // signature gives the same message as a wrong one.
  const std::vector<Case> cases = {
      {"bad CRC", bad_crc, key.sign(bad_crc), "Повреждён архив (CRC): tavix-mcp.exe"},
      {"bad signature", good, key.sign(bad_crc), "Подпись обновления недействительна"},
      {"missing signature", good, std::nullopt, "Подпись обновления недействительна"},
  };
  // Taken once before the loop, so each failure is compared with the original installation and not
  // with the result of the previous case.
  const auto before = installation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.archive, c.signature);
    out.str("");
    update();
    EXPECT_NE(out.str().find("    ✗ Ошибка: " + c.error + "\n\n  Восстановление служб после ошибки...\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(installation(), before);
    // The services that were active are started again after the failure, with the same calls as in
    // a successful update.
    EXPECT_EQ(controls(), kStopsAndStarts);
    service_in_state("b", "SERVICE_PAUSED");
  }
}

}  // namespace
}  // namespace tavix::cli
