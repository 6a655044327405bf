/*
 * Checks a release archive and writes its contents over the install directory. One entry point
 * verifies the detached Ed25519 signature over the whole file, one reads every member to prove it
 * unpacks within the size limit, and extract_update installs; each opens the archive anew, and
 * extract_update does not call the other two, so their order is up to the caller. Installation has
 * two phases: all members are first written to temporary files beside their targets, and only when
 * every one is complete are they renamed into place. A failure in the first phase is undone
 * through Staging.
 */
#include "cli/update_archive.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"

namespace tavix::cli {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which suits a handle opened
  // read-only.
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
    // The text is copied into a string before zip_error_fini, which releases what the error object
    // holds.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(text);
  }
  return ZipHandle(archive);
}

std::string size_error(std::uint64_t max_total) {
  return "Распакованный размер обновления превышает " + std::to_string(max_total) + " байт";
}

// Reads errno, so it must be called before any other call that could change it.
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
    // `counted` belongs to the caller and runs on across members, so the limit covers the archive
    // as a whole and counts bytes really unpacked, not sizes the archive declares. With a limit of
    // 100, a member of 60 bytes passes and a following one of 50 throws at 110, before that piece
    // reaches the sink. Exactly 100 is allowed.
    counted += static_cast<std::uint64_t>(n);
    if (counted > max_total) throw std::runtime_error(size_error(max_total));
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Also hands back the permission bits through `mode`, which stays 0 when the entry carries no Unix
// attributes.
bool is_symlink_member(zip_t* archive, zip_uint64_t index, mode_t& mode) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // The Unix mode sits in the upper 16 bits. Attributes 0x81ED0000 give 0100755: a regular file
  // with mode 0755. A value of 0120777 there has the link type, and the result is true.
  const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
  mode = unix_mode & 07777;
  return (unix_mode & S_IFMT) == S_IFLNK;
}

// Only the file name is lowered, so `suffix` must be passed in lower case: "Core.DLL" matches
// ".dll".
bool ends_with_lower(const fs::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  if (name.size() < suffix.size()) return false;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The kinds of file that extract_update renames out of the way before putting the new one in
// place, when the windows option is set.
bool moved_aside_on_windows(const fs::path& target) {
  return ends_with_lower(target, ".pyd") || ends_with_lower(target, ".dll") ||
         ends_with_lower(target, ".exe");
}

// A file written beside its target, waiting to be moved into place.
struct Staged {
  fs::path temp;
  fs::path target;
};

// What the staging made, undone when a later step fails.
struct Staging {
  std::vector<Staged> files;
  std::vector<fs::path> created_dirs;  // in creation order

  void undo() {
    std::error_code ignored;
    // Files go before directories, and directories in reverse order of creation, because
    // fs::remove deletes a directory only when it is empty. One that has gained other content
    // stays.
    for (const auto& staged : files) fs::remove(staged.temp, ignored);
    files.clear();
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) fs::remove(*it, ignored);
    created_dirs.clear();
  }
};

// Creates the missing directories from `root` down to `root / relative`. Returns
// false (creating nothing further) when a symbolic link is met on the way.
bool make_dirs(const fs::path& root, const fs::path& relative, Staging& staging) {
  fs::path current = root;
  for (const auto& part : relative) {
    current /= part;
    struct stat info {};
    // lstat looks at the link itself; stat would follow it, and files could then be written
    // outside the install directory.
    if (::lstat(current.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return false;
      if (!S_ISDIR(info.st_mode)) throw std::runtime_error("не каталог: " + current.string());
      continue;
    }
    if (errno != ENOENT) throw std::runtime_error(system_error_text(current));
    if (::mkdir(current.c_str(), 0755) != 0) throw std::runtime_error(system_error_text(current));
    // Only directories made here are recorded, so undo leaves those that existed before. `root`
    // itself is neither checked nor created.
    staging.created_dirs.push_back(current);
  }
  return true;
}

// Moves `target` aside as "<target>.old" (another free "*.old" name when a stale copy
// cannot be removed); a failure is ignored, as the file may then be written in place.
void move_aside(const fs::path& target) {
  std::error_code ec;
  fs::path aside = target.string() + ".old";
  fs::remove(aside, ec);
  // If "a.dll.old" cannot be removed, "a.dll.1.old" is tried, then "a.dll.2.old", up to 99. All
  // these names end in ".old", which is what remove_old_copies looks for.
  for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found && n < 100; ++n) {
    aside = target.string() + "." + std::to_string(n) + ".old";
  }
  fs::rename(target, aside, ec);
}

void remove_old_copies(const fs::path& install_dir) {
  std::error_code ec;
  // Paths are collected first and deleted after the walk, so the directory does not change under
  // the iterator. Any regular file ending in ".old" goes, whoever made it; one that cannot be
  // removed is passed over.
  std::vector<fs::path> old_files;
  for (fs::recursive_directory_iterator it(install_dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().filename().string().ends_with(".old")) {
      old_files.push_back(it->path());
    }
  }
  for (const auto& path : old_files) fs::remove(path, ec);
}

}  // namespace

