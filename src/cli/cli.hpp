#pragma once
// Command-line entry: console set-up, option parsing and dispatch to one command.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "cli/commands.hpp"

namespace tavix::common {
class Platform;
}

namespace tavix::cli {

// The control service's default base URL.
inline constexpr const char* DEFAULT_ACTIVATION_URL = build::kControlServiceUrl;
// The 1C configurations an instance can serve, in the order the wizards offer them.
inline const std::vector<std::string> VALID_ERP_TYPES{"8dot3bukh", "8dot3bukhbitappetitresto3", "8dot3upravlavto2"};

// The program's entry on this machine's platform; returns the exit status.
int main(int argc, char** argv);

// The same on a given platform (tests inject a Windows road): sets the console up,
// parses, and runs the tunnel mode or one command with the process's standard streams.
int run(int argc, char** argv, common::Platform& platform);
// The same with the pauses between service steps taken by `sleep` instead of waiting, and
// --update fetching from `update` (tests name a stand-in there).
int run(int argc, char** argv, common::Platform& platform, std::function<void(std::chrono::milliseconds)> sleep,
        UpdateSource update = {});

// Parses `args` (without the program name) and runs what they ask for with `ctx`:
// help (status 0), a usage error (status 2), the tunnel mode or one command.
int dispatch(const std::vector<std::string>& args, CommandContext& ctx);

}  // namespace tavix::cli
