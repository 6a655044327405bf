#include "common/machine_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"

namespace tavix::common {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNode = 0x0123456789ab;
const std::string kNodeText = "1250999896491";  // 0x0123456789ab in decimal

// Fixture files in a temporary directory and a node number that counts its calls.
class MachineIdTest : public ::testing::Test {
 protected:
  // Gives a fresh set each time, so a test may redirect one source without touching the next set.
  // The callback reads node_ when it is called, not when the set is built, and it holds a pointer
  // to the fixture, so the set must not outlive the test. Neither file exists until a test writes
  // it.
  MachineIdSources sources() {
    MachineIdSources s;
    s.etc_machine_id = etc_;
    s.dbus_machine_id = dbus_;
    s.node_number = [this]() -> std::optional<std::uint64_t> {
      ++node_calls_;
      return node_;
    };
    return s;
  }

  // Must stay ahead of the two paths, which are built from it: members are initialised in the
  // order of their declaration.
  test::TempDir tmp_;
  fs::path etc_ = tmp_ / "etc/machine-id";
  fs::path dbus_ = tmp_ / "dbus/machine-id";
  // An empty value plays a machine on which no usable network card is found.
  std::optional<std::uint64_t> node_ = kNode;
  int node_calls_ = 0;
};

TEST_F(MachineIdTest, FirstFileStrippedOfWhiteSpace) {
  test::write_text(etc_, "  \t4c4c4544003510528035b4c04f4e3332\n\n");
  test::write_text(dbus_, "other\n");
  EXPECT_EQ(get_machine_id(sources()), "4c4c4544003510528035b4c04f4e3332");
  // The network card is not even asked once a file has answered.
  EXPECT_EQ(node_calls_, 0);
}

// A file that exists settles the matter even when nothing is left after stripping: the id is then
// the empty string. Only a missing file leads on to the second one, so an empty result must not be
// taken for "not found".
TEST_F(MachineIdTest, EmptyFirstFileGivesEmptyIdAndSecondIsNotRead) {
  for (std::string content : {"", "\n", " \t\r\n"}) {
    SCOPED_TRACE(content);
    test::write_text(etc_, content);
    test::write_text(dbus_, "dbus-id\n");
    EXPECT_EQ(get_machine_id(sources()), "");
  }
  EXPECT_EQ(node_calls_, 0);
}

TEST_F(MachineIdTest, MissingFirstFileFallsBackToSecond) {
  test::write_text(dbus_, " dbus-id\n");
  EXPECT_EQ(get_machine_id(sources()), "dbus-id");
  // A missing parent directory counts as missing too.
  auto s = sources();
  s.etc_machine_id = tmp_ / "no-such-dir/machine-id";
  EXPECT_EQ(get_machine_id(s), "dbus-id");
}

// Missing and unreadable are different cases. A missing first file leads to the second, but one
// that exists and fails to read ends the search among files, so the valid id in the second file
// must not appear.
TEST_F(MachineIdTest, UnreadableFirstFileGoesStraightToNodeNumber) {
  // A directory at the path exists but cannot be read as a file (also for root).
  fs::create_directories(etc_);
  test::write_text(dbus_, "dbus-id\n");
  EXPECT_EQ(get_machine_id(sources()), kNodeText);
  EXPECT_EQ(node_calls_, 1);
}

TEST_F(MachineIdTest, UnreadableSecondFileGivesNodeNumber) {
  fs::create_directories(dbus_);
  EXPECT_EQ(get_machine_id(sources()), kNodeText);
}

TEST_F(MachineIdTest, NeitherFileGivesNodeNumber) {
  EXPECT_EQ(get_machine_id(sources()), kNodeText);
  // The greatest 48-bit value, 2**48 - 1; a number cut to 32 bits on the way would show here.
  node_ = 0xffffffffffff;
  EXPECT_EQ(get_machine_id(sources()), "281474976710655");
  node_ = 5;
  EXPECT_EQ(get_machine_id(sources()), "5");  // no leading zeros
}

TEST_F(MachineIdTest, NoNodeNumberThrowsInsteadOfInventingOne) {
  node_ = std::nullopt;
  EXPECT_THROW(get_machine_id(sources()), std::runtime_error);
  auto s = sources();
  // An empty callback is the second way to have no number. Calling it would throw
  // std::bad_function_call, which is not a std::runtime_error, so it has to be noticed before the
  // call.
  s.node_number = nullptr;
  EXPECT_THROW(get_machine_id(s), std::runtime_error);
  // A readable file still wins.
  test::write_text(etc_, "id");
  EXPECT_EQ(get_machine_id(sources()), "id");
}

// Python's Path.read_text().strip() on the same contents; a file Python cannot decode goes
// to the node number.
TEST_F(MachineIdTest, TextAndStripLikePython) {
  const std::vector<std::string> contents = {
      "abc",
      "\xe3\x80\x80id\xc2\xa0\n",            // ideographic space, no-break space
      "\xe2\x80\x83id\xe2\x80\xa8",          // em space, line separator
      "\x1cid\x1f\x0b\x0c",                  // file/unit separators, VT, FF
      "\xc2\x85id\xe1\x9a\x80",              // NEL, ogham space mark
      "\xe2\x80\x8bid\xe2\x80\x8b",          // zero-width space is not white space
      "\xef\xbb\xbfid\n",                    // byte-order mark is kept
      "a\r\nb\rc\n",                         // newlines translated
      "\xff\xfeid",                          // not UTF-8
      "\xed\xa0\x80id",                      // encoded surrogate
      "Машина №1\n",
  };
  // All files go to one Python process, one path per line. The list ends with a line break, and
  // the script drops the empty last piece that the split leaves.
  std::ostringstream list;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    fs::path dir = tmp_ / ("case" + std::to_string(i));
    test::write_text(dir / "machine-id", contents[i]);
    list << (dir / "machine-id").string() << "\n";
  }
  // The ids are printed in hex because one of them contains line breaks (a, b and c on separate
  // lines) and would otherwise spread over several output lines. The word node cannot be mistaken
  // for an id, since n and o are not hex digits.
  const char* script =
      "import sys, pathlib\n"
      "for name in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        print(pathlib.Path(name).read_text(encoding='utf-8').strip().encode().hex())\n"
      "    except UnicodeDecodeError:\n"
      "        print('node')\n";
  auto r = test::run_python(script, {}, list.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(contents[i]);
    std::string expected_hex;
    ASSERT_TRUE(std::getline(lines, expected_hex));
    auto s = sources();
    s.etc_machine_id = tmp_ / ("case" + std::to_string(i)) / "machine-id";
    std::string ours = get_machine_id(s);
    if (expected_hex == "node") {
      EXPECT_EQ(ours, kNodeText);
    } else {
      std::string hex;
      // The bytes must be unsigned: a Cyrillic letter starts with 0xd0, which as a signed char
      // would be negative and index before the digit table. Here it gives d and 0.
      for (unsigned char c : ours) {
        static const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
      }
      EXPECT_EQ(hex, expected_hex);
    }
  }
}

