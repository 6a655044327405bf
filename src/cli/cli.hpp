#pragma once
// Command-line entry: option parsing and dispatch.

namespace tavix::cli {

// The program's version string.
inline constexpr const char* kVersion = "1.6.7";

int main(int argc, char** argv);

}  // namespace tavix::cli
