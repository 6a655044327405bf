#include "update/archive.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"

namespace tavix::update {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

ZipHandle open_archive(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(text);
  }
  return ZipHandle(archive);
}

std::string size_error(std::uint64_t max_total) {
  return "Распакованный размер обновления превышает " + std::to_string(max_total) + " байт";
}

std::string system_error_text(const fs::path& path) {
  return std::string(std::strerror(errno)) + ": " + path.string();
}

// Reads member `index` to its end, handing each piece to `sink`; false when the
// reader reports an error (a CRC mismatch shows on the last read).
template <class Sink>
bool read_member(zip_t* archive, zip_uint64_t index, std::uint64_t& counted, std::uint64_t max_total,
                 Sink&& sink) {
  ZipFileHandle file(zip_fopen_index(archive, index, 0));
  if (!file) return false;
  std::vector<char> buffer(262144);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    counted += static_cast<std::uint64_t>(n);
    if (counted > max_total) throw std::runtime_error(size_error(max_total));
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool is_symlink_member(zip_t* archive, zip_uint64_t index, mode_t& mode) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
  mode = unix_mode & 07777;
  return (unix_mode & S_IFMT) == S_IFLNK;
}

bool ends_with_lower(const fs::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  if (name.size() < suffix.size()) return false;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool moved_aside_on_windows(const fs::path& target) {
  return ends_with_lower(target, ".pyd") || ends_with_lower(target, ".dll") ||
         ends_with_lower(target, ".exe");
}

// A file written beside its target, waiting to be moved into place.
struct Staged {
  std::string member;     // the archive's name for it
  fs::path temp;
  fs::path target;
  fs::path kept;          // the replaced file's copy set aside (empty: nothing replaced yet)
  fs::path moved_aside;   // Windows road: the file in use renamed to "<name>.old"
  bool existed = false;   // the target was there before this update
  bool placed = false;    // the new file is in place
  bool written_over = false;  // the old file at the target was replaced, or opened to be written in place
};

// Puts the old file back from its copy `old` (the file moved aside, or the copy set
// aside): renamed over `target`, unless the copy is a second link to `target` itself (the
// target was never replaced), which is only removed. False when the file could not be put
// back; the copy then stays where it is.
bool put_back(const fs::path& old, const fs::path& target) {
  std::error_code ec;
  if (fs::equivalent(old, target, ec)) {
    fs::remove(old, ec);
    return true;
  }
  fs::rename(old, target, ec);
  return !ec;
}

// What the update made, undone when a later step fails: temporary files removed,
// replaced files put back from the copies set aside, new files and directories removed.
struct Staging {
  std::vector<Staged> files;
  std::vector<fs::path> created_dirs;  // in creation order
  std::vector<NotRestored> not_restored;

  void undo() {
    std::error_code ignored;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      Staged& staged = *it;
      fs::remove(staged.temp, ignored);
      if (staged.placed && !staged.existed) fs::remove(staged.target, ignored);
      if (!staged.moved_aside.empty()) {
        if (!put_back(staged.moved_aside, staged.target)) not_restored.push_back({staged.target, staged.moved_aside});
      } else if (!staged.kept.empty()) {
        if (!staged.written_over) {
          // The old file is still there, untouched: its copy is not needed.
          fs::remove(staged.kept, ignored);
        } else if (!put_back(staged.kept, staged.target)) {
          not_restored.push_back({staged.target, staged.kept});
        }
      }
    }
    files.clear();
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) fs::remove(*it, ignored);
    created_dirs.clear();
    std::reverse(not_restored.begin(), not_restored.end());  // in the archive's order
  }

  // After success: the copies set aside are no longer needed.
  void commit() {
    std::error_code ignored;
    for (const auto& staged : files) {
      if (!staged.kept.empty()) fs::remove(staged.kept, ignored);
    }
  }
};

// Creates the missing directories from `root` down to `root / relative`. Returns
// false (creating nothing further) when a symbolic link is met on the way.
bool make_dirs(const fs::path& root, const fs::path& relative, Staging& staging) {
  fs::path current = root;
  for (const auto& part : relative) {
    current /= part;
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return false;
      if (!S_ISDIR(info.st_mode)) throw std::runtime_error("не каталог: " + current.string());
      continue;
    }
    if (errno != ENOENT) throw std::runtime_error(system_error_text(current));
    if (::mkdir(current.c_str(), 0755) != 0) throw std::runtime_error(system_error_text(current));
    staging.created_dirs.push_back(current);
  }
  return true;
}

// "<target>.old" and the numbered "<target>.<n>.old" names a file in use is moved to.
fs::path old_name(const fs::path& target, int n) {
  return n == 0 ? fs::path(target.string() + ".old") : fs::path(target.string() + "." + std::to_string(n) + ".old");
}
constexpr int kOldNames = 100;

