#include "launcher-ui-windows/windows_platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "launcher-src/command_line.h"
#include "launcher-src/format.h"
#include "launcher-ui-windows/wide_text.h"
#include "launcher-ui-windows/windows_process.h"

namespace launcher {

namespace {

constexpr PathStyle style = PathStyle::windows;

// Windows reports a missing file and a missing folder on the way to it with different codes;
// callers get notFound for both.
bool isNotFoundCode(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error win32Error(std::string_view operation, const std::string& path, DWORD code) {
  return Error(format("%s %s: %s", operation, path, windowsErrorText(code, path)),
               isNotFoundCode(code) ? ErrorCode::notFound : ErrorCode::other);
}

// Owns a kernel handle.
class Handle {
 public:
  // Takes over the handle: the caller must not close it too.
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other Win32 functions as null, so both
  // count as no handle.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Repeats until nothing is left, since one WriteFile may take fewer bytes than offered. Empty
// input succeeds without a call. On false, the last error is still that of WriteFile.
bool writeAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a 32-bit DWORD, so a larger size would be cut by the cast. With pieces
    // of at most 1 GiB, 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

class WindowsAppendFile : public AppendFile {
 public:
  // Owns the handle from here on; the file is closed when this object is destroyed. The path is
  // kept for error texts.
  WindowsAppendFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  Status write(std::string_view bytes) override {
    if (!writeAll(handle_.get(), bytes)) return win32Error("write", path_, GetLastError());
    return {};
  }

 private:
  Handle handle_;
  std::string path_;
};

// Calls a Win32 function that fills a wide buffer and returns the length it needs.
template <class Fill>
std::wstring fillWide(Fill fill) {
  // A value of 300 characters does not fit the first 260: the function answers 301, the buffer
  // grows to max(302, 520) = 520, and the second call returns 300. The loop also covers a value
  // that grows between two calls.
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    // Zero may mean a failure or an empty value; a caller that needs to know which must look at
    // GetLastError.
    if (length == 0) return {};
    // On success the length leaves out the closing NUL and so is smaller than the buffer. A length
    // equal to the size therefore counts as not fitting.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    // The functions answer with the size they need, except GetModuleFileNameW, which only fills
    // the buffer; doubling serves both.
    buffer.resize(std::max<std::size_t>(static_cast<std::size_t>(length) + 1, buffer.size() * 2));
  }
}

// Gives nullopt on every failure, not just for a missing path; denied access looks the same here.
std::optional<DWORD> attributesOf(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(fileApiPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attributes;
}

using MessageBoxWFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32.dll is loaded from the system folder only, never from the folder of the executable.
MessageBoxWFunction bindMessageBoxW() {
  // The library is never released, so the returned function pointer stays valid until the process
  // ends.
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return nullptr;
  // Through void* because function pointer types do not convert into each other directly.
  void* address = reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW"));
  return reinterpret_cast<MessageBoxWFunction>(address);
}

// Binds `function` to the export `name` of `module`; false when it has none.
template <typename Function>
bool bindFunction(HMODULE module, Function& function, const char* name) {
  // Through void* because function pointer types do not convert into each other directly.
  void* address = reinterpret_cast<void*>(GetProcAddress(module, name));
  function = reinterpret_cast<Function>(address);
  return function != nullptr;
}

// The window functions of user32.dll, bound at run time like MessageBoxW.
struct WindowFunctions {
  using EnumWindowsFunction = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
  using IsWindowVisibleFunction = BOOL(WINAPI*)(HWND);
  using GetWindowTextWFunction = int(WINAPI*)(HWND, LPWSTR, int);
  using PostMessageWFunction = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  using GetWindowThreadProcessIdFunction = DWORD(WINAPI*)(HWND, LPDWORD);
  EnumWindowsFunction enumWindows = nullptr;
  IsWindowVisibleFunction isWindowVisible = nullptr;
  GetWindowTextWFunction getWindowTextW = nullptr;
  PostMessageWFunction postMessageW = nullptr;
  GetWindowThreadProcessIdFunction getWindowThreadProcessId = nullptr;
  // True only when all five functions were found; some pointers may be set even while this is
  // false, so callers test this flag first.
  bool bound = false;
};

const WindowFunctions& windowFunctions() {
  static const WindowFunctions functions = [] {
    WindowFunctions bound;
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return bound;
    auto bind = [user32](auto& function, const char* name) { return bindFunction(user32, function, name); };
    bound.bound = bind(bound.enumWindows, "EnumWindows") && bind(bound.isWindowVisible, "IsWindowVisible") &&
                  bind(bound.getWindowTextW, "GetWindowTextW") && bind(bound.postMessageW, "PostMessageW") &&
                  bind(bound.getWindowThreadProcessId, "GetWindowThreadProcessId");
    return bound;
  }();
  return functions;
}

// Collects one visible top-level window; returns 1 so that the enumeration continues.
BOOL CALLBACK collectWindow(HWND window, LPARAM into) {
  const WindowFunctions& functions = windowFunctions();
  if (functions.isWindowVisible(window) == 0) return 1;
  // Room for 511 characters and the closing NUL; a longer title is cut.
  wchar_t title[512];
  const int length = functions.getWindowTextW(window, title, 512);
  TopLevelWindow found;
  found.handle = reinterpret_cast<std::uintptr_t>(window);
  // A window without a title is still listed, with an empty one.
  if (length > 0) found.title = toUtf8(std::wstring_view(title, static_cast<std::size_t>(length)));
  DWORD processId = 0;
  // The return value is the thread's id; the process id comes back through the pointer.
  functions.getWindowThreadProcessId(window, &processId);
  found.processId = processId;
  // The vector is the local one of visibleWindows, which stays alive because EnumWindows makes all
  // its callbacks before it returns.
  reinterpret_cast<std::vector<TopLevelWindow>*>(into)->push_back(std::move(found));
  return 1;
}

}  // namespace

std::vector<TopLevelWindow> WindowsPlatform::visibleWindows() {
  std::vector<TopLevelWindow> windows;
  const WindowFunctions& functions = windowFunctions();
  // Without user32 the list stays empty, which callers cannot tell from a desktop with no visible
  // windows.
  if (functions.bound) functions.enumWindows(collectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

bool WindowsPlatform::postCloseRequest(std::uint64_t handle) {
  const WindowFunctions& functions = windowFunctions();
  if (!functions.bound) return false;
  // PostMessageW only queues WM_CLOSE. True means the request was queued, not that the window has
  // closed: its program may ask the user first or ignore it.
  return functions.postMessageW(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle)), WM_CLOSE, 0, 0) != 0;
}

// Read with NtQueryInformationProcess(ProcessCommandLineInformation), which needs only the right
// to query limited information and so works for the user's own processes, Edge included.
std::optional<std::string> WindowsPlatform::processCommandLine(std::uint32_t processId) {
  using QueryFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  // ntdll.dll is mapped into every Windows process, so its handle can be looked up without loading
  // it.
  static const QueryFunction query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    void* address = ntdll != nullptr ? reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")) : nullptr;
    return reinterpret_cast<QueryFunction>(address);
  }();
  constexpr ULONG processBasicInformation = 0;
  constexpr ULONG processCommandLineInformation = 60;
  constexpr LONG infoLengthMismatch = static_cast<LONG>(0xC0000004);
  // Both lengths count bytes, not characters, and the text need not end in a NUL.
  struct CountedText {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
  };
  if (query == nullptr) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return std::nullopt;
  // Receives the CountedText header and the characters behind it, so text->buffer points into this
  // same vector, which must outlive the conversion below.
  std::vector<unsigned char> buffer(4096);
  ULONG needed = 0;
  LONG status = query(process, processCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
  // A command line that does not fit is answered with the size needed; one retry with that size
  // follows.
  if (status == infoLengthMismatch && needed > buffer.size()) {
    buffer.resize(needed);
    status = query(process, processCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
  }
  CloseHandle(process);
  // Negative NTSTATUS values are errors; zero and above are successes.
  if (status >= 0) {
    const auto* text = reinterpret_cast<const CountedText*>(buffer.data());
    if (text->buffer == nullptr) return std::string();
    // Bytes become UTF-16 units: a length of 24 gives 12 characters.
    return toUtf8(std::wstring_view(text->buffer, text->length / sizeof(wchar_t)));
  }

  // Systems without that information class (before Windows 8.1, and wine): the command line from
  // the process parameters in the process's own memory (64-bit layout).
  process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  // This second open asks for more rights than the first, so it can be refused for a process that
  // could be queried above.
  if (process == nullptr) return std::nullopt;
  struct BasicInformation {
    LONG exitStatus;
    void* pebAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR parentProcessId;
  } basic{};
  // Stays nullopt unless every step below succeeds, so "unreadable" remains distinct from an empty
  // command line.
  std::optional<std::string> result;
  void* parameters = nullptr;
  CountedText commandLine{};
  // A partial read counts as a failure, as half a pointer or half a text is of no use.
  const auto read = [process](const void* address, void* into, std::size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, address, into, size, &got) != 0 && got == size;
  };
  // Follows a chain in the other process: the query gives pebAddress, the pointer at 0x20 behind
  // it leads to the parameters, and the counted text lies at 0x70 in those. These addresses mean
  // nothing in the launcher's own memory, so each is read through ReadProcessMemory and never
  // dereferenced.
  if (query(process, processBasicInformation, &basic, sizeof basic, &needed) >= 0 && basic.pebAddress != nullptr &&
      read(static_cast<const char*>(basic.pebAddress) + 0x20, &parameters, sizeof parameters) && parameters != nullptr &&
      read(static_cast<const char*>(parameters) + 0x70, &commandLine, sizeof commandLine)) {
    std::wstring text(commandLine.length / sizeof(wchar_t), L'\0');
    // An empty command line needs no further read and yields an empty string.
    if (text.empty() || read(commandLine.buffer, text.data(), commandLine.length)) result = toUtf8(text);
  }
  CloseHandle(process);
  return result;
}

std::string windowsErrorText(unsigned long code, std::string_view subject) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return format("Windows-Fehler %d", code);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  std::string utf8 = toUtf8(text);
  // Inserts are %1 to %99; "%%" would be a literal percent sign, which system texts do not use.
  const std::string_view filler = subject.empty() ? std::string_view("(unbekannt)") : subject;
  std::string result;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '%' && i + 1 < utf8.size() && utf8[i + 1] >= '1' && utf8[i + 1] <= '9') {
      ++i;
      while (i + 1 < utf8.size() && utf8[i + 1] >= '0' && utf8[i + 1] <= '9') ++i;
      result += filler;
    } else {
      result += utf8[i];
    }
  }
  return result;
}

