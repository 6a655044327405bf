/*
 * Plays the storage side of a self-update and builds the material it serves. UpdateServer keeps
 * the published archive, its signature and two fault queues under one mutex; each request reaches
 * answer, which takes at most one fault from the queue of the requested path and bends the correct
 * reply accordingly. write_zip and make_zip produce archives, SigningKey produces signatures, and
 * snapshot_tree records a directory so that its state before and after can be compared. Publish
 * before the first request, or the archive is served empty.
 */
#include "support/update_stand_in.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/crypto.hpp"

namespace tavix::test {

namespace fs = std::filesystem;

namespace {
StandInAnswer reply(int status, StandInHeaders headers, std::string body) {
  StandInAnswer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}
}  // namespace

// pki_ is declared ahead of http_ and so has its certificate ready; http_ comes last, so the mutex
// and queues that answer uses exist before it and outlive it.
UpdateServer::UpdateServer(const fs::path& pki_dir)
    : pki_(make_test_pki(pki_dir, "IP:127.0.0.1,DNS:localhost")),
      http_([this](const StandInRequest& request) { return answer(request); },
            StandInTls{pki_.server_cert, pki_.server_key}) {}

void UpdateServer::publish(std::string archive, std::optional<std::string> signature) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(archive);
  signature_ = std::move(signature);
}