// What `ioreg -rd1 -c IOPlatformExpertDevice` prints on a Mac (shortened).
const std::string kIoreg =
    "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000207, registered, matched, active, busy 0>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "      \"#address-cells\" = <02000000>\n"
    "      \"IOPlatformSerialNumber\" = \"C02XL0GYJGH5\"\n"
    "      \"IOPlatformUUID\" = \"8C3B9F27-5A1E-4D0C-9E67-2B1F3A4C5D6E\"\n"
    "      \"model\" = <\"MacBookPro18,3\">\n"
    "    }\n"
    "\n";
const std::string kUuid = "8C3B9F27-5A1E-4D0C-9E67-2B1F3A4C5D6E";

// The macOS road as one table: the platform says macOS and answers the ioreg run; the
// Linux machine-id file beside it is never the answer.
TEST_F(MachineIdTest, MacosTakesThePlatformUuidFromIoreg) {
  // The id and the warning are separate expectations. Output without any UUID line leads to the
  // node number silently, while a line that is there but cannot be used, or a tool that failed,
  // must be reported as well.
  struct Case {
    std::string name;
    std::string out;
    std::optional<std::string> id;  // nullopt: the node number
    bool warned;
    int exit_code = 0;
    bool timed_out = false;
    bool starts = true;
  };
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    // Going on after the inserted text is what ends the loop: the replacement \r\n contains the \n
    // that is searched for, which would otherwise be found again without end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // Only the first line that mentions IOPlatformUUID counts, and the id is what stands between its
  // last two quotes, so "A" "B" tail gives B. A time-out discards even complete output, whereas an
  // exit status of 3 does not.
  const std::vector<Case> cases = {
      {"real output", kIoreg, kUuid, false},
      {"exit status is not looked at", kIoreg, kUuid, false, 3},
      {"no UUID line", "+-o Mac  <class IOPlatformExpertDevice>\n  \"IOPlatformSerialNumber\" = \"C02\"\n",
       std::nullopt, false},
      {"line without quotes", "  IOPlatformUUID = 8C3B9F27-5A1E\n", std::nullopt, true},
      {"line with one quote", "  IOPlatformUUID = 8C3B9F27\"\n", std::nullopt, true},
      {"several lines: the first wins", "\"IOPlatformUUID\" = \"FIRST\"\n\"IOPlatformUUID\" = \"SECOND\"\n", "FIRST",
       false},
      {"a broken first line is not skipped", "IOPlatformUUID broken\n\"IOPlatformUUID\" = \"SECOND\"\n",
       std::nullopt, true},
      {"between the last two quotes", "\"IOPlatformUUID\" = \"A\" \"B\" tail\n", "B", false},
      {"empty quotes give the empty id", "\"IOPlatformUUID\" = \"\"\n", "", false},
      {"no line end after the last line", "  \"IOPlatformUUID\" = \"X-1\"", "X-1", false},
      {"CR LF line ends", replace_all(kIoreg, "\n", "\r\n"), kUuid, false},
      {"lone CR line ends", replace_all(kIoreg, "\n", "\r"), kUuid, false},
      {"empty output", "", std::nullopt, false},
      {"output that is not UTF-8", "\"IOPlatformUUID\" = \"\xff\xfe\"\n", std::nullopt, true},
      {"a tool that cannot start", "", std::nullopt, true, 0, false, false},
      {"a tool ended after the time-out", kIoreg, std::nullopt, true, -1, true},
  };
  test::write_text(etc_, "linux-id\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MachineIdSystem mac(test::MachineIdSystem::Kind::macos);
    mac.ioreg.out = c.out;
    mac.ioreg.exit_code = c.exit_code;
    mac.ioreg.timed_out = c.timed_out;
    mac.ioreg_starts = c.starts;
    std::vector<std::string> errors;
    auto s = sources();
    s.platform = &mac;
    s.on_error = [&](const std::string& error) { errors.push_back(error); };
    // A row without an id expects the node number. The row with empty quotes has an id, the empty
    // string, and must not fall through to the node number.
    EXPECT_EQ(get_machine_id(s), c.id.value_or(kNodeText));
    EXPECT_EQ(errors.size(), c.warned ? 1u : 0u);
    // Fatal, because the next lines read the first run. The tool is tried exactly once in every
    // row, including the one where it cannot start.
    ASSERT_EQ(mac.runs.size(), 1u);
    EXPECT_EQ(mac.runs[0].argv, (std::vector<std::string>{"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
    EXPECT_TRUE(mac.runs[0].options.capture);
    EXPECT_EQ(mac.runs[0].options.timeout, std::chrono::seconds(120));
  }
}

// The Windows road: the registry value as stored, whatever its blanks, case or script; a
// value that cannot be read takes the node number after telling why.
TEST_F(MachineIdTest, WindowsTakesTheRegistryValueAsStored) {
  struct Case {
    std::string name;
    std::optional<std::string> guid;  // nullopt: no such value
    std::optional<std::string> id;    // nullopt: the node number
  };
  // Unlike the text of the Linux files, the value is not stripped. An empty value is still an id;
  // only the absence of the value leads to the node number.
  const std::vector<Case> cases = {
      {"a GUID", "6f1b1a0c-3d2e-4f5a-8b9c-0d1e2f3a4b5c", "6f1b1a0c-3d2e-4f5a-8b9c-0d1e2f3a4b5c"},
      {"blanks and case kept", " {6F1B1A0C-Aa}\t\r\n", " {6F1B1A0C-Aa}\t\r\n"},
      {"an empty value", "", ""},
      {"Cyrillic", "Машина-1", "Машина-1"},
      {"no value", std::nullopt, std::nullopt},
  };
  test::write_text(etc_, "linux-id\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MachineIdSystem windows(test::MachineIdSystem::Kind::windows);
    windows.guid = c.guid;
    std::vector<std::string> errors;
    auto s = sources();
    s.platform = &windows;
    s.on_error = [&](const std::string& error) { errors.push_back(error); };
    EXPECT_EQ(get_machine_id(s), c.id.value_or(kNodeText));
    if (c.id) {
      EXPECT_TRUE(errors.empty());
    } else {
      // The fallback is reported once, with the system's own error text passed on unchanged.
      EXPECT_EQ(errors, std::vector<std::string>{"[WinError 2] The system cannot find the file specified"});
    }
    // The registry road starts no external program.
    EXPECT_TRUE(windows.runs.empty());
  }
  // A Windows road on a system without a registry (the platform's own reading) fails the same way.
  struct BareWindows : PosixPlatform {
    // Nothing but the answer to this question changes, so reading the registry value still ends in
    // the PlatformError checked at the end of the test. get_machine_id must turn that into one
    // report and the node number and not let it escape.
    bool is_windows() const override { return true; }
  } bare;
  std::vector<std::string> errors;
  auto s = sources();
  s.platform = &bare;
  s.on_error = [&](const std::string& error) { errors.push_back(error); };
  EXPECT_EQ(get_machine_id(s), kNodeText);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_THROW(PosixPlatform().machine_guid(), PlatformError);
}

TEST_F(MachineIdTest, OtherRoadsWithoutNodeNumberThrowToo) {
  node_ = std::nullopt;
  test::MachineIdSystem windows(test::MachineIdSystem::Kind::windows);
  test::MachineIdSystem mac(test::MachineIdSystem::Kind::macos);
  // The casts give both pointers one common type, which the braced list needs.
  for (Platform* platform : {static_cast<Platform*>(&windows), static_cast<Platform*>(&mac)}) {
    auto s = sources();
    s.platform = platform;
    EXPECT_THROW(get_machine_id(s), std::runtime_error);
  }
  // The same two objects now have an answer, so the earlier failure must not have been remembered.
  windows.guid = "guid";
  mac.ioreg.out = kIoreg;
  auto s = sources();
  s.platform = &windows;
  EXPECT_EQ(get_machine_id(s), "guid");
  s.platform = &mac;
  EXPECT_EQ(get_machine_id(s), kUuid);
}

class NodeNumberTest : public ::testing::Test {
 protected:
  // Makes one network interface: a directory with its name and an address file inside, as the
  // kernel shows them.
  void add(const std::string& name, const std::string& address) {
    test::write_text(tmp_ / name / "address", address);
  }
  test::TempDir tmp_;
};

// The choice goes by name and not by the order of creation, so eth0 wins over eth1 and wlan0.
// docker0 sorts before them but is passed over, because the bit 0x02 in its first byte marks a
// locally administered address. Upper-case hex digits are read as well.
TEST_F(NodeNumberTest, FirstUniversalAddressByInterfaceName) {
  add("lo", "00:00:00:00:00:00\n");
  add("docker0", "02:42:ac:11:00:01\n");  // locally administered
  add("wlan0", "00:1a:2b:3c:4d:60\n");
  add("eth1", "00:1a:2b:3c:4d:5f\n");
  add("eth0", "00:1A:2B:3C:4D:5E\n");
  EXPECT_EQ(node_number_from_sysfs(tmp_.path()), std::optional<std::uint64_t>(0x001a2b3c4d5eULL));
  // The same value in decimal, the way it is written in the id.
  EXPECT_EQ(node_number_from_sysfs(tmp_.path()), std::optional<std::uint64_t>(112394521950ULL));
}

// The first bytes 02 and 06 both have the bit 0x02 set, so there is no universal address and the
// first of these by name is taken: veth1, although it was added last.
TEST_F(NodeNumberTest, LocallyAdministeredWhenNothingElse) {
  add("lo", "00:00:00:00:00:00\n");
  add("veth9", "02:00:00:00:00:09\n");
  add("veth1", "06:00:00:00:00:01\n");
  EXPECT_EQ(node_number_from_sysfs(tmp_.path()), std::optional<std::uint64_t>(0x060000000001ULL));
}

// Every entry fails for a reason of its own, and none of them may stop the search or raise an
// error. Multicast is the lowest bit of the first byte, set in 01.
TEST_F(NodeNumberTest, SkipsLoopbackZeroMulticastAndMalformedAddresses) {
  add("lo", "00:11:22:33:44:55\n");        // loopback by name, whatever its address
  add("a0", "00:00:00:00:00:00\n");
  add("a1", "01:00:5e:00:00:01\n");        // multicast
  add("a2", "00:00:00:00\n");              // not 6 bytes (e.g. a tunnel)
  add("a3", "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01\n");  // InfiniBand
  add("a4", "zz:00:00:00:00:01\n");
  fs::create_directories(tmp_ / "a5");     // no address file
  EXPECT_EQ(node_number_from_sysfs(tmp_.path()), std::nullopt);
  // The byte fe is 11111110 in binary: the lowest bit is clear, so it is not multicast, and the
  // next one is set, so it is local. The name sorts after all the unusable entries, which shows
  // that they are skipped one by one.
  add("z9", "fe:fe:00:00:00:01\n");        // locally administered, unicast
  EXPECT_EQ(node_number_from_sysfs(tmp_.path()), std::optional<std::uint64_t>(0xfefe00000001ULL));
}

TEST_F(NodeNumberTest, MissingDirectoryGivesNothing) {
  EXPECT_EQ(node_number_from_sysfs(tmp_ / "nothing"), std::nullopt);
}

// This machine: when Python finds a machine-id file, both agree on its text.
TEST(SystemMachineId, AgreesWithPythonOnTheRealFiles) {
  auto r = test::run_python(
      "import pathlib\n"
      "for p in ('/etc/machine-id', '/var/lib/dbus/machine-id'):\n"
      "    if pathlib.Path(p).exists():\n"
      "        print(pathlib.Path(p).read_text().strip(), end='')\n"
      "        break\n"
      "else:\n"
      "    print('-', end='')\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The dash means that neither file exists. An existing but empty file prints nothing and is
  // compared at the end, where the id must be empty too.
  if (r.out == "-") {
    // Without files the expected id comes from the real network cards, and a machine that has no
    // usable one, such as a bare container, must get the exception.
    auto node = node_number_from_sysfs();
    if (!node) {
      EXPECT_THROW(get_machine_id(), std::runtime_error);
      return;
    }
    EXPECT_EQ(get_machine_id(), std::to_string(*node));
    return;
  }
  EXPECT_EQ(get_machine_id(), r.out);
}

// This machine without machine-id files: the id is the network card that Python's
// reading of /sys/class/net picks, at every call (later calls take the address the
// process looked up once).
TEST(SystemMachineId, WithoutFilesTheNetworkCardAgreesWithPythonAtEveryCall) {
  // The script repeats the selection rules independently. In the 48-bit number the first address
  // byte takes bits 40 to 47, so 1 << 40 is the multicast bit and 1 << 41 the locally administered
  // one. An empty dictionary is false in Python, so local addresses count only when there is no
  // universal one, and min picks the first name.
  auto r = test::run_python(
      "import os, string\n"
      "universal, local = {}, {}\n"
      "base = '/sys/class/net'\n"
      "for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:\n"
      "    if name == 'lo':\n"
      "        continue\n"
      "    try:\n"
      "        parts = open(os.path.join(base, name, 'address')).read().strip().split(':')\n"
      "    except OSError:\n"
      "        continue\n"
      "    if len(parts) != 6 or any(len(p) != 2 or not set(p) <= set(string.hexdigits) for p in parts):\n"
      "        continue\n"
      "    value = int(''.join(parts), 16)\n"
      "    if value == 0 or value & (1 << 40):\n"
      "        continue\n"
      "    (local if value & (1 << 41) else universal)[name] = value\n"
      "found = universal or local\n"
      "print(found[min(found)] if found else '-', end='')\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  test::TempDir tmp;
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    // Keeps the real lookup of the network card and replaces only the two paths with files that do
    // not exist.
    MachineIdSources sources = system_machine_id_sources();
    sources.etc_machine_id = tmp / "none-1";
    sources.dbus_machine_id = tmp / "none-2";
    // With no usable card each of the three calls must throw, so a failed lookup may not turn into
    // an id later.
    if (r.out == "-") {
      EXPECT_THROW(get_machine_id(sources), std::runtime_error);
    } else {
      EXPECT_EQ(get_machine_id(sources), r.out);
    }
  }
}

}  // namespace
}  // namespace tavix::common
