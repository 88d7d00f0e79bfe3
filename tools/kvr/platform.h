// What kvr asks of the system besides reading and writing streams, in one
// form for POSIX (platform_posix.cpp) and Windows (platform_win32.cpp). Paths
// and names are UTF-8 on both; on Windows they go to the wide API.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <memory>
#endif

namespace kvr {

enum class TFileKind { Regular, Directory, Other };

// What kvr needs to know of a file: its kind, its size, when it was last
// changed, its permission bits (POSIX) and which file it is (Volume, Index).
struct TFileStatus {
  TFileKind Kind = TFileKind::Other;
  std::int64_t Size = 0;
  std::time_t Modified = 0;
  unsigned Mode = 0;
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
};

// A is the file B.
bool SameFile(const std::optional<TFileStatus>& A, const TFileStatus& B);

// Path's status, following links; nothing when it cannot be had.
std::optional<TFileStatus> StatusOf(const std::string& Path);
// The same, or TFileError (Class) naming Path with the system's reason.
TFileStatus RequireStatus(const std::string& Path, const char* Class);

// Why the status of Path cannot be had, once StatusOf has said so: Path is a
// symbolic link (on Windows, any reparse point) that leads to nothing, or
// round in a loop, or something else is wrong (no such file, no access).
enum class TUnreachable { Other, DanglingLink, LinkLoop };
TUnreachable WhyUnreachable(const std::string& Path);

// The names in the folder Path, without "." and "..", in byte order; TFileError
// (EFOpenError) when it cannot be listed.
std::vector<std::string> FolderNames(const std::string& Path);

// Makes the folder Path; one that is there already is left as it is.
// TFileError (EFCreateError) naming Path when it cannot be made.
void MakeFolder(const std::string& Path);

// The last segment of Path: after its last "/" (or "\" or a drive's ":" on Windows).
std::string LeafName(const std::string& Path);

// Why this system cannot create a file of the entry name Utf8Name (folders
// separated by \), or an empty text: on Windows what WindowsNameProblem says
// (a reserved device name, a character it refuses), on POSIX nothing.
std::string FileNameProblem(const std::string& Utf8Name);

bool StandardErrorIsTerminal();

// The program's arguments in UTF-8 (on Windows from the wide command line,
// whatever the code page), and standard output and error made ready for the
// same bytes as on POSIX: no line-end translation, a console that shows UTF-8.
std::vector<std::string> ProgramArguments(int Argc, char** Argv);
void PrepareStandardStreams();

// The path of the running program, empty when the system does not tell.
std::string ProgramPath();

#ifdef _WIN32
// Path for the wide file calls: one too long for the classic limit is made
// whole and given the "\\?\" prefix, so that the system takes it where it
// allows long paths.
std::wstring SystemPath(const std::string& Path);
#endif

// A folder held open below which kvr extracts. Descending never follows a
// symbolic link (or, on Windows, any reparse point: a junction, a mount
// point), and every folder of the chain stays open while the result lives,
// so it cannot be swapped for a link meanwhile.
class TFolder {
 public:
  // The folder Path, reached as the user named it (links followed);
  // TFileError (EFOpenError) when it is not an open-able folder.
  static TFolder Open(const std::string& Path);
  // The working directory, where relative output names go.
  static TFolder Current();

  TFolder(TFolder&&) noexcept;
  TFolder& operator=(TFolder&&) noexcept;
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;
  ~TFolder();

  // Each of the first Count Segments below this folder in turn, made when
  // missing; TFileError (EFCreateError) naming ShownPath on a failure.
  TFolder Descend(const std::vector<std::string>& Segments, std::size_t Count, const std::string& ShownPath) const;
  // Something by the name Leaf is in the folder (a link counts, unfollowed).
  bool Holds(const std::string& Leaf) const;

#ifdef _WIN32
  // The folder's path with a trailing separator, empty for the working directory.
  const std::string& Prefix() const { return FPrefix; }

 private:
  struct THandles;
  TFolder(std::string Prefix, std::shared_ptr<THandles> Handles);
  std::string FPrefix;
  std::shared_ptr<THandles> FHandles;
#else
  int Fd() const { return FFd; }

 private:
  explicit TFolder(int Fd) : FFd(Fd) {}
  int FFd;
#endif
};

}  // namespace kvr
