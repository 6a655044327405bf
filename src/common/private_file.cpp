#include "common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless released.
class TempFileGuard {
 public:
  TempFileGuard(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFileGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes the descriptor, reporting a failed close (the last chance to see a write error).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write temporary file", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Makes the rename itself durable; a directory that cannot be synced changes nothing about the file.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_private_file(const fs::path& path, std::string_view data) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir);

  // mkostemp creates the file with O_CREAT|O_EXCL and mode 0600 under a fresh name.
  std::string name_template = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
  std::vector<char> buf(name_template.begin(), name_template.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create temporary file", fs::path(name_template), errno);
  TempFileGuard temp(fd, fs::path(buf.data()));

  // The umask may have taken bits away: set exactly owner read/write.
  if (::fchmod(temp.fd(), S_IRUSR | S_IWUSR) != 0) fail("cannot set mode of temporary file", temp.path(), errno);
  write_all(temp.fd(), data, temp.path());
  if (::fsync(temp.fd()) != 0) fail("cannot flush temporary file", temp.path(), errno);
  if (temp.close() != 0) fail("cannot close temporary file", temp.path(), errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) fail("cannot replace file", path, errno);
  temp.keep();
  sync_directory(dir);
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tavix::common
