/*
 * Reads file status, lists and makes folders, and finds the running program through POSIX calls.
 * Status from a path and from an open descriptor goes through one conversion, so SameFile can
 * compare the two. TFolder keeps a folder as a descriptor and resolves names against it, so a path
 * renamed after the open does not redirect later steps.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "tools/kvr/files.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

TFileStatus StatusFrom(const struct stat& Info) {
  TFileStatus status;
  status.Kind = S_ISREG(Info.st_mode)   ? TFileKind::Regular
                : S_ISDIR(Info.st_mode) ? TFileKind::Directory
                                        : TFileKind::Other;
  status.Size = Info.st_size;
  status.Modified = Info.st_mtime;
  // Drops the file type bits: 0100644 becomes 0644.
  status.Mode = Info.st_mode & 07777;
  status.Volume = Info.st_dev;
  status.Index = Info.st_ino;
  return status;
}

}  // namespace

// An empty A matches nothing. Device and inode decide, so two hard links to one file are the same.
bool SameFile(const std::optional<TFileStatus>& A, const TFileStatus& B) {
  return A && A->Volume == B.Volume && A->Index == B.Index;
}

std::optional<TFileStatus> StatusOf(const std::string& Path) {
  struct stat info {};
  if (::stat(Path.c_str(), &info) != 0) return std::nullopt;
  return StatusFrom(info);
}

TFileStatus RequireStatus(const std::string& Path, const char* Class) {
  const std::optional<TFileStatus> status = StatusOf(Path);
  if (!status) RaiseSystemError(Path, Class);
  return *status;
}

TFileStatus TDescriptorStream::Status() const {
  struct stat info {};
  if (::fstat(static_cast<int>(FHandle), &info) != 0) RaiseSystemError(FFileName, "EReadError");
  return StatusFrom(info);
}

TUnreachable WhyUnreachable(const std::string& Path) {
  struct stat info {};
  if (::lstat(Path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return TUnreachable::Other;
  // lstat saw the link itself, this follows it. The tests below read the errno it leaves, so no
  // other call may come between.
  if (::stat(Path.c_str(), &info) == 0) return TUnreachable::Other;
  if (errno == ELOOP) return TUnreachable::LinkLoop;
  return errno == ENOENT || errno == ENOTDIR ? TUnreachable::DanglingLink : TUnreachable::Other;
}

std::vector<std::string> FolderNames(const std::string& Path) {
  struct dirent** list = nullptr;
  const int count = ::scandir(Path.c_str(), &list, nullptr, alphasort);
  if (count < 0) RaiseSystemError(Path, "EFOpenError");
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string_view name = list[i]->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    std::free(list[i]);
  }
  std::free(list);
  // alphasort follows the locale; this puts the names in byte order.
  std::sort(names.begin(), names.end());
  return names;
}

void MakeFolder(const std::string& Path) {
  if (::mkdir(Path.c_str(), 0777) != 0 && errno != EEXIST) RaiseSystemError(Path, "EFCreateError");
}

// With no slash, npos + 1 wraps to 0 and the whole path returns. "a/b" gives "b", "a/" an empty
// name.
std::string LeafName(const std::string& Path) { return Path.substr(Path.find_last_of('/') + 1); }

std::string FileNameProblem(const std::string&) { return {}; }

bool StandardErrorIsTerminal() { return ::isatty(2) != 0; }

std::vector<std::string> ProgramArguments(int Argc, char** Argv) { return std::vector<std::string>(Argv, Argv + Argc); }

void PrepareStandardStreams() {}

std::string ProgramPath() {
  std::string path(4096, '\0');
  // readlink writes no terminating null, so its count sets the length; on failure the path becomes
  // empty.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

TFolder TFolder::Open(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseSystemError(Path, "EFOpenError");
  return TFolder(fd);
}

// AT_FDCWD, a negative number that no destructor closes.
TFolder TFolder::Current() { return TFolder(AT_FDCWD); }

TFolder::TFolder(TFolder&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

// The swap leaves the old descriptor in Other, whose destructor closes it; in Descend that is the
// temporary, so each parent closes once its child is open.
TFolder& TFolder::operator=(TFolder&& Other) noexcept {
  std::swap(FFd, Other.FFd);
  return *this;
}

TFolder::~TFolder() {
  if (FFd >= 0) ::close(FFd);
}

TFolder TFolder::Descend(const std::vector<std::string>& Segments, std::size_t Count,
                         const std::string& ShownPath) const {
  TFolder current(::dup(FFd));
  for (std::size_t i = 0; i < Count; ++i) {
    if (::mkdirat(current.FFd, Segments[i].c_str(), 0777) != 0 && errno != EEXIST) {
      RaiseSystemError(ShownPath, "EFCreateError");
    }
    // EEXIST above may stand for a plain file or a symbolic link: O_DIRECTORY and O_NOFOLLOW make
    // the open fail on either.
    const int next = ::openat(current.FFd, Segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) RaiseSystemError(ShownPath, "EFCreateError");
    current = TFolder(next);
  }
  return current;
}

// The link is not followed, so a dangling one counts as held.
bool TFolder::Holds(const std::string& Leaf) const {
  struct stat info {};
  return ::fstatat(FFd, Leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace kvr
