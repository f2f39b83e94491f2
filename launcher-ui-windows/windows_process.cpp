#include "launcher-ui-windows/windows_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher-src/command_line.h"
#include "launcher-src/format.h"
#include "launcher-ui-windows/wide_text.h"
#include "launcher-ui-windows/windows_platform.h"

namespace launcher {

namespace {

using std::chrono::milliseconds;

// How long output is still copied after the child ended: long enough for its last lines, short
// enough that a grandchild holding the pipe (wsl.exe's relay, for one) does not hold the launcher.
constexpr ULONGLONG outputGraceMs = 500;
// The pause between two looks at a pipe that had nothing to read, and so roughly the delay with
// which an exit or a time limit is noticed.
constexpr DWORD pollStepMs = 20;

// Sole owner of a kernel handle, closed exactly once. Moving leaves the source empty, and a null
// handle stands for "none".
class OwnedHandle {
 public:
  OwnedHandle() = default;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE and other calls with null; folding both
  // into null lets one test cover them.
  explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    // Without this check a self-assignment would close the handle and lose it.
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

Error lastError(std::string_view operation, const std::string& subject) {
  return Error(format("%s %s: %s", operation, subject, windowsErrorText(GetLastError(), subject)));
}

// A pipe whose ends are both non-inheritable; the caller hands the write end to one child only.
Result<std::pair<OwnedHandle, OwnedHandle>> makePipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Null security attributes make both ends non-inheritable. In the returned pair the read end is
  // first and the write end second.
  if (!CreatePipe(&read, &write, nullptr, 0)) return lastError("pipe", "");
  return std::make_pair(OwnedHandle(read), OwnedHandle(write));
}

// As standard input, NUL gives the child an immediate end of file; as output it swallows what is
// written. Both share modes are allowed so that other opens of it do not conflict.
Result<OwnedHandle> openNul(DWORD access) {
  HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return lastError("open", "NUL");
  return OwnedHandle(nul);
}

// The process handle also keeps the id from being reused for as long as it stays open.
struct Started {
  OwnedHandle process;
  DWORD id = 0;
};

// Starts the child suspended when `suspended`, with `in`, `out` and `err` as its only inherited
// handles.
Result<Started> create(const ProcessCommand& command, HANDLE in, HANDLE out, HANDLE err, HANDLE job) {
  std::vector<HANDLE> inherited{in, out};
  if (err != out) inherited.push_back(err);
  for (HANDLE handle : inherited) {
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return lastError("start", command.program);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> listMemory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return lastError("start", command.program);
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    return lastError("start", command.program);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = list;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (command.hidden) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  if (job != nullptr) flags |= CREATE_SUSPENDED;

  // The inherited environment with the command's own variables in place of those of the same
  // name (Windows compares variable names without regard to case).
  std::wstring environment;
  if (!command.extraEnvironment.empty()) {
    auto sameName = [](std::wstring_view entry, std::wstring_view name) {
      if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
      return CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    };
    std::vector<std::wstring> extra;
    for (const auto& [name, value] : command.extraEnvironment) extra.push_back(toWide(name));
    if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
      for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::wstring& name) { return sameName(text, name); })) {
          environment.append(text).push_back(L'\0');
        }
      }
      FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : command.extraEnvironment) {
      environment.append(toWide(name + "=" + value)).push_back(L'\0');
    }
    environment.push_back(L'\0');
  }

  const std::wstring application = toWide(command.program);
  std::wstring commandLine = toWide(windowsCommandLine(command.program, command.arguments));
  const std::wstring directory = toWide(command.workingDirectory);
  PROCESS_INFORMATION process{};
  // The application name is the full path, so the command line's first word is never searched for.
  const BOOL created =
      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                     environment.empty() ? nullptr : environment.data(),
                     directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
  const DWORD code = GetLastError();
  DeleteProcThreadAttributeList(list);
  for (HANDLE handle : inherited) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  if (!created) return Error(format("start %s: %s", command.program, windowsErrorText(code, command.program)));
  OwnedHandle thread(process.hThread);
  if (job != nullptr) {
    // Without the job (a system that refuses nested jobs) a time limit ends the child alone.
    (void)AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
  }
  return Started{OwnedHandle(process.hProcess), process.dwProcessId};
}

// Reads what the pipe holds without blocking; false at its end (all writers closed).
bool readAvailable(HANDLE pipe, std::string& into) {
  DWORD available = 0;
  // Peeking fails once the pipe is empty and its last writer is gone, which is how the end shows.
  // Otherwise it gives the byte count, and a read of just that many bytes returns at once.
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  if (available == 0) return true;
  std::string buffer(available, '\0');
  DWORD got = 0;
  if (!ReadFile(pipe, buffer.data(), available, &got, nullptr)) return false;
  into.append(buffer.data(), got);
  return true;
}

int exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  // Exit codes are unsigned in Windows, so a crash code such as 0xC0000005 comes out as
  // -1073741819. The -1 above means the code could not be read.
  return static_cast<int>(code);
}

// A running child with one copier thread for each output pipe. The threads use this object and the
// log file, so the file must outlive the object. Destroying the object blocks until the child has
// ended and the copiers are done.
class WindowsChild : public ChildProcess {
 public:
  WindowsChild(Started started, std::vector<OwnedHandle> outputs, AppendFile* file)
      : process_(std::move(started.process)), id_(started.id) {
    // The threads start in the constructor's body, when all members, including those declared
    // after copiers_, are initialised. Each thread owns its read end. With no pipes the file may
    // be null, because copy() then does not run.
    for (OwnedHandle& pipe : outputs) {
      copiers_.emplace_back([this, file, source = std::move(pipe)] { copy(source.get(), *file); });
    }
  }
  ~WindowsChild() override { (void)wait(); }
  WindowsChild(const WindowsChild&) = delete;
  WindowsChild& operator=(const WindowsChild&) = delete;

  std::uint32_t processId() const override { return id_; }

  ProcessExit wait() override {
    // The lock makes concurrent callers share one wait and one join; later calls return the stored
    // result. kill() does not take it, so it can end the child while another thread is waiting
    // here.
    std::lock_guard lock(mutex_);
    if (exit_) return *exit_;
    WaitForSingleObject(process_.get(), INFINITE);
    // Must come before the joins: this time starts the grace period that lets a copier leave a
    // pipe which a grandchild still holds open.
    ended_.store(GetTickCount64());
    for (std::thread& copier : copiers_) copier.join();
    exit_ = ProcessExit{false, exitCodeOf(process_.get())};
    return *exit_;
  }

  Status kill() override {
    // The handle stays valid until the child object goes, so this never reaches another process.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    // The child may end between the check above and this call, which then fails; the second look
    // turns that case into success.
    if (!TerminateProcess(process_.get(), 1) && WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      return Error(format("TerminateProcess: Fehler %d", static_cast<int>(GetLastError())));
    }
    return {};
  }

 private:
  void copy(HANDLE pipe, AppendFile& file) {
    std::string chunk;
    while (true) {
      // Read before the pipe is, so that an empty result used to stop was seen after the child's
      // end.
      const ULONGLONG ended = ended_.load();
      chunk.clear();
      const bool open = readAvailable(pipe, chunk);
      if (!chunk.empty()) (void)file.write(chunk);
      if (!open) return;
      if (chunk.empty()) {
        // Stopping takes an empty read more than 500 ms after the end. Zero means that wait() has
        // not yet seen the child end.
        if (ended != 0 && GetTickCount64() - ended > outputGraceMs) return;
        Sleep(pollStepMs);
      }
    }
  }

  OwnedHandle process_;
  DWORD id_;
  std::vector<std::thread> copiers_;
  std::atomic<ULONGLONG> ended_{0};
  std::mutex mutex_;
  std::optional<ProcessExit> exit_;
};

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  // The program's own path comes first because programs expect it as argument zero, even though
  // create() also passes it separately.
  std::string line = quoteWindowsArgument(program);
  for (const std::string& argument : arguments) {
    line += ' ';
    line += quoteWindowsArgument(argument);
  }
  return line;
}

Result<std::unique_ptr<ChildProcess>> startWindowsProcess(const ProcessCommand& command, AppendFile* output) {
  auto in = openNul(GENERIC_READ);
  if (!in) return in.error();
  // With no log file, both outputs go to NUL and the child object has no copier threads.
  if (output == nullptr) {
    auto nul = openNul(GENERIC_WRITE);
    if (!nul) return nul.error();
    auto started = create(command, in->get(), nul->get(), nul->get(), nullptr);
    if (!started) return started.error();
    return std::unique_ptr<ChildProcess>(std::make_unique<WindowsChild>(std::move(*started), std::vector<OwnedHandle>{}, nullptr));
  }
  auto out = makePipe();
  if (!out) return out.error();
  auto err = makePipe();
  if (!err) return err.error();
  // No job is passed, so the child runs at once and kill() ends it alone, not what it started.
  auto started = create(command, in->get(), out->second.get(), err->second.get(), nullptr);
  if (!started) return started.error();
  // Only the read ends move on. The write ends close when this function returns, leaving the
  // child's side as the only writers, so the copiers can see the end.
  std::vector<OwnedHandle> readEnds;
  readEnds.push_back(std::move(out->first));
  readEnds.push_back(std::move(err->first));
  return std::unique_ptr<ChildProcess>(std::make_unique<WindowsChild>(std::move(*started), std::move(readEnds), output));
}

