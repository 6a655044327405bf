#pragma once
// Test peers of the self-update: an HTTPS update storage (Range support and fault
// modes) on the loopback stand-in, zip archives built with libzip, Ed25519 keys and
// signatures made in-process.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"

namespace tavix::test {

// One answer of the update storage that departs from a correct one.
struct UpdateFault {
  enum class Kind {
    drop_after,    // announce the full answer, send `bytes` of it, close the connection
    ignore_range,  // answer 200 with the whole archive whatever the Range
    status,        // answer `status` with an empty body
    redirect,      // answer 302 to `location`
    wrong_offset,  // answer a Range with 206 that starts at byte 0
    wrong_total,   // honour the Range but name `bytes` as the total in Content-Range
    stall_after,   // send `bytes` of the answer (chunked, no size), then nothing for a minute
  };
  Kind kind = Kind::status;
  std::size_t bytes = 0;
  int status = 0;
  std::string location;

  static UpdateFault drop(std::size_t after) { return make(Kind::drop_after, after, 0, ""); }
  static UpdateFault ignoring_range() { return make(Kind::ignore_range, 0, 0, ""); }
  static UpdateFault answer(int code) { return make(Kind::status, 0, code, ""); }
  static UpdateFault redirect_to(std::string to) { return make(Kind::redirect, 0, 0, std::move(to)); }
  static UpdateFault from_wrong_offset() { return make(Kind::wrong_offset, 0, 0, ""); }
  static UpdateFault naming_total(std::size_t total) { return make(Kind::wrong_total, total, 0, ""); }
  static UpdateFault stall(std::size_t after) { return make(Kind::stall_after, after, 0, ""); }

 private:
  static UpdateFault make(Kind kind, std::size_t bytes, int code, std::string to) {
    UpdateFault fault;
    fault.kind = kind;
    fault.bytes = bytes;
    fault.status = code;
    fault.location = std::move(to);
    return fault;
  }
};

class UpdateServer {
 public:
  static constexpr const char* kPath = "/mcp/tavix-mcp-latest.zip";
  explicit UpdateServer(const std::filesystem::path& pki_dir);

  // What the storage serves at kPath and at kPath + ".sig" (404 when nullopt).
  void publish(std::string archive, std::optional<std::string> signature);
  // Faults for the next archive requests, one per request, in order.
  void push_fault(UpdateFault fault);
  // Faults for the next signature requests (status and drop_after), one per request.
  void push_signature_fault(UpdateFault fault);
  // How many times the signature was asked for.
  std::size_t signature_requests() const;

  std::string archive_url() const;
  std::string url(const std::string& path) const { return http_.url(path); }
  const std::filesystem::path& ca_file() const { return pki_.ca_cert; }
  // Polls until `condition` holds or `limit` seconds passed; returns whether it held.
  bool wait_until(const std::function<bool()>& condition, double limit = 10.0) const {
    return http_.wait_until(condition, limit);
  }
  // Requests for the archive itself (not its signature), in order.
  std::vector<StandInRequest> archive_requests() const;

 private:
  StandInAnswer answer(const StandInRequest& request);

  TestPki pki_;
  mutable std::mutex mutex_;
  std::string archive_;
  std::optional<std::string> signature_;
  std::deque<UpdateFault> faults_;
  std::deque<UpdateFault> signature_faults_;
  HttpStandIn http_;
};

struct ZipMember {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // Unix st_mode kept in the external attributes; 0 keeps none
  bool directory = false;
};

// Writes a zip archive with the members, stored uncompressed, in order.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);
std::string make_zip(const std::vector<ZipMember>& members);

// An Ed25519 key pair made in-process.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string public_key_base64() const;
  std::string sign(const std::string& message) const;  // 64 raw bytes

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// Sets (chattr +i) or clears (chattr -i) the immutable attribute of `file`; the system's
// error when it refuses (no privilege, or a file system without the attribute).
std::error_code set_immutable(const std::filesystem::path& file, bool on);

// Clears the immutable attribute of a file when it goes, so the test's directory can go too.
class MutableAtEnd {
 public:
  explicit MutableAtEnd(std::filesystem::path file) : file_(std::move(file)) {}
  ~MutableAtEnd() { set_immutable(file_, false); }
  MutableAtEnd(const MutableAtEnd&) = delete;
  MutableAtEnd& operator=(const MutableAtEnd&) = delete;

 private:
  std::filesystem::path file_;
};

// The whole content of every regular file below `dir`, with its mode, keyed by the
// relative path; symbolic links as "link -> target".
std::vector<std::string> snapshot_tree(const std::filesystem::path& dir);

}  // namespace tavix::test