// Moves `target` aside as "<target>.old" (another free "*.old" name when a stale copy
// cannot be removed). Returns the name used, or an empty path when it could not be moved
// (the file may then be written in place).
fs::path move_aside(const fs::path& target) {
  std::error_code ec;
  fs::remove(old_name(target, 0), ec);
  int n = 0;
  while (n < kOldNames && fs::symlink_status(old_name(target, n), ec).type() != fs::file_type::not_found) ++n;
  if (n == kOldNames) return {};
  fs::rename(target, old_name(target, n), ec);
  return ec ? fs::path() : old_name(target, n);
}

// Sets the file at `target` aside under a free temporary name beside it: a second link to
// the same file where a later rename replaces only the name, a copy where the file may be
// written in place. Throws when neither can be made.
fs::path keep_copy(const fs::path& target, bool may_write_in_place) {
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-keep-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error(system_error_text(target));
  ::close(fd);
  const fs::path kept = pattern;
  std::error_code ec;
  fs::remove(kept, ec);
  if (!may_write_in_place) {
    fs::create_hard_link(target, kept, ec);
    if (!ec) return kept;
  }
  fs::copy_file(target, kept, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(kept, ignored);
    throw std::runtime_error(ec.message() + ": " + target.string());
  }
  return kept;
}

// Writes the bytes of `source` over the file `target` (created when missing). `opened`
// turns true once the target is opened for writing, from which point its old content is
// gone; a target that cannot be opened is left as it was.
std::error_code write_in_place(const fs::path& source, const fs::path& target, bool& opened) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, std::generic_category()};
  struct stat info {};
  const mode_t mode = ::fstat(in, &info) == 0 ? (info.st_mode & 07777) : 0644;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return {err, std::generic_category()};
  }
  opened = true;
  std::error_code ec;
  std::vector<char> buffer(262144);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !ec;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ec.assign(w < 0 ? errno : EIO, std::generic_category());
        break;
      }
      done += w;
    }
    if (ec) break;
  }
  if (::close(out) != 0 && !ec) ec.assign(errno, std::generic_category());
  ::close(in);
  return ec;
}

// Whether `name` is one this extraction gives its temporary files or the copies it sets
// aside: "." + a file name + ".update-" or ".update-keep-" + mkstemp's six letters or digits.
bool is_extraction_temporary_name(std::string_view name) {
  constexpr std::size_t kRandom = 6;
  if (name.size() < 1 + 1 + kRandom || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  if (!std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) return false;
  const std::string_view rest = name.substr(1, name.size() - 1 - kRandom);
  for (const std::string_view marker : {std::string_view(".update-keep-"), std::string_view(".update-")}) {
    if (rest.size() > marker.size() && rest.ends_with(marker)) return true;
  }
  return false;
}

// Whether `root / relative` is a directory reached without a symbolic link on the way.
bool plain_directory_below(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  for (const auto& part : relative) {
    current /= part;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

// Removes the temporary files and copies set aside that an extraction which never finished
// left in the directories the members of `archive` go to (failures ignored).
void remove_extraction_leftovers(zip_t* archive, const fs::path& install_dir) {
  std::set<fs::path> dirs{fs::path()};
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    if (const auto relative = member_target(name)) dirs.insert(relative->parent_path());
  }
  for (const fs::path& relative : dirs) {
    if (!plain_directory_below(install_dir, relative)) continue;
    try {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(install_dir / relative, ec)) {
        std::error_code ignored;
        if (is_extraction_temporary_name(entry.path().filename().string()) &&
            entry.symlink_status(ignored).type() == fs::file_type::regular) {
          fs::remove(entry.path(), ignored);
        }
      }
    } catch (const fs::filesystem_error&) {
      // A directory that cannot be read to its end keeps what is left: nothing depends on it.
    }
  }
}

// Windows road: the "*.old" names of this archive's members, left by this or an earlier
// update, are removed (a copy still in use stays; failures are ignored).
void remove_old_copies(const std::vector<Staged>& files) {
  std::error_code ec;
  for (const auto& staged : files) {
    for (int n = 0; n < kOldNames; ++n) {
      const fs::path old = old_name(staged.target, n);
      if (fs::symlink_status(old, ec).type() == fs::file_type::regular) fs::remove(old, ec);
    }
  }
}

// Ends the extraction when the operator asked to stop.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("Прервано") {}
};

}  // namespace

bool verify_update_signature(const fs::path& archive, std::string_view signature,
                             std::string_view public_key_base64) {
  if (signature.size() != 64) return false;
  std::string raw_key;
  try {
    raw_key = common::base64_decode(public_key_base64);
  } catch (const std::exception&) {
    return false;
  }
  if (raw_key.size() != 32) return false;

  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return false;
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  // Ed25519 signs the message whole: map the file rather than read it into memory.
  void* mapped = nullptr;
  if (length > 0) {
    mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);

  bool valid = false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
    static const unsigned char empty = 0;
    const auto* data = mapped ? static_cast<const unsigned char*>(mapped) : &empty;
    valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), data, length) == 1;
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (mapped) ::munmap(mapped, length);
  return valid;
}

