/*
 * Tests fetching an update archive over HTTPS from a local server that can be told to misbehave. A
 * fault queued on the server spoils an answer, and the download must then retry, resume from the
 * bytes already in the file, or give up. The outcome is judged by the returned size, the file's
 * content, the Range headers the server received, the pauses requested between attempts and the
 * progress text. The parser for the total size and the progress line are also tested directly,
 * without a server.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/update_stand_in.hpp"

namespace tavix::update {
namespace {

using test::UpdateFault;

// The pattern repeats every 251 bytes, so data put at a wrong offset shows up in a comparison:
// byte 0 is 7, while byte 1000 is (131000 + 7) % 251 = 236.
std::string archive_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Advances by one character, not by the length of the part, so overlapping matches would be
  // counted as well.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Relies on the declaration order of the members: the server needs the directory, and the
  // archive is already filled when the body publishes it. The transport is given the server's own
  // CA file, without which its certificate would not be accepted.
  DownloadTest() : server(dir.path()) {
    transport.ca_file = server.ca_file().string();
    server.publish(archive, std::nullopt);
  }

  // Pauses are recorded instead of slept, so tests with retries run quickly and can check the
  // exact waiting times.
  std::uint64_t download() {
    return _download_update(server.archive_url(), dest, out, [this](double s) { pauses.push_back(s); },
                            transport);
  }
  // One entry per archive request; nullopt means the request had no Range header and so asked for
  // the whole file.
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> result;
    for (const auto& request : server.archive_requests()) result.push_back(request.header("Range"));
    return result;
  }

  test::TempDir dir;
  test::UpdateServer server;
  std::string archive = archive_bytes(2000);
  std::filesystem::path dest = dir / "tavix-mcp-latest.zip";
  UpdateTransport transport;
  std::ostringstream out;
  std::vector<double> pauses;
};

TEST(ContentRangeTotal, ParsesOnlyADecimalTotal) {
  // The total is what follows the last slash, as "a/b/42" shows, with surrounding spaces ignored.
  // A total of 0 is a parsed value and differs from nullopt, which stands for unknown or
  // malformed.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-99/100", 100},   {"bytes 0-99/*", std::nullopt},  {"bytes 0-99", std::nullopt},
      {"", std::nullopt},        {"bytes 0-99/1x", std::nullopt}, {"bytes 0-99/ 100 ", 100},
      {"bytes 5-9/0", 0},        {"bytes 0-99/-5", std::nullopt}, {"a/b/42", 42},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(_parse_content_range_total(value), expected) << value;
  }
}

TEST(DownloadProgress, WritesThePercentOnlyWhenItChanges) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    int last_pct;
    std::string line;
    int result;
  };
  // The result is meant to be passed back as last_pct on the next call; -1 matches no percentage,
  // so even 0% gets drawn. Percentages are cut, not rounded: 104752742 of 104857600 is 99.9% and
  // prints 99. Values over 100 are not clamped. With an unknown or zero total there is nothing to
  // divide by, so only the amount is written and last_pct comes back unchanged.
  const std::vector<Case> cases = {
      {52428800, 104857600, -1, "\r    Загрузка:  50%  (50.0 / 100.0 МБ)", 50},
      {52428800, 104857600, 50, "", 50},
      {104752742, 104857600, 50, "\r    Загрузка:  99%  (99.9 / 100.0 МБ)", 99},
      {0, 1048576, -1, "\r    Загрузка:   0%  (0.0 / 1.0 МБ)", 0},
      {3145728, 1048576, 7, "\r    Загрузка: 300%  (3.0 / 1.0 МБ)", 300},
      {1572864, std::nullopt, 42, "\r    Загрузка: 1.5 МБ", 42},
      {1572864, 0, 42, "\r    Загрузка: 1.5 МБ", 42},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(_print_download_progress(out, c.downloaded, c.total, c.last_pct), c.result) << c.downloaded;
    EXPECT_EQ(out.str(), c.line) << c.downloaded;
  }
}

TEST_F(DownloadTest, FetchesTheWholeArchiveWithoutRangeAtFirst) {
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(test::read_text(dest), archive);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(pauses.empty());
  // 2000 bytes are about 0.002 МБ, which prints as 0.0. The closing newline ends the line that the
  // carriage return kept redrawing.
  EXPECT_EQ(out.str(), "\r    Загрузка: 100%  (0.0 / 0.0 МБ)\n");
}

TEST_F(DownloadTest, ResumesADroppedBodyFromTheBytesInTheFile) {
  server.push_fault(UpdateFault::drop(1000));
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(test::read_text(dest), archive);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1000-"}));
  EXPECT_EQ(pauses, std::vector<double>{2});
  const std::string text = out.str();
  EXPECT_EQ(count_of(text, "\n    ✗ Загрузка прервана: "), 1u) << text;
  // The connection closed 1000 bytes into a 2000-byte answer: the short-download text,
  // not the transfer library's own words.
  EXPECT_NE(text.find("\n    ✗ Загрузка прервана: неполная загрузка: 1000 / 2000 байт\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    повтор 2/6..."), std::string::npos) << text;
  // The abort and retry lines are whole lines, an empty one between them; the resumed
  // progress line starts on a line of its own.
  const auto abort_at = text.find("\n    ✗ Загрузка прервана: ");
  ASSERT_NE(abort_at, std::string::npos) << text;
  // abort_at points at the newline that opens the abort line, so the search from abort_at + 1
  // finds the one that ends it. The expected text is compared from there.
  const std::string retry = "\n\n    повтор 2/6...\n\r    Загрузка: ";
  EXPECT_EQ(text.substr(text.find('\n', abort_at + 1), retry.size()), retry) << text;
  // The percent shown before the drop is not written again on resuming unless it changes.
  EXPECT_EQ(count_of(text, " 50%"), 1u) << text;
  EXPECT_TRUE(text.ends_with("\r    Загрузка: 100%  (0.0 / 0.0 МБ)\n")) << text;
}

TEST_F(DownloadTest, AStalledReadEndsTheAttemptAndTheNextOneResumes) {
  transport.read_timeout = 0.3;  // the stand-in stays silent far longer
  server.push_fault(UpdateFault::stall(1200));
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(test::read_text(dest), archive);
  // The 1200 bytes that arrived before the silence are kept, and the next request continues right
  // after them.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1200-"}));
  EXPECT_EQ(pauses, std::vector<double>{2});
  EXPECT_NE(out.str().find("\n    ✗ Загрузка прервана: The read operation timed out (0.3 s without data)"),
            std::string::npos)
      << out.str();
}

TEST_F(DownloadTest, AShort206AnswerFailsWithTheShortDownloadText) {
  server.push_fault(UpdateFault::drop(1000));
  server.push_fault(UpdateFault::naming_total(3000));  // 206 "bytes 1000-1999/3000": 1000 bytes short
  EXPECT_EQ(download(), 2000u);  // third attempt: 416 on a non-empty file returns the file's size
  // Completeness is judged by the total the server named, not by a cleanly finished answer: 1000
  // bytes kept plus 1000 received are 2000 of the claimed 3000, so the attempt counts as failed.
  EXPECT_NE(out.str().find("\n    ✗ Загрузка прервана: неполная загрузка: 2000 / 3000 байт"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1000-", "bytes=2000-"}));
  EXPECT_EQ(pauses, (std::vector<double>{2, 4}));
}

TEST_F(DownloadTest, AServerIgnoringTheRangeRewritesTheFileFromItsStart) {
  server.push_fault(UpdateFault::drop(1000));
  // The server answers the ranged request with the whole archive. Appending it to the 1000 bytes
  // already there would give 3000 bytes, so the file has to be rewritten; no further request is
  // needed.
  server.push_fault(UpdateFault::ignoring_range());
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(test::read_text(dest), archive);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1000-"}));
}

TEST_F(DownloadTest, A206FromAnotherOffsetStartsOverInsteadOfAppending) {
  server.push_fault(UpdateFault::drop(1000));
  server.push_fault(UpdateFault::from_wrong_offset());
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(test::read_text(dest), archive);
  // The mismatched answer costs an attempt and its pause, and the missing Range in the third
  // request shows that the bytes kept so far were given up.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1000-", std::nullopt}));
  EXPECT_EQ(pauses, (std::vector<double>{2, 4}));
}

TEST_F(DownloadTest, A416OnAFileWithBytesCountsItComplete) {
  // The file is complete before the first request. Resuming depends only on the size found on
  // disk, so even the first attempt sends a Range, which starts right at the end of the archive.
  test::write_text(dest, archive);
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=2000-"}));
  EXPECT_EQ(out.str(), "\n");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DownloadTest, SixFailedAttemptsRaiseTheFinalErrorAfterFivePauses) {
  struct Case {
    std::string name;
    std::vector<UpdateFault> faults;  // repeated for all six attempts
    std::function<void(UpdateTransport&)> adjust;
    std::string last_error_part;
  };
  // A plain HTTP server that exists only as a redirect target; its request count shows that the
  // redirect was refused before anything was sent there.
  const auto plain = std::make_shared<test::HttpStandIn>();
  // A second authority with a certificate for the same address. The client is told to trust only
  // this one, so it must reject the real server because of the issuer.
  test::TempDir other_pki;
  const auto other_ca = test::make_test_pki(other_pki.path(), "IP:127.0.0.1").ca_cert;
  const std::vector<Case> cases = {
      {"error status", {UpdateFault::answer(503)}, {}, "503"},
      {"416 on an empty file", {UpdateFault::answer(416)}, {}, "416"},
      {"redirect to http", {UpdateFault::redirect_to(plain->url(test::UpdateServer::kPath))}, {}, "http"},
      {"certificate from another authority", {}, [&](UpdateTransport& t) { t.ca_file = other_ca.string(); },
       "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own directory and server, so no partial file, queued fault or request
    // carries over from the row before.
    test::TempDir local;
    test::UpdateServer storage(local.path());
    storage.publish(archive, std::nullopt);
    for (int i = 0; i < 6; ++i) {
      for (const auto& fault : c.faults) storage.push_fault(fault);
    }
    UpdateTransport settings;
    settings.ca_file = storage.ca_file().string();
    if (c.adjust) c.adjust(settings);
    std::ostringstream text;
    std::vector<double> slept;
    try {
      _download_update(storage.archive_url(), local / "a.zip", text, [&](double s) { slept.push_back(s); },
                       settings);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("Не удалось загрузить обновление после 6 попыток: ")) << message;
      EXPECT_NE(message.find(c.last_error_part), std::string::npos) << message;
    }
    // The pause doubles from 2 seconds but stops at 30 where doubling would give 32. Six attempts
    // have five gaps, and nothing is waited for after the last failure.
    EXPECT_EQ(slept, (std::vector<double>{2, 4, 8, 16, 30}));
    EXPECT_EQ(count_of(text.str(), "\n    ✗ Загрузка прервана: "), 6u) << text.str();
    for (int attempt = 2; attempt <= 6; ++attempt) {
      EXPECT_NE(text.str().find("\n    повтор " + std::to_string(attempt) + "/6..."), std::string::npos);
    }
    EXPECT_EQ(count_of(text.str(), "повтор"), 5u);
    // Every abort and retry line is a whole line: five abort-retry pairs, then the sixth abort.
    EXPECT_TRUE(std::regex_match(
        text.str(), std::regex("(\n    ✗ Загрузка прервана: [^\n]*\n\n    повтор [2-6]/6\\.\\.\\.\n){5}"
                               "\n    ✗ Загрузка прервана: [^\n]*\n")))
        << text.str();
  }
  EXPECT_EQ(plain->request_count(), 0u);  // the plain-http target was never asked
}

TEST_F(DownloadTest, FollowsARedirectToHttps) {
  // The redirect leads back to the same path on the same server. The fault is used up by the first
  // request, so the second one gets the archive.
  server.push_fault(UpdateFault::redirect_to(server.url(test::UpdateServer::kPath)));
  EXPECT_EQ(download(), 2000u);
  EXPECT_EQ(test::read_text(dest), archive);
  EXPECT_EQ(server.archive_requests().size(), 2u);
}

TEST_F(DownloadTest, AnArchiveOverTheCapEndsTheDownloadAtOnce) {
  transport.max_bytes = 1500;
  try {
    download();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("1500"), std::string::npos) << error.what();
  }
  // Exceeding the cap is not treated as a passing fault: the error comes out after a single
  // request, without a pause or a retry.
  EXPECT_EQ(server.archive_requests().size(), 1u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(out.str(), "");  // nothing was drawn, so there is no line to close
}

TEST_F(DownloadTest, AnArchiveGrowingOverTheCapWhileReadingLeavesNoProgressLineOpen) {
  // A resumed answer names a total under the cap, then sends more than the cap allows.
  const std::string large = archive_bytes(600000);
  server.publish(large, std::nullopt);
  test::write_text(dest, large.substr(0, 1000));
  transport.max_bytes = 301000;
  // The named total equals max_bytes, so it is accepted at the start. The limit can then be hit
  // only by counting the received bytes, after progress has been drawn.
  server.push_fault(UpdateFault::naming_total(301000));
  try {
    download();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("301000"), std::string::npos) << error.what();
  }
  const std::string text = out.str();
  ASSERT_NE(text.find("\r    Загрузка: "), std::string::npos) << text;
  // The progress line already on screen must be ended with a newline before the error leaves the
  // function, so that later output starts on its own line.
  EXPECT_TRUE(text.ends_with(" МБ)\n")) << text;
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DownloadTest, AnEmptyBodyWithoutSizeReturnsZero) {
  server.publish("", std::nullopt);
  // No bytes and no known size count as a finished download, not a short one. The destination file
  // is still created, and only the closing newline is printed.
  EXPECT_EQ(download(), 0u);
  EXPECT_EQ(out.str(), "\n");
  EXPECT_TRUE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace tavix::update