// `signature` is the raw 64 bytes, not text, while the key comes as base64 of 32 raw bytes. Every
// failure, from a malformed key to an unreadable file, gives false rather than an exception.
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
  // mmap refuses a length of zero, so an empty file stays unmapped and is verified through the
  // `empty` byte with length 0.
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
  // No digest is named, as Ed25519 hashes internally and the library rejects a separate one.
  if (key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
    static const unsigned char empty = 0;
    const auto* data = mapped ? static_cast<const unsigned char*>(mapped) : &empty;
    // Compared with 1 because the call can also return a negative value on error, which would
    // otherwise convert to true.
    valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), data, length) == 1;
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (mapped) ::munmap(mapped, length);
  return valid;
}

// Unpacks everything into a sink that drops the data, so a damaged member or an excessive total is
// found without writing to disk.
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

// Maps a member name to a path below the install directory, or to nothing when it would lead
// outside. "lib\a.dll" becomes "lib/a.dll" and "a/../b" becomes "b"; "/x", "../x" and "C:/x" are
// refused. A name such as "./" gives an empty path, which the caller must handle apart from a
// refusal.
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
    // The colon is looked for while no part has been kept, so "a/../C:/x" is refused as well,
    // whereas "docs/a:b" passes.
    if (parts.empty() && part.find(':') != std::string::npos) return std::nullopt;  // a drive
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Going up is resolved on the collected parts, without the file system; with none left, the
      // name would climb above the root.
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
  try {
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const char* raw_name = zip_get_name(archive.get(), index, 0);
      if (!raw_name) continue;
      const std::string name = raw_name;
      const auto relative = member_target(name);
      // Refused names, like links below, are skipped without an error: the rest of the archive is
      // still installed.
      if (!relative || relative->empty()) continue;
      mode_t archive_mode = 0;
      if (is_symlink_member(archive.get(), index, archive_mode)) continue;

      if (name.back() == '/' || name.back() == '\\') {
        make_dirs(install_dir, *relative, staging);
        continue;
      }
      if (!make_dirs(install_dir, relative->parent_path(), staging)) continue;
      const fs::path target = install_dir / *relative;
      // Masking with 0755 takes write permission from group and others and drops the set-id bits:
      // 0664 becomes 0644. The default 0644 serves entries without a Unix mode.
      mode_t mode = archive_mode != 0 ? (archive_mode & 0755) : 0644;
      struct stat existing {};
      if (::lstat(target.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode)) continue;
        if (S_ISDIR(existing.st_mode)) throw std::runtime_error("каталог на месте файла: " + target.string());
        // A file being replaced passes its present permissions on to the new one, whatever the
        // archive says.
        mode = existing.st_mode & 07777;
      }

      // The temporary file lies in the target's own directory so that the later rename stays on
      // one file system.
      std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
      const int fd = ::mkstemp(pattern.data());
      if (fd < 0) throw std::runtime_error(system_error_text(target));
      // mkstemp has put the real name into `pattern`. The file is recorded before any data is
      // written, so undo also removes a half-written one.
      staging.files.push_back(Staged{pattern, target});
      bool write_failed = false;
      const bool read_ok = read_member(archive.get(), index, counted, options.max_total,
                                       [&](const char* data, std::size_t size) {
                                         // write may take only part of the piece, hence the loop.
                                         // After a failure the sink ignores further data while
                                         // read_member runs on to the end.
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
      // mkstemp creates the file for its owner only, so the mode is set explicitly. fsync puts the
      // data on disk before a rename can make the file visible under its final name.
      const bool finished = !write_failed && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
      const int saved_errno = errno;
      ::close(fd);
      if (!read_ok) throw std::runtime_error("Повреждён архив (CRC): " + name);
      // close may have changed errno, and system_error_text reads it.
      errno = saved_errno;
      if (!finished) throw std::runtime_error(system_error_text(target));
    }
  } catch (...) {
    staging.undo();
    throw;
  }

  // From here on the installation changes. Files are replaced in archive order, so if two members
  // share a target, the later one wins.
  for (std::size_t i = 0; i < staging.files.size(); ++i) {
    const Staged& staged = staging.files[i];
    std::error_code ec;
    if (options.windows && moved_aside_on_windows(staged.target) && fs::exists(staged.target, ec)) {
      move_aside(staged.target);
    }
    fs::rename(staged.temp, staged.target, ec);
    if (ec && options.windows) {
      // The file could not be replaced: write over it in place.
      std::error_code copy_ec;
      fs::copy_file(staged.temp, staged.target, fs::copy_options::overwrite_existing, copy_ec);
      fs::remove(staged.temp, ec);
      // The result of the copy decides; failing to delete the temporary file does not count as an
      // error.
      ec = copy_ec;
    }
    if (ec) {
      std::error_code ignored;
      // Temporary files from the failed one onward are removed. Those before `i` have already
      // become their targets and stay in place.
      for (std::size_t j = i; j < staging.files.size(); ++j) fs::remove(staging.files[j].temp, ignored);
      throw std::runtime_error(ec.message() + ": " + staged.target.string());
    }
  }
  remove_old_copies(install_dir);
}

}  // namespace tavix::cli