void UpdateServer::push_fault(UpdateFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void UpdateServer::push_signature_fault(UpdateFault fault) {
  std::lock_guard lock(mutex_);
  signature_faults_.push_back(std::move(fault));
}

std::size_t UpdateServer::signature_requests() const {
  std::size_t count = 0;
  for (const auto& request : http_.requests()) count += request.target == std::string(kPath) + ".sig";
  return count;
}

std::string UpdateServer::archive_url() const { return http_.url(kPath); }

std::vector<StandInRequest> UpdateServer::archive_requests() const {
  std::vector<StandInRequest> result;
  for (auto& request : http_.requests()) {
    if (request.target == kPath) result.push_back(std::move(request));
  }
  return result;
}

StandInAnswer UpdateServer::answer(const StandInRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.target == std::string(kPath) + ".sig") {
    if (!signature_faults_.empty()) {
      const UpdateFault fault = signature_faults_.front();
      signature_faults_.pop_front();
      if (fault.kind == UpdateFault::Kind::drop_after) {
        StandInAnswer cut;
        // The head announces 64 bytes, the length of an Ed25519 signature, whatever is sent: with
        // bytes 10, ten follow and the connection closes. The min keeps the body from exceeding
        // the announcement.
        cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" +
                  signature_.value_or("").substr(0, std::min<std::size_t>(fault.bytes, 64));
        cut.close_after = true;
        return cut;
      }
      return reply(fault.status, {}, "");
    }
    if (!signature_) return reply(404, {}, "not found");
    return reply(200, {{"Content-Type", "application/octet-stream"}}, *signature_);
  }
  if (request.target != kPath) return reply(404, {}, "not found");

  // Taken before the Range is looked at, so a fault is used up even where it changes nothing, such
  // as wrong_offset on a request without a Range.
  std::optional<UpdateFault> fault;
  if (!faults_.empty()) {
    fault = faults_.front();
    faults_.pop_front();
  }
  const std::size_t size = archive_.size();
  bool ranged = false;
  std::size_t from = 0;
  if (const auto range = request.header("Range"); range && range->rfind("bytes=", 0) == 0) {
    ranged = true;
    // stoull stops at the dash: "bytes=100-199" gives 100, and the end is ignored, so the reply
    // runs to the archive's last byte.
    from = std::stoull(range->substr(6));
  }
  using Kind = UpdateFault::Kind;
  if (fault && fault->kind == Kind::status) return reply(fault->status, {}, "");
  if (fault && fault->kind == Kind::redirect) {
    return reply(302, {{"Location", fault->location}}, "");
  }
  if (fault && fault->kind == Kind::ignore_range) ranged = false;
  if (fault && fault->kind == Kind::wrong_offset && ranged) {
    return reply(206, {{"Content-Range", "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)}},
                 archive_);
  }

  StandInAnswer normal;
  // For 1000 bytes, an offset of 999 yields one byte and 1000 yields 416. An empty archive refuses
  // every offset here, so size - 1 below cannot wrap.
  if (ranged && from >= size) {
    return reply(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
  }
  if (ranged) {
    const std::size_t total = (fault && fault->kind == Kind::wrong_total) ? fault->bytes : size;
    normal = reply(206,
                   {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                          "/" + std::to_string(total)}},
                   archive_.substr(from));
  } else {
    normal = reply(200, {}, archive_);
  }
  if (fault && fault->kind == Kind::stall_after) {
    const std::size_t cut = std::min(fault->bytes, normal.body.size());
    normal.chunks = {{0.0, normal.body.substr(0, cut)}, {60.0, normal.body.substr(cut)}};
  }
  // Head written by hand to announce the whole body while only part follows: Content-Length 1000
  // with 300 bytes sent, for example.
  if (fault && fault->kind == Kind::drop_after) {
    std::string head = "HTTP/1.1 " + std::to_string(normal.status) + " X\r\n";
    for (const auto& [name, value] : normal.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(normal.body.size()) + "\r\n\r\n";
    normal.raw = head + normal.body.substr(0, std::min(fault->bytes, normal.body.size()));
    normal.close_after = true;
  }
  return normal;
}

namespace {
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
}  // namespace

void write_zip(const fs::path& path, const std::vector<ZipMember>& members) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& member : members) {
    zip_int64_t index = -1;
    if (member.directory) {
      index = zip_dir_add(archive.get(), member.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The 0 leaves the buffer with the caller: libzip reads member.data only at zip_close, so
      // members must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive.get(), member.data.data(), member.data.size(), 0);
      index = zip_file_add(archive.get(), member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // zip_file_add owns the source once it succeeds; after a failure it is still ours to free.
      if (index < 0) zip_source_free(source);
      if (index >= 0) zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error("zip: cannot add " + member.name);
    // Unix keeps st_mode in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
    if (member.mode != 0) {
      zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(member.mode) << 16);
    }
  }
  // A successful zip_close frees the archive, so the pointer is released to keep zip_discard off
  // it; after a failure the archive still exists and the deleter frees it.
  if (zip_close(archive.get()) != 0) throw std::runtime_error("zip_close failed");
  (void)archive.release();
}

std::string make_zip(const std::vector<ZipMember>& members) {
  TempDir dir;
  write_zip(dir / "a.zip", members);
  return read_text(dir / "a.zip");
}

SigningKey::SigningKey() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_) throw std::runtime_error("Ed25519 key generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::public_key_base64() const {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &length);
  return common::base64_encode(std::string(reinterpret_cast<char*>(raw), length));
}

std::string SigningKey::sign(const std::string& message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 takes no separate digest, hence the null, and signs the message in one call. The
  // context is freed before the result is checked, so a throw does not leak it.
  const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                  EVP_DigestSign(context, signature, &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(signature), length);
}

std::error_code set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  int flags = 0;
  std::error_code ec;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ec.assign(errno, std::generic_category());
  } else {
    // All flags are read, one bit changed and the set written back, so the file's other attributes
    // stay.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) ec.assign(errno, std::generic_category());
  }
  ::close(fd);
  return ec;
}

std::vector<std::string> snapshot_tree(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto relative = fs::relative(entry.path(), dir).string();
    // Tested first, because the two checks below follow links and would report the target instead.
    if (entry.is_symlink()) {
      entries.push_back(relative + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
      std::ostringstream line;
      line << relative << " " << std::oct << (info.st_mode & 07777) << " " << read_text(entry.path());
      entries.push_back(line.str());
    } else if (entry.is_directory()) {
      entries.push_back(relative + "/");
    }
  }
  // Directory iteration has no fixed order; sorting lets two snapshots be compared directly.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace tavix::test
