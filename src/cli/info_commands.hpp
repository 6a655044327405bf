#pragma once
// The reporting commands: --list, --status ID, --commands, --version, --install, and
// the instance rows that the list and the bulk service commands share.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/instance_services.hpp"
#include "common/json.hpp"
#include "service/service_manager.hpp"

namespace tavix::cli {

// One stored instance as the list shows it; "?" stands for a value the record lacks.
struct InstanceRow {
  std::string instance_id;
  std::string display_name;
  std::string erp_type;
  service::ServiceState status;  // not_installed when the query failed
};

// The status words of the --list table and of the --status screen.
std::string list_status_label(service::ServiceState status);
std::string status_screen_label(service::ServiceState status);

// The row of one instance from its stored record (nothing when none could be loaded).
InstanceRow make_instance_row(const std::string& instance_id, const std::optional<common::Json>& record,
                              service::ServiceState status);

// Whole screens as printed, each line ending in a line break.
std::string list_screen(const std::vector<InstanceRow>& rows);
std::string list_body(const std::vector<InstanceRow>& rows);  // the list screen after the logo
std::string status_screen(std::string_view instance_id, const common::Json& record, service::ServiceState status);
std::string commands_screen();
std::string version_line();
std::string install_screen(std::string_view config_dir, std::string_view activation_url);

// "  ✗ Экземпляр '<id>' не найден"
std::string instance_not_found_line(std::string_view instance_id);

// Whether a loaded record counts as a stored instance (an empty map does not).
bool is_stored_record(const std::optional<common::Json>& record);

// One row per stored instance in id order; a status query that throws is logged at
// DEBUG and counts as not_installed. Errors reading the records are thrown.
std::vector<InstanceRow> _list_instances(InstanceServices& services);

// The commands: each prints its screen to `out` and returns.
void cmd_list(InstanceServices& services, std::ostream& out);
void cmd_status(InstanceServices& services, std::ostream& out, const std::string& instance_id);
void cmd_commands(std::ostream& out);
void cmd_version(std::ostream& out);
void cmd_install(std::ostream& out);

}  // namespace tavix::cli