// CreateDirectoryW refuses ordinary paths from 248 characters on, earlier than the 260 of file
// calls, so the lower limit serves both. The size is in UTF-8 bytes, never fewer than the UTF-16
// units, so the prefix may come early but not late. Relative paths stay as they are, because the
// prefix works only with absolute ones.
std::wstring fileApiPath(const std::string& path) {
  if (path.size() < 248 || !isAbsolutePath(style, path)) return toWide(path);
  const std::string cleaned = cleanPath(style, path);
  // \\server\share\x becomes \\?\UNC\server\share\x, while C:\x becomes \\?\C:\x.
  if (cleaned.compare(0, 2, "\\\\") == 0) return toWide("\\\\?\\UNC\\" + cleaned.substr(2));
  return toWide("\\\\?\\" + cleaned);
}

Result<std::string> WindowsPlatform::executablePath() {
  const std::wstring path = fillWide([](wchar_t* buffer, DWORD size) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    // A full buffer means the path was cut: ask for a bigger one.
    return length == size ? size : length;
  });
  if (path.empty()) return win32Error("GetModuleFileName", "", GetLastError());
  return toUtf8(path);
}

std::optional<std::string> WindowsPlatform::environmentVariable(std::string_view name) {
  const std::wstring wideName = toWide(name);
  // A length of zero stands for both an unset and an empty variable. Clearing the last error first
  // keeps an old ERROR_ENVVAR_NOT_FOUND from making an empty variable look unset.
  SetLastError(ERROR_SUCCESS);
  const std::wstring value = fillWide(
      [&](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(wideName.c_str(), buffer, size); });
  if (value.empty() && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return toUtf8(value);
}

Result<std::string> WindowsPlatform::homeDirectory() {
  const auto profile = environmentVariable("USERPROFILE");
  // An empty value is refused like a missing one, since paths built on it would not lie under any
  // home folder.
  if (!profile || profile->empty()) return Error("%USERPROFILE% is not defined");
  return *profile;
}

std::string WindowsPlatform::temporaryDirectory() {
  // GetTempPathW takes the size before the buffer, the reverse of what fillWide passes. On failure
  // the result is an empty string.
  std::string folder = toUtf8(fillWide([](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); }));
  // "C:\Temp\" loses its separator, "C:\" keeps it.
  if (folder.size() > 3 && folder.back() == '\\' && folder[folder.size() - 2] != ':') folder.pop_back();
  return folder;
}

