/*
 * Runs programs on Windows and collects their output, exit code and elapsed time, finds
 * executables on the search path, and builds the context that ties these together. A run resolves
 * the program, prepares pipes and a null input, creates the process suspended, puts it in a job
 * and only then lets it go. One loop then polls both pipes and the process until it exits or the
 * deadline passes. Handles belong to their scope, so an early return closes whatever was opened by
 * then.
 */
#ifdef _WIN32
// Windows only (compile-checked with the mingw-w64 cross compiler).

#include "sensor/windows_launcher.hpp"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc_control/system_world.hpp"
#include "sensor/windows_command_line.hpp"

namespace oxlan::sensor {

namespace {

// Converts in two calls: the first has no buffer and answers the length in UTF-16 units, the
// second fills a string of that size. The byte count is passed explicitly, so no NUL is counted:
// "abc" gives 3. Empty text returns early because MultiByteToWideChar treats a zero length as an
// error.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string system_message(DWORD error) {
  char* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast of a pointer's address; LocalFree must release it. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, as no arguments are passed. A code without a text becomes "error <number>".
  const DWORD size =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = size > 0 && buffer != nullptr ? std::string(buffer, size) : "error " + std::to_string(error);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Closes a handle at the end of its scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  // Two owners of one handle would close it twice, so copying is barred.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // Lets a system call store a new handle here. Use it on an empty object only: a handle already
  // held would be overwritten without being closed.
  HANDLE* out() { return &handle_; }
  // Windows calls differ in how they report failure: CreateFileW answers INVALID_HANDLE_VALUE,
  // CreateJobObjectW null. Both count as no handle.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    // Clearing the member lets run() close a handle early, after which the destructor finds
    // nothing to do.
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

common::ProcessResult failed(common::ProcessStatus status, std::string error) {
  common::ProcessResult result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

// Reads what is waiting in a pipe without blocking; false once the writer has gone.
bool drain(HANDLE pipe, std::string& into, std::size_t cap, bool& truncated) {
  char buffer[4096];
  while (true) {
    DWORD available = 0;
    // Peeking tells how much is waiting, and the read below asks for no more than that, so it does
    // not block.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr)) return false;
    // Output past the cap is still read and dropped, so the child does not stall on a full pipe.
    // With a cap of 5000 and 4096 bytes held, a read of 1000 has room for 904: those are kept and
    // `truncated` is set.
    const std::size_t room = into.size() < cap ? cap - into.size() : 0;
    into.append(buffer, got < room ? got : room);
    if (got > room) truncated = true;
  }
}

// Windows names its variables without regard to case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                      static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `options`' changes, as CreateProcessW takes it: "NAME=VALUE"
// entries, each ended by a NUL, and one more NUL at the end.
std::wstring changed_environment(const common::ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // name, whole entry
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-ended entries closed by an empty one, so each step skips the
    // entry's length plus its NUL.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // The hidden "=C:" entries hold each drive's folder: their name starts after the first '='.
      const std::size_t equals = text.find(L'=', 1);
      entries.emplace_back(std::wstring(text.substr(0, equals)), std::wstring(text));
    }
    FreeEnvironmentStringsW(block);
  }
  const auto drop = [&entries](std::wstring_view name) {
    std::erase_if(entries, [name](const auto& entry) { return same_name(entry.first, name); });
  };
  // Removals come first, so a name in both lists ends up set. Setting also drops the old entry: an
  // inherited "Path" does not stay beside a new "PATH".
  for (const std::string& name : options.env_unset) drop(wide(name));
  for (const auto& [name, value] : options.env_set) {
    drop(wide(name));
    entries.emplace_back(wide(name), wide(name) + L"=" + wide(value));
  }
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry.second;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

bool has_separator(std::string_view program) {
  return program.find('\\') != std::string_view::npos || program.find('/') != std::string_view::npos;
}

}  // namespace

// Blocks until the child exits or is ended at the deadline; without a timeout it waits as long as
// the child runs. A program that cannot be found gives kNotFound, other failures to start give
// kStartFailed.
common::ProcessResult WindowsProcessLauncher::run(const std::vector<std::string>& argv,
                                                  const common::ProcessOptions& options) {
  // Taken before the look-up and the process creation, so the timeout and elapsed_seconds both
  // include the set-up.
  const auto started = std::chrono::steady_clock::now();
  if (argv.empty()) return failed(common::ProcessStatus::kStartFailed, "empty argument list");
  if (options.input) return failed(common::ProcessStatus::kStartFailed, "input is not offered on Windows");
  const bool changes_environment = !options.env_set.empty() || !options.env_unset.empty();
  // Filled only when something changes; otherwise CreateProcessW gets a null pointer, which makes
  // the child inherit this process's environment.
  std::wstring environment = changes_environment ? changed_environment(options) : std::wstring();
  std::wstring application;
  // The resolved path goes to CreateProcessW as the application name, so the system need not work
  // out the program from the command line. The child still sees argv[0] as the caller wrote it.
  if (has_separator(argv[0])) {
    application = wide(argv[0]);
    if (GetFileAttributesW(application.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return failed(common::ProcessStatus::kNotFound, "The system cannot find the file specified.");
    }
  } else {
    const std::optional<std::filesystem::path> found = WindowsPathLookup().find(argv[0]);
    if (!found) return failed(common::ProcessStatus::kNotFound, "The system cannot find the file specified.");
    application = found->wstring();
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
      !CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
    return failed(common::ProcessStatus::kStartFailed, system_message(GetLastError()));
  }
  // Both ends of each pipe were created inheritable; the read ends stay with this process, so the
  // flag is taken off them again.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_input.valid()) return failed(common::ProcessStatus::kStartFailed, system_message(GetLastError()));

  // Only these three handles reach the child.
  HANDLE inherited[] = {null_input.get(), out_write.get(), err_write.get()};
  // The first call is expected to fail and only reports the bytes one attribute needs; the second
  // sets up the list in memory of that size. The list refers to `inherited` rather than copying
  // it, so the array and list_memory must both outlive CreateProcessW.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_memory(list_size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return failed(common::ProcessStatus::kStartFailed, system_message(GetLastError()));
  }
  STARTUPINFOEXW startup{};
  // The size is that of the extended structure; together with EXTENDED_STARTUPINFO_PRESENT it
  // tells the system that an attribute list is attached.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes;

  // Without a job the run still goes ahead, but a deadline then ends only the child itself.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  // CreateProcessW may write into the command line it is given, so this has to be a modifiable
  // string.
  std::wstring command_line = wide(windows_command_line(argv));
  const std::wstring directory = options.working_dir ? options.working_dir->wstring() : std::wstring();
  PROCESS_INFORMATION process{};
  // The child starts suspended so that it can join the job before its first instruction; a helper
  // started earlier would fall outside the job. Handle inheritance must be TRUE for the handle
  // list to work.
  const BOOL created =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     changes_environment ? environment.data() : nullptr,
                     directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
  // Read at once, because a later system call may replace the last error.
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) {
    const bool missing = create_error == ERROR_FILE_NOT_FOUND || create_error == ERROR_PATH_NOT_FOUND;
    return failed(missing ? common::ProcessStatus::kNotFound : common::ProcessStatus::kStartFailed,
                  system_message(create_error));
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  if (job.valid()) AssignProcessToJobObject(job.get(), process_handle.get());
  ResumeThread(thread_handle.get());
  // A pipe reports its writer as gone only when every write handle is closed. If this process kept
  // its copies, drain would go on answering true after the child had closed its own.
  out_write.reset();
  err_write.reset();
  null_input.reset();

  common::ProcessResult result;
  const auto deadline = options.timeout ? std::optional(started + *options.timeout) : std::nullopt;
  bool timed_out = false;
  while (true) {
    // Both pipes are emptied in each round, so a child that fills one is not stuck while the other
    // is being read.
    const bool out_open = drain(out_read.get(), result.out, options.output_cap, result.out_truncated);
    const bool err_open = drain(err_read.get(), result.err, options.output_cap, result.err_truncated);
    // The wait is also the polling pause: 10 ms while either pipe may still deliver, 50 ms once
    // both are closed and only the exit is awaited.
    const DWORD waited = WaitForSingleObject(process_handle.get(), out_open || err_open ? 10 : 50);
    if (waited == WAIT_OBJECT_0) {
      // Fetches what was written between the last drain and the exit. It takes only what is
      // waiting, so a helper that still holds a pipe open does not delay the return.
      drain(out_read.get(), result.out, options.output_cap, result.out_truncated);
      drain(err_read.get(), result.err, options.output_cap, result.err_truncated);
      break;
    }
    // Tested after the exit check, so a child found finished in this round counts as exited even
    // if the deadline has just passed.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // The job takes every process the program started along with it.
      if (job.valid()) {
        TerminateJobObject(job.get(), 1);
      } else {
        TerminateProcess(process_handle.get(), 1);
      }
      // Termination is only requested above; this waits until the process has really ended.
      WaitForSingleObject(process_handle.get(), INFINITE);
      timed_out = true;
      break;
    }
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(process_handle.get(), &exit_code);
  result.status = timed_out ? common::ProcessStatus::kTimedOut : common::ProcessStatus::kExited;
  // A timed-out run reports -9 instead of the 1 passed to the terminate call. Large Windows codes
  // turn negative in the cast: 0xC0000005 becomes -1073741819.
  result.exit_code = timed_out ? -9 : static_cast<int>(exit_code);
  result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

common::Expected<common::Subprocess> WindowsProcessLauncher::start(const std::vector<std::string>&,
                                                                   const common::ProcessOptions&) {
  return common::Error{"watched children are not offered on Windows", common::ProcessStatus::kStartFailed};
}

// A name with a separator is checked exactly as given, with no extension tried; a bare name goes
// through the search path. Folders are not accepted either way.
std::optional<std::filesystem::path> WindowsPathLookup::find(std::string_view program) const {
  if (program.empty()) return std::nullopt;
  const std::wstring name = wide(program);
  if (has_separator(program)) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    return std::filesystem::path(name);
  }
  // The name as given when it already carries an extension, then with each of PATHEXT's.
  std::wstring extensions = L".COM;.EXE;.BAT;.CMD";
  if (const wchar_t* configured = _wgetenv(L"PATHEXT"); configured != nullptr && *configured != L'\0') {
    extensions = configured;
  }
  std::vector<std::wstring> candidates;
  // An empty candidate stands for the name as given. With the default list, "tool" tries .COM,
  // .EXE, .BAT and .CMD in that order, while "tool.exe" is first tried unchanged.
  if (name.find(L'.') != std::wstring::npos) candidates.emplace_back();
  std::size_t start = 0;
  while (start <= extensions.size()) {
    const std::size_t end = extensions.find(L';', start);
    const std::wstring extension =
        extensions.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Empty pieces, as from ";;" or a final ';', are skipped, since an empty candidate would mean
    // the bare name.
    if (!extension.empty()) candidates.push_back(extension);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  wchar_t found[MAX_PATH];
  for (const std::wstring& extension : candidates) {
    const DWORD size =
        SearchPathW(nullptr, name.c_str(), extension.empty() ? nullptr : extension.c_str(), MAX_PATH, found, nullptr);
    // On success the size is the length without the NUL; if the buffer is too small it is the size
    // needed, and `found` holds no usable path.
    if (size == 0 || size >= MAX_PATH) continue;
    const DWORD attributes = GetFileAttributesW(found);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::filesystem::path(std::wstring(found, size));
    }
  }
  return std::nullopt;
}

// The objects are built once, on the first call, in the order written: `containers` and `context`
// are made from the launcher and look-up, so these must stand above them. The reference stays
// valid until the program's static objects are destroyed.
common::Context& windows_system_context() {
  static WindowsProcessLauncher launcher;
  static WindowsPathLookup lookup;
  static proc_control::DockerEngine containers(launcher, lookup);
  static const std::filesystem::path profile = [] {
    const wchar_t* folder = _wgetenv(L"USERPROFILE");
    return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path(L"C:\\");
  }();
  static proc_control::SystemEnvironment environment;
  static common::Context context{launcher,
                                 lookup,
                                 containers,
                                 common::system_clock(),
                                 environment,
                                 common::UserPaths(profile),
                                 std::filesystem::path()};
  return context;
}

}  // namespace oxlan::sensor

#endif  // _WIN32
