#pragma once
// The update archive after its download: detached Ed25519 signature, CRC-checked
// read of every member, and extraction over the install directory.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::update {

// True when `signature` (64 raw bytes) is a valid Ed25519 signature of the file's
// bytes under `public_key_base64` (standard base64 of the 32-byte raw key).
bool verify_update_signature(const std::filesystem::path& archive, std::string_view signature,
                             std::string_view public_key_base64);

// Opens the archive and reads every member against its CRC-32. Throws
// std::runtime_error with the archive reader's text when it cannot be opened,
// "Повреждён архив (CRC): <name>" for the first member that fails, or a size error
// when the unpacked content exceeds `max_total` bytes.
void check_update_archive(const std::filesystem::path& archive, std::uint64_t max_total);

// Where a member named `name` lands below the install directory, as a relative path
// ("\" counts as "/"); nullopt for an absolute name, a drive name, a NUL or a ".."
// that leads out. An empty path means the install directory itself.
std::optional<std::filesystem::path> member_target(std::string_view name);

struct ExtractOptions {
  // Windows road: executables and libraries in place are first moved aside as
  // "<name>.old". Elsewhere every file is renamed over its target.
  bool windows = false;
  std::uint64_t max_total = 0;
  // Told the name of every member that is not written (unsafe name, symbolic link).
  std::function<void(const std::string& name)> skipped;
  // Asked at each named step: "write <member>" before a member is written beside its
  // target, "move <member>" before it is moved into place (<member> as the archive names
  // it); true ends the extraction as a failure (everything undone).
  std::function<bool(std::string_view step)> interrupted;
};


// A file of the install directory that a failed extraction wrote over and could not put
// back: its old content is in `old_copy`, beside it. (A file never written over is not one:
// the copy set aside for it is removed.)
struct NotRestored {
  std::filesystem::path file;
  std::filesystem::path old_copy;
};

// An extraction that failed and was undone, except for the files `not_restored()` names
// (the install directory then mixes versions).
class ExtractFailure : public std::runtime_error {
 public:
  ExtractFailure(const std::string& what, std::vector<NotRestored> not_restored)
      : std::runtime_error(what), not_restored_(std::move(not_restored)) {}
  const std::vector<NotRestored>& not_restored() const { return not_restored_; }

 private:
  std::vector<NotRestored> not_restored_;
};

// Writes the archive's files over `install_dir`: every member is first written to a
// temporary file beside its target, then all are moved into place; a failure while
// writing or moving, or an interruption, leaves the directory as it was: temporary files
// removed, replaced files restored from the copies set aside, new files and directories
// removed. Symbolic links (members, or on the way to a target) and unsafe names are
// skipped. A replaced file keeps its mode; a new one takes the archive's Unix mode masked
// to 0755. On the Windows road the "<member>.old" copies are removed afterwards (failures
// ignored). Before anything is written, what an earlier extraction that never finished (a
// killed process, a power loss) left in the directories the members go to is removed:
// regular files named as this function names its temporary files and copies set aside,
// ".<name>.update-XXXXXX" and ".<name>.update-keep-XXXXXX"; the caller holds the install
// directory's lock (lock_install_dir), so none of them is a running extraction's. No other
// file of `install_dir` is ever removed. A failure that could not put every file back
// throws ExtractFailure.
void extract_update(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                    const ExtractOptions& options);

}  // namespace tavix::update
