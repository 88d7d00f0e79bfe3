// The POSIX layer, so that the launcher builds and runs natively. The Windows
// directory is a setting of this layer: the environment variable
// KVR_WINDOWS_DIR, by default /usr/local/lib/kavra.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/platform.h"
#include "rtl/exceptions.h"
#include "rtl/system.h"

extern char** environ;

namespace Setup {

const char PathDelimiters[] = "/";

namespace {

std::string WithTrailingSlash(std::string Directory) {
  if (Directory.empty() || Directory.back() != '/') Directory += '/';
  return Directory;
}

std::string EnvironmentOr(const char* Name, const char* Default) {
  const char* value = std::getenv(Name);
  return value != nullptr && *value != '\0' ? value : Default;
}

// Splits the engine's parameters the way the Windows command line does for
// them: a double quote opens or closes a quoted part, a space outside quotes
// separates arguments, nothing is escaped.
std::vector<std::string> SplitParameters(const char* Parameters) {
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false;
  bool pending = false;
  for (const char* p = Parameters; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      pending = true;
    } else if (*p == ' ' && !quoted) {
      if (pending) arguments.push_back(current);
      current.clear();
      pending = false;
    } else {
      current += *p;
      pending = true;
    }
  }
  if (pending) arguments.push_back(current);
  return arguments;
}

}  // namespace

void HardenProcess() {}

TArguments LauncherArguments(int Argc, char** Argv) { return TArguments(Argv + (Argc > 0 ? 1 : 0), Argv + Argc); }

std::string ModuleFileName() {
  char name[PATH_MAX + 1] = {};
  const ssize_t length = ::readlink("/proc/self/exe", name, PATH_MAX);
  return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : std::string();
}

std::string TempDirectory() { return WithTrailingSlash(EnvironmentOr("TMPDIR", "/tmp")); }

std::string GetWindowsDir() { return WithTrailingSlash(EnvironmentOr("KVR_WINDOWS_DIR", "/usr/local/lib/kavra")); }

// mkstemps opens with O_EXCL, which refuses a file or a link of that name.
TUniqueFile::TUniqueFile(const std::string& Directory)
    : THandleStream(-1), FFileName(WithTrailingSlash(Directory) + "KVRXXXXXX.tmp") {
  FHandle = ::mkostemps(FFileName.data(), 4, O_CLOEXEC);
  if (FHandle < 0) throw rtl::EFCreateError("Cannot create file " + FFileName, rtl::LastSystemError());
}

TUniqueFile::~TUniqueFile() {
  Close();
  if (!FReleased) ::unlink(FFileName.c_str());
}

// mkdtemp makes the folder for its owner alone.
TUniqueFolder::TUniqueFolder(const std::string& Directory) : FName(WithTrailingSlash(Directory) + "KVRXXXXXX") {
  if (::mkdtemp(FName.data()) == nullptr)
    throw rtl::EFCreateError("Cannot create file " + FName, rtl::LastSystemError());
  FName += '/';
}

// A program placed here and not started was removed before: an emptied
// folder is removed, one that still holds a file is left alone.
TUniqueFolder::~TUniqueFolder() {
  if (!FReleased) ::rmdir(FName.c_str());
}

void TUniqueFile::Close() {
  if (FHandle >= 0) ::close(static_cast<int>(FHandle));
  FHandle = -1;
}

// Launchers hold an exclusive lock on the directory of the program from the
// move into place until the start, which posix_spawn returns from only after
// the new process has run exec (or failed to). A file being replaced by
// rename is never written, so its readers see either the whole old program
// or the whole new one.
TPlacedProgram::TPlacedProgram(TUniqueFile& Written, const std::string& FinalName) : FFileName(FinalName), FHold(-1) {
  const int fchmodResult = ::fchmod(static_cast<int>(Written.Handle()), 0700);
  Written.Close();
  const std::size_t slash = FinalName.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : FinalName.substr(0, slash + 1);
  // A directory that cannot be opened for the lock is used without it.
  FHold = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FHold >= 0) {
    while (::flock(static_cast<int>(FHold), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  if (fchmodResult != 0 || ::rename(Written.FileName().c_str(), FinalName.c_str()) != 0) {
    const std::uint32_t error = rtl::LastSystemError();
    if (FHold >= 0) ::close(static_cast<int>(FHold));
    throw rtl::EFCreateError("Cannot create file " + FinalName, error);
  }
  Written.Release();
}

TPlacedProgram::~TPlacedProgram() {
  if (!FStarted) ::unlink(FFileName.c_str());
  if (FHold >= 0) ::close(static_cast<int>(FHold));
}

// The engine gets its switches as separate arguments, then the launcher's
// own; ShowCmd has no meaning here.
TProcess TPlacedProgram::Start(const std::string& Parameters, const TArguments& Arguments, std::uint16_t /*ShowCmd*/) {
  std::vector<std::string> arguments = SplitParameters(Parameters.c_str());
  arguments.insert(arguments.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv{FFileName.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, FFileName.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) throw EExecuteError("Cannot start " + FFileName + ": " + std::strerror(error));
  FStarted = true;
  if (FHold >= 0) ::close(static_cast<int>(FHold));
  FHold = -1;
  return pid;
}

std::int32_t WaitForProcess(TProcess Process) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(Process), &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the kernel where the file systems allow it, through a buffer otherwise.
void CopyFileBytes(rtl::THandleStream& Dest, rtl::THandleStream& Source, std::int64_t Count) {
  const int in = static_cast<int>(Source.Handle());
  const int out = static_cast<int>(Dest.Handle());
  while (Count > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(Count), 0);
    if (n > 0) {
      Count -= n;
    } else if (n == 0) {
      rtl::RaiseReadError();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      throw rtl::EWriteError("Stream write error", rtl::LastSystemError());
    } else {
      Dest.CopyFrom(Source, Count);
      return;
    }
  }
}

void SoundDefaultBeep() { std::fputc('\a', stderr); }

TModuleInfo ModuleOfAddress(const void* Address) {
  Dl_info info{};
  std::string path;
  std::uintptr_t base = 0;
  if (::dladdr(Address, &info) != 0) {
    path = info.dli_fname != nullptr ? info.dli_fname : "";
    base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  if (path.empty()) path = ModuleFileName();
  return {path.substr(path.find_last_of('/') + 1), base};
}

void ShowErrorReport(const char* Caption, const std::string& Text) {
  std::fprintf(stderr, "%s\n", ErrorReportLine(Caption, Text).c_str());
}

void WriteErrorReportLine(const char* Caption, const std::string& Text) { ShowErrorReport(Caption, Text); }

std::optional<std::uint32_t> VerifyFileSignature(const std::string& /*FileName*/) { return std::nullopt; }

}  // namespace Setup