void check_update_archive(const fs::path& archive_path, std::uint64_t max_total) {
  ZipHandle archive = open_archive(archive_path);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::uint64_t counted = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, 0);
    if (!read_member(archive.get(), index, counted, max_total, [](const char*, std::size_t) {})) {
      throw std::runtime_error(std::string("Повреждён архив (CRC): ") + (name ? name : "?"));
    }
  }
}

std::optional<fs::path> member_target(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (!text.empty() && text.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    if (parts.empty() && part.find(':') != std::string::npos) return std::nullopt;  // a drive
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  fs::path result;
  for (const auto& part : parts) result /= part;
  return result;
}

void extract_update(const fs::path& archive_path, const fs::path& install_dir, const ExtractOptions& options) {
  ZipHandle archive = open_archive(archive_path);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  Staging staging;
  std::uint64_t counted = 0;
  auto skip = [&](const std::string& name) {
    if (options.skipped) options.skipped(name);
  };
  auto check_interrupt = [&](std::string_view action, const std::string& member) {
    if (options.interrupted && options.interrupted(std::string(action) + " " + member)) throw Interrupted();
  };
  remove_extraction_leftovers(archive.get(), install_dir);
  try {
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const char* raw_name = zip_get_name(archive.get(), index, 0);
      if (!raw_name) continue;
      const std::string name = raw_name;
      check_interrupt("write", name);
      const auto relative = member_target(name);
      if (!relative) {
        skip(name);
        continue;
      }
      if (relative->empty()) continue;  // the install directory itself
      mode_t archive_mode = 0;
      if (is_symlink_member(archive.get(), index, archive_mode)) {
        skip(name);
        continue;
      }
      if (name.back() == '/' || name.back() == '\\') {
        if (!make_dirs(install_dir, *relative, staging)) skip(name);
        continue;
      }
      if (!make_dirs(install_dir, relative->parent_path(), staging)) {
        skip(name);
        continue;
      }
      const fs::path target = install_dir / *relative;
      mode_t mode = archive_mode != 0 ? (archive_mode & 0755) : 0644;
      struct stat existing {};
      bool existed = false;
      if (::lstat(target.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode)) {
          skip(name);
          continue;
        }
        if (S_ISDIR(existing.st_mode)) throw std::runtime_error("каталог на месте файла: " + target.string());
        mode = existing.st_mode & 07777;
        existed = true;
      }
      std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
      const int fd = ::mkstemp(pattern.data());
      if (fd < 0) throw std::runtime_error(system_error_text(target));
      staging.files.push_back(Staged{name, pattern, target, {}, {}, existed, false});
      bool write_failed = false;
      const bool read_ok = read_member(archive.get(), index, counted, options.max_total,
                                       [&](const char* data, std::size_t size) {
                                         while (size > 0 && !write_failed) {
                                           const ssize_t n = ::write(fd, data, size);
                                           if (n < 0 && errno == EINTR) continue;
                                           if (n <= 0) {
                                             write_failed = true;
                                             break;
                                           }
                                           data += n;
                                           size -= static_cast<std::size_t>(n);
                                         }
                                       });
      const bool finished = !write_failed && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
      const int saved_errno = errno;
      ::close(fd);
      if (!read_ok) throw std::runtime_error("Повреждён архив (CRC): " + name);
      errno = saved_errno;
      if (!finished) throw std::runtime_error(system_error_text(target));
    }
    for (Staged& staged : staging.files) {
      check_interrupt("move", staged.member);
      std::error_code ec;
      if (staged.existed) {
        if (options.windows && moved_aside_on_windows(staged.target)) staged.moved_aside = move_aside(staged.target);
        if (staged.moved_aside.empty()) staged.kept = keep_copy(staged.target, options.windows);
      }
      fs::rename(staged.temp, staged.target, ec);
      if (ec && options.windows) {
        // The file could not be replaced: write over it in place.
        ec = write_in_place(staged.temp, staged.target, staged.written_over);
        std::error_code ignored;  // a temporary file that stays is removed by the next update
        if (!ec) fs::remove(staged.temp, ignored);
      }
      if (ec) throw std::runtime_error(ec.message() + ": " + staged.target.string());
      staged.placed = true;
      staged.written_over = true;
    }
  } catch (const std::exception& error) {
    staging.undo();
    if (!staging.not_restored.empty()) throw ExtractFailure(error.what(), std::move(staging.not_restored));
    throw;
  } catch (...) {
    staging.undo();
    throw;
  }
  staging.commit();
  if (options.windows) remove_old_copies(staging.files);
}

}  // namespace tavix::update
