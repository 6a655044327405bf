// Registry reading of the Windows build; on other systems this unit is empty.
#ifdef _WIN32

#include "common/windows_registry.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string_view>

#include "common/platform.hpp"

namespace tavix::common {

namespace {

// Converts in two passes: the first call has no output buffer and only returns the byte count, the
// second fills a string of that size. The explicit length keeps a terminating NUL out of the
// count. Empty input returns early because WideCharToMultiByte fails on a length of zero.
std::string utf8_of(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// "[WinError 2] The system cannot find the file specified": the system's message without
// its trailing blanks, line ends and full stop.
std::string windows_error_text(LONG code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With the allocate flag the function stores the address of its own buffer through this
  // argument, hence the cast of &buffer. Inserts are ignored because no arguments are passed for
  // placeholders such as %1.
  DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                             nullptr);
  std::wstring message = n && buffer ? std::wstring(buffer, n) : std::wstring();
  // The text was copied into `message` above, so the system's buffer can be released here.
  if (buffer) ::LocalFree(buffer);
  while (!message.empty() && (message.back() <= L' ' || message.back() == L'.')) message.pop_back();
  std::string text = "[WinError " + std::to_string(code) + "]";
  // A code the system has no message for gives just the bracketed number.
  if (!message.empty()) text += " " + utf8_of(message);
  return text;
}

// Owns an open key and closes it when the scope ends, also when reading a value throws. Copying is
// disabled because two owners would close the same key twice.
class KeyHandle {
 public:
  explicit KeyHandle(HKEY key) : key_(key) {}
  ~KeyHandle() { ::RegCloseKey(key_); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// A string value of an open key, up to its first NUL (a value stored without one is read whole).
std::string read_string_value(HKEY key, const wchar_t* name) {
  std::wstring data;
  for (;;) {
    DWORD type = 0;
    // Sizes are in bytes, not characters. On the first pass `data` is empty, so the call gets a
    // null buffer and only reports the size.
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    BYTE* into = data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data());
    LONG rc = ::RegQueryValueExW(key, name, nullptr, &type, into, &size);
    // A size query succeeds without data, and ERROR_MORE_DATA means the value outgrew the buffer;
    // both allocate and ask again. For 74 reported bytes the buffer gets 74 / 2 + 1 = 38
    // characters, the extra one covering an odd byte count. A value of zero bytes skips this
    // branch and ends as empty text.
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && size > 0)) {
      data.assign(size / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS) throw PlatformError(windows_error_text(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      throw PlatformError("registry value is not a string (type " + std::to_string(type) + ")");
    }
    // `size` now holds the bytes actually read, so this cuts off the spare characters of the
    // buffer.
    data.resize(size / sizeof(wchar_t));
    std::wstring_view text(data);
    if (auto nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    return utf8_of(text);
  }
}

}  // namespace

std::string registry_machine_guid() {
  HKEY key = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_READ | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) throw PlatformError(windows_error_text(rc));
  // The handle is built only after the open succeeded, so its destructor has a real key to close.
  KeyHandle handle(key);
  return read_string_value(handle.get(), L"MachineGuid");
}

}  // namespace tavix::common

#endif  // _WIN32