Result<ProcessRun> runWindowsProcess(const ProcessCommand& command, milliseconds limit) {
  auto in = openNul(GENERIC_READ);
  if (!in) return in.error();
  auto pipe = makePipe();
  if (!pipe) return pipe.error();
  // A job holds what the child starts, so that the time limit ends them together.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  // Output and errors share one pipe, which keeps them in the order written. The job has no limits
  // set, so after a normal end, closing its handle leaves surviving grandchildren running.
  auto started = create(command, in->get(), pipe->second.get(), pipe->second.get(), job.get());
  if (!started) return started.error();
  // While this write end stayed open, the pipe would not report its end and each run would last
  // through the full grace period.
  pipe->second.reset();

  ProcessRun run;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  std::optional<ULONGLONG> endedAt;
  bool open = true;
  while (true) {
    const ULONGLONG now = GetTickCount64();
    if (!endedAt) {
      // The exit is checked before the deadline, so a child found ended in the same pass counts as
      // finished and keeps its exit code.
      if (WaitForSingleObject(started->process.get(), 0) == WAIT_OBJECT_0) {
        endedAt = now;
        run.exitCode = exitCodeOf(started->process.get());
      } else if (now >= deadline) {
        if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(started->process.get(), 1);
        WaitForSingleObject(started->process.get(), 5000);
        endedAt = now;
        run.timedOut = true;
      }
    }
    // Leaves at once when the pipe has ended, otherwise after the grace period: a child seen
    // ending at tick 1000 with its pipe still held is given up after tick 1500. In the pass that
    // first sees the end, an open pipe is still read, so last lines are kept.
    if (endedAt && (!open || now - *endedAt > outputGraceMs)) break;
    const std::size_t before = run.output.size();
    // Reading while the child runs also keeps it from blocking on a full pipe. The pause below is
    // skipped as long as data arrives.
    if (open) open = readAvailable(pipe->first.get(), run.output);
    if (run.output.size() == before) Sleep(pollStepMs);
  }
  return run;
}

namespace {

// Whether the table of one address family lists a listener on `port`; nullopt when the table
// cannot be read. Table is the family's MIB_TCP(6)TABLE_OWNER_PID.
template <typename Table>
std::optional<bool> listenerTableHasPort(ULONG family, int port) {
  std::vector<DWORD> buffer(4096);  // DWORDs keep the rows aligned
  for (int round = 0; round < 4; ++round) {
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    const DWORD result = GetExtendedTcpTable(buffer.data(), &bytes, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(bytes / sizeof(DWORD) + 1024);  // the table may grow before the next read
      continue;
    }
    // A system without IPv6 has no IPv6 listener either.
    if (result == ERROR_NOT_SUPPORTED && family == AF_INET6) return false;
    if (result != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      // The port sits in network byte order in the low 16 bits.
      if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort & 0xffff)) == port) return true;
    }
    return false;
  }
  return std::nullopt;
}

}  // namespace

ListenerState windowsListenerState(int port) {
  const std::optional<bool> ipv4 = listenerTableHasPort<MIB_TCPTABLE_OWNER_PID>(AF_INET, port);
  const std::optional<bool> ipv6 = listenerTableHasPort<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port);
  if ((ipv4 && *ipv4) || (ipv6 && *ipv6)) return ListenerState::listening;
  if (!ipv4 || !ipv6) return ListenerState::unknown;
  return ListenerState::notListening;
}

ConnectAttempt connectWindowsLoopback(int port, milliseconds limit) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return {false, WSANOTINITIALISED, windowsErrorText(WSANOTINITIALISED), false};
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    return {false, code, windowsErrorText(static_cast<unsigned long>(code)), false};
  }
  // No SYN is resent after a reset, so a closed port refuses within the limit (see the header).
  // Systems without this control answer with an error; the listener table then decides.
  TCP_INITIAL_RTO_PARAMETERS noResend{TCP_INITIAL_RTO_UNSPECIFIED_RTT, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  const bool quickRefusal = WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &noResend, sizeof noResend, nullptr, 0,
                                     &returned, nullptr, nullptr) == 0;
  const auto failed = [&](int code) {
    closesocket(socket);
    const ConnectAttempt attempt{false, code, windowsErrorText(static_cast<unsigned long>(code)), false};
    return settleLoopbackProbe(attempt, quickRefusal, [port] { return windowsListenerState(port); });
  };
  u_long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return failed(code);
    fd_set writable;
    fd_set failing;
    FD_ZERO(&writable);
    FD_ZERO(&failing);
    FD_SET(socket, &writable);
    FD_SET(socket, &failing);
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
    const int ready = select(0, nullptr, &writable, &failing, &wait);
    if (ready == 0) return failed(WSAETIMEDOUT);
    if (ready < 0) return failed(WSAGetLastError());
    int error = 0;
    int length = sizeof error;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    if (error != 0) return failed(error);
  }
  closesocket(socket);
  return {true, 0, "", false};
}

}  // namespace launcher