WallClock WindowsPlatform::now() {
  FILETIME utcFile{};
  GetSystemTimeAsFileTime(&utcFile);
  const auto ticks = [](const FILETIME& f) {
    // FILETIME counts steps of 100 ns since 1601 in two 32-bit halves; the high half is shifted up
    // and the low one filled in.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  constexpr std::int64_t ticksPerSecond = 10000000;
  constexpr std::int64_t unixEpochTicks = 116444736000000000;
  const std::int64_t utcTicks = ticks(utcFile);
  // The epoch constant is 1970 counted from 1601, that is 11644473600 seconds. A time 50000000
  // ticks past it gives second 5.
  WallClock clock{(utcTicks - unixEpochTicks) / ticksPerSecond, 0};
  // The offset for this very moment, so that daylight saving time is taken into account.
  // Both sides go through SYSTEMTIME, which keeps only milliseconds, so that the difference is
  // exact and not a tick short of the full offset.
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME utcWhole{};
  FILETIME localFile{};
  if (FileTimeToSystemTime(&utcFile, &utc) && SystemTimeToFileTime(&utc, &utcWhole) &&
      SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) && SystemTimeToFileTime(&local, &localFile)) {
    // Local minus UTC is positive east of Greenwich: one hour ahead is 36000000000 ticks, or 3600
    // seconds. If a conversion fails, the offset stays 0.
    clock.utcOffsetSeconds = static_cast<int>((ticks(localFile) - ticks(utcWhole)) / ticksPerSecond);
  }
  return clock;
}

