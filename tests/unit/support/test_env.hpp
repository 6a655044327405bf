#pragma once
// Shared test helpers: temporary directories, scoped environment variables and
// running an independent Python script as a cross-check.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavix::test {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Points TAVIX_CONFIG_DIR at a fresh temporary directory for the scope and makes
// the process forget any configuration directory it had fixed.
class ScopedConfigDir {
 public:
  ScopedConfigDir();
  ~ScopedConfigDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs /usr/bin/python3 with `script` as its program text (via -c) and `args`,
// feeding `input` on standard input.
ProcessResult run_python(const std::string& script, const std::vector<std::string>& args = {},
                         const std::string& input = "");

void write_text(const std::filesystem::path& path, const std::string& bytes);
std::string read_text(const std::filesystem::path& path);

}  // namespace tavix::test
