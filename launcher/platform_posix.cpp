// The POSIX layer, so that the launcher builds and runs natively. The Windows
// directory is a setting of this layer: the environment variable
// KVR_WINDOWS_DIR, by default /usr/local/lib/kavra.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "launcher/platform.h"
#include "rtl/exceptions.h"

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

// Gives execute permission to whoever may read the file.
void MakeExecutable(const char* FileName) {
  struct stat status {};
  if (::stat(FileName, &status) == 0) ::chmod(FileName, status.st_mode | ((status.st_mode & 0444) >> 2));
}

}  // namespace

void HardenProcess() {}

std::string ModuleFileName() {
  char name[PATH_MAX + 1] = {};
  const ssize_t length = ::readlink("/proc/self/exe", name, PATH_MAX);
  return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : std::string();
}

// Creates the file atomically under a unique name "KVR??????.tmp". A failure
// leaves an unusable name, which the creation of the file then reports.
std::string MakeTempFileName() {
  std::string name = WithTrailingSlash(EnvironmentOr("TMPDIR", "/tmp")) + "KVRXXXXXX.tmp";
  const int fd = ::mkstemps(name.data(), 4);
  if (fd >= 0) ::close(fd);
  return name;
}

std::string GetWindowsDir() { return WithTrailingSlash(EnvironmentOr("KVR_WINDOWS_DIR", "/usr/local/lib/kavra")); }

// The engine gets its switches as separate arguments; ShowCmd has no meaning here.
std::int32_t ExecuteAndWait(const char* FileName, const char* Parameters, std::uint16_t /*ShowCmd*/, bool Wait) {
  MakeExecutable(FileName);
  std::vector<std::string> arguments = SplitParameters(Parameters);
  std::vector<char*> argv{const_cast<char*>(FileName)};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, FileName, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (!Wait) return 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the kernel where the file systems allow it, through a buffer otherwise.
void CopyFileBytes(rtl::TFileStream& Dest, rtl::TFileStream& Source, std::int64_t Count) {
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
      rtl::RaiseWriteError();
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
  std::fprintf(stderr, "%s: %s\n", Caption, Text.c_str());
}

}  // namespace Setup