Result<FileInfo> WindowsPlatform::fileStatus(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(fileApiPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return win32Error("GetFileAttributesEx", path, GetLastError());
  }
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  return FileInfo{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                  (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

Status WindowsPlatform::createDirectories(const std::string& path) {
  const std::string cleaned = cleanPath(style, path);
  // No attributes means missing or unreadable; both go on to the creation, which then reports the
  // actual reason.
  if (const auto attributes = attributesOf(cleaned)) {
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    // Something other than a folder has this name. No system call failed here, so the code is
    // chosen by hand.
    return win32Error("mkdir", cleaned, ERROR_DIRECTORY);
  }
  const std::string parent = parentDirectory(style, cleaned);
  // Climbs until a folder exists or a path is its own parent, then creates on the way back: with
  // only C:\a present, C:\a\b\c makes b first and then c.
  if (parent != cleaned) {
    if (Status made = createDirectories(parent); !made) return made;
  }
  if (!CreateDirectoryW(fileApiPath(cleaned).c_str(), nullptr)) {
    // Saved at once, because attributesOf below makes a system call that can replace the last
    // error.
    const DWORD code = GetLastError();
    // Another process may have created it in the meantime.
    const auto attributes = attributesOf(cleaned);
    if (attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return win32Error("mkdir", cleaned, code);
  }
  return {};
}

Result<std::string> WindowsPlatform::readFile(const std::string& path) {
  // Others may read and write the file meanwhile, but without FILE_SHARE_DELETE they cannot delete
  // or rename it while it is open here.
  Handle file(CreateFileW(fileApiPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win32Error("open", path, GetLastError());
  std::string content;
  LARGE_INTEGER size{};
  // The size only spares reallocations. The loop reads to the actual end, so a file that grows or
  // whose size is unknown is handled too.
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) content.reserve(static_cast<std::size_t>(size.QuadPart));
  std::vector<char> buffer(1 << 20);
  while (true) {
    DWORD count = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      // The error code is read while the return value is built, before the destructor of file
      // calls CloseHandle.
      return win32Error("read", path, GetLastError());
    }
    // A successful read of zero bytes marks the end of the file.
    if (count == 0) break;
    content.append(buffer.data(), count);
  }
  return content;
}

Status WindowsPlatform::writeFile(const std::string& path, std::string_view bytes) {
  // CREATE_ALWAYS empties an existing file on opening, so after a failed write the old content is
  // gone and the new one may be partial.
  Handle file(CreateFileW(fileApiPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win32Error("open", path, GetLastError());
  if (!writeAll(file.get(), bytes)) return win32Error("write", path, GetLastError());
  return {};
}

// Handles files and empty folders alike by trying one call after the other; a folder with content
// is not removed.
Status WindowsPlatform::removeFile(const std::string& path) {
  const std::wstring wide = fileApiPath(path);
  if (DeleteFileW(wide.c_str())) return {};
  DWORD code = GetLastError();
  if (RemoveDirectoryW(wide.c_str())) return {};
  const DWORD directoryCode = GetLastError();
  // Both failed: report the reason that fits what the path is. A read-only file is made writable
  // and deleted after all, as the launcher owns the files it replaces.
  if (directoryCode != code) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      code = GetLastError();
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // For a folder with content the file call says only "access denied", while the folder call
      // names the real reason.
      code = directoryCode;
    } else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
               SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      if (DeleteFileW(wide.c_str())) return {};
      code = GetLastError();
    }
  }
  return win32Error("remove", path, code);
}

Status WindowsPlatform::renameFile(const std::string& from, const std::string& to) {
  // Replaces an existing target file. Without MOVEFILE_COPY_ALLOWED a move to another volume fails
  // instead of turning into a copy.
  if (!MoveFileExW(fileApiPath(from).c_str(), fileApiPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win32Error("rename " + from, to, GetLastError());
  }
  return {};
}

Result<std::unique_ptr<AppendFile>> WindowsPlatform::openAppend(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write go to the current end of the file,
  // also when several threads or processes write to it.
  HANDLE handle = CreateFileW(fileApiPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Checked before the object is made, so a WindowsAppendFile always starts with an open handle.
  if (handle == INVALID_HANDLE_VALUE) return win32Error("open", path, GetLastError());
  return std::unique_ptr<AppendFile>(std::make_unique<WindowsAppendFile>(handle, path));
}

Result<std::string> WindowsPlatform::absolutePath(const std::string& path) {
  if (isAbsolutePath(style, path)) return cleanPath(style, path);
  if (path.empty()) return Error("GetFullPathName: leerer Pfad");
  const std::wstring wide = toWide(path);
  // A relative path is resolved against the current directory of the process, so the result
  // depends on when this is called.
  const std::wstring full = fillWide(
      [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(wide.c_str(), size, buffer, nullptr); });
  if (full.empty()) return win32Error("GetFullPathName", path, GetLastError());
  return cleanPath(style, toUtf8(full));
}

bool WindowsPlatform::pathsEqualIgnoringCase(const std::string& a, const std::string& b) {
  const std::wstring left = toWide(a);
  const std::wstring right = toWide(b);
  // Compares ordinally, without the user's language: "Ü" equals "ü", but "ß" does not equal "SS".
  // The paths are not cleaned, so C:\a and C:/a differ. A failed comparison counts as unequal.
  return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

Result<std::string> WindowsPlatform::systemProgramPath(std::string_view fileName) {
  const std::wstring systemFolder =
      fillWide([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
  const std::wstring windowsFolder =
      fillWide([](wchar_t* buffer, DWORD size) { return GetSystemWindowsDirectoryW(buffer, size); });
  // The system folder comes first; programs such as explorer.exe, which lie in the Windows folder
  // itself, are found in the second round.
  for (const std::wstring& folder : {systemFolder, windowsFolder}) {
    if (folder.empty()) continue;
    const std::string candidate = joinPath(style, toUtf8(folder), fileName);
    const auto attributes = attributesOf(candidate);
    // A folder that happens to have the program's name is passed over.
    if (attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return Error(format("%s wurde im Systemordner nicht gefunden", fileName), ErrorCode::notFound);
}

namespace {

// The shell and COM functions a shortcut needs, bound at run time from the system folder like
// user32's: the launcher imports neither shell32 nor ole32.
struct ShortcutFunctions {
  using SHGetKnownFolderPathFunction = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  using CoInitializeExFunction = HRESULT(WINAPI*)(LPVOID, DWORD);
  using CoUninitializeFunction = void(WINAPI*)();
  using CoCreateInstanceFunction = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
  using CoTaskMemFreeFunction = void(WINAPI*)(LPVOID);
  SHGetKnownFolderPathFunction knownFolderPath = nullptr;
  CoInitializeExFunction coInitializeEx = nullptr;
  CoUninitializeFunction coUninitialize = nullptr;
  CoCreateInstanceFunction coCreateInstance = nullptr;
  CoTaskMemFreeFunction coTaskMemFree = nullptr;
  bool bound = false;
};

const ShortcutFunctions& shortcutFunctions() {
  static const ShortcutFunctions functions = [] {
    ShortcutFunctions bound;
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE ole32 = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 == nullptr || ole32 == nullptr) return bound;
    bound.bound = bindFunction(shell32, bound.knownFolderPath, "SHGetKnownFolderPath") &&
                  bindFunction(ole32, bound.coInitializeEx, "CoInitializeEx") &&
                  bindFunction(ole32, bound.coUninitialize, "CoUninitialize") &&
                  bindFunction(ole32, bound.coCreateInstance, "CoCreateInstance") &&
                  bindFunction(ole32, bound.coTaskMemFree, "CoTaskMemFree");
    return bound;
  }();
  return functions;
}

// Releases a COM interface at the end of its scope.
template <typename Interface>
struct ComReference {
  Interface* pointer = nullptr;
  ~ComReference() {
    if (pointer != nullptr) pointer->Release();
  }
};

}  // namespace

Status WindowsPlatform::createStartMenuShortcut(const std::string& name, const std::string& target,
                                                const std::string& workingDirectory) {
  const ShortcutFunctions& api = shortcutFunctions();
  if (!api.bound) return Error("shell32.dll/ole32.dll konnten nicht geladen werden");
  PWSTR programs = nullptr;
  if (HRESULT result = api.knownFolderPath(FOLDERID_Programs, KF_FLAG_CREATE, nullptr, &programs); FAILED(result)) {
    return errorf("Startmenü-Ordner: %s", windowsErrorText(static_cast<unsigned long>(result)));
  }
  const std::wstring link = std::wstring(programs) + L"\\" + toWide(name) + L".lnk";
  api.coTaskMemFree(programs);
  // The launcher's main thread has no COM apartment of its own; this one lives for the call.
  const HRESULT initialised = api.coInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const auto failure = [&](const char* step, HRESULT result) {
    return errorf("%s %s: %s", step, toUtf8(link), windowsErrorText(static_cast<unsigned long>(result)));
  };
  Status status;
  {
    ComReference<IShellLinkW> shellLink;
    ComReference<IPersistFile> file;
    HRESULT result = api.coCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                          reinterpret_cast<void**>(&shellLink.pointer));
    if (SUCCEEDED(result)) result = shellLink.pointer->SetPath(toWide(target).c_str());
    if (SUCCEEDED(result)) result = shellLink.pointer->SetWorkingDirectory(toWide(workingDirectory).c_str());
    if (SUCCEEDED(result)) result = shellLink.pointer->SetDescription(toWide(name).c_str());
    if (SUCCEEDED(result)) {
      result = shellLink.pointer->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.pointer));
    }
    if (SUCCEEDED(result)) result = file.pointer->Save(link.c_str(), TRUE);
    if (FAILED(result)) status = failure("shortcut", result);
  }
  if (SUCCEEDED(initialised)) api.coUninitialize();
  return status;
}

Status WindowsPlatform::showFolder(const std::string& path) {
  auto explorer = systemProgramPath("explorer.exe");
  if (!explorer) return explorer.error();
  // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
  std::wstring commandLine = toWide(quoteWindowsArgument(*explorer) + " " + quoteWindowsArgument(path));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The application name is the full path, so the command line's first word is never searched for.
  if (!CreateProcessW(toWide(*explorer).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return win32Error("start", *explorer, GetLastError());
  }
  // Closing the handles does not end the process. Success means that Explorer was started, not
  // that the folder was shown.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

Status WindowsPlatform::startDetached(const ProcessCommand& command) {
  std::wstring commandLine = toWide(windowsCommandLine(command.program, command.arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  DWORD flags = 0;
  // Two settings are needed: SW_HIDE applies to the first window of a graphical program,
  // CREATE_NO_WINDOW to the console of a console program. wShowWindow counts only with
  // STARTF_USESHOWWINDOW set.
  if (command.hidden) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    flags = CREATE_NO_WINDOW;
  }
  // Kept in a variable so that the pointer stays valid during the call. An empty directory is
  // passed as null, and the child then starts in the launcher's current one.
  const std::wstring directory = toWide(command.workingDirectory);
  PROCESS_INFORMATION process{};
  // The application name is the full path, so the command line's first word is never searched
  // for; no handle is inherited, so the child holds nothing of the launcher once it has ended.
  if (!CreateProcessW(toWide(command.program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
    return win32Error("start", command.program, GetLastError());
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

Result<std::unique_ptr<ChildProcess>> WindowsPlatform::startProcess(const ProcessCommand& command, AppendFile* output) {
  return startWindowsProcess(command, output);
}

Result<ProcessRun> WindowsPlatform::runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) {
  return runWindowsProcess(command, limit);
}

ConnectAttempt WindowsPlatform::connectLoopback(int port, std::chrono::milliseconds limit) {
  return connectWindowsLoopback(port, limit);
}

std::chrono::milliseconds WindowsPlatform::steadyTime() {
  // Counts from system start, so changes to the wall clock do not affect measured intervals. It
  // advances in steps of roughly 10 to 16 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(GetTickCount64()));
}

void WindowsPlatform::sleepFor(std::chrono::milliseconds duration) {
  // A negative duration would wrap in the cast: -1 would become 4294967295, which Sleep takes as
  // forever.
  Sleep(static_cast<DWORD>(std::max<std::int64_t>(0, duration.count())));
}

int WindowsPlatform::messageBox(const std::string* title, const std::string* text, unsigned flags) {
  static const MessageBoxWFunction messageBoxW = bindMessageBoxW();
  // MessageBoxW itself returns 0 on failure, so callers need just one check.
  if (messageBoxW == nullptr) return 0;
  const std::wstring wideTitle = title ? toWide(*title) : std::wstring();
  const std::wstring wideText = text ? toWide(*text) : std::wstring();
  // Null is passed on as null and not as an empty text, because MessageBoxW shows a default
  // caption for a null title.
  return messageBoxW(nullptr, text ? wideText.c_str() : nullptr, title ? wideTitle.c_str() : nullptr, flags);
}

void WindowsPlatform::writeStandardOutput(std::string_view text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  // A program of the GUI subsystem may have no standard output at all; the text is then dropped.
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  (void)writeAll(output, text);
}

}  // namespace launcher
