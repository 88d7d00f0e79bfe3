#include <windows.h>
// After windows.h, whose types it uses.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "rtl/wide_text.h"
#include "tools/kvr/files.h"
#include "tools/kvr/names.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

// Below this length every call takes a path as it is; the folder calls stop
// at MAX_PATH - 12, which leaves room for an 8.3 name.
constexpr std::size_t ClassicPathLimit = MAX_PATH - 12;

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t UnixEpochAsFileTime = 116444736000000000LL;

std::time_t UnixTime(const FILETIME& Time) {
  const std::int64_t ticks = static_cast<std::int64_t>(Time.dwHighDateTime) << 32 | Time.dwLowDateTime;
  return static_cast<std::time_t>((ticks - UnixEpochAsFileTime) / 10000000);
}

TFileStatus StatusFrom(const BY_HANDLE_FILE_INFORMATION& Info) {
  TFileStatus status;
  status.Kind = Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? TFileKind::Directory : TFileKind::Regular;
  status.Size = static_cast<std::int64_t>(Info.nFileSizeHigh) << 32 | Info.nFileSizeLow;
  status.Modified = UnixTime(Info.ftLastWriteTime);
  status.Volume = Info.dwVolumeSerialNumber;
  status.Index = static_cast<std::uint64_t>(Info.nFileIndexHigh) << 32 | Info.nFileIndexLow;
  return status;
}

// A pipe or a device (NUL, CON) has no file information: an Other.
std::optional<TFileStatus> StatusOfHandle(HANDLE Handle) {
  if (GetFileType(Handle) != FILE_TYPE_DISK) return TFileStatus{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(Handle, &info)) return std::nullopt;
  return StatusFrom(info);
}

HANDLE AsHandle(rtl::THandle Handle) { return reinterpret_cast<HANDLE>(Handle); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Holds handles; closes them when dropped.
struct THandleList {
  std::vector<HANDLE> Handles;
  THandleList() = default;
  THandleList(const THandleList&) = delete;
  THandleList& operator=(const THandleList&) = delete;
  ~THandleList() {
    for (HANDLE h : Handles) CloseHandle(h);
  }
};

UINT SavedConsoleOutputCodePage = 0;

void RestoreConsoleOutputCodePage() { SetConsoleOutputCP(SavedConsoleOutputCodePage); }

}  // namespace

// The folders of the chain down to this one, held open without delete
// sharing, so that none can be renamed or removed (and a link put in its
// place) while kvr writes below them.
struct TFolder::THandles {
  std::shared_ptr<THandles> Parent;
  THandleList Own;
};

std::wstring SystemPath(const std::string& Path) {
  std::wstring path = rtl::WideText(Path);
  if (path.size() < ClassicPathLimit || path.rfind(L"\\\\?\\", 0) == 0) return path;
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool SameFile(const std::optional<TFileStatus>& A, const TFileStatus& B) {
  return A && A->Kind != TFileKind::Other && A->Volume == B.Volume && A->Index == B.Index;
}

std::optional<TFileStatus> StatusOf(const std::string& Path) {
  const HANDLE handle = CreateFileW(SystemPath(Path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<TFileStatus> status = StatusOfHandle(handle);
  CloseHandle(handle);
  return status;
}

TFileStatus RequireStatus(const std::string& Path, const char* Class) {
  const std::optional<TFileStatus> status = StatusOf(Path);
  if (!status) RaiseSystemError(Path, Class);
  return *status;
}

TFileStatus TDescriptorStream::Status() const {
  const std::optional<TFileStatus> status = StatusOfHandle(AsHandle(FHandle));
  if (!status) RaiseSystemError(FFileName, "EReadError");
  return *status;
}

// GetFileAttributesW tells of the link itself; opening it follows it.
TUnreachable WhyUnreachable(const std::string& Path) {
  const std::wstring path = SystemPath(Path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return TUnreachable::Other;
  }
  const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return TUnreachable::Other;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_CANT_RESOLVE_FILENAME) return TUnreachable::LinkLoop;
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TUnreachable::DanglingLink
                                                                        : TUnreachable::Other;
}

std::vector<std::string> FolderNames(const std::string& Path) {
  const std::string pattern = Path + (Path.empty() || IsSeparator(Path.back()) ? "*" : "\\*");
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      FindFirstFileExW(SystemPath(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) RaiseSystemError(Path, "EFOpenError");
  std::vector<std::string> names;
  do {
    const std::string name = rtl::Utf8Text(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    SetLastError(error);
    RaiseSystemError(Path, "EFOpenError");
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MakeFolder(const std::string& Path) {
  if (!CreateDirectoryW(SystemPath(Path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    RaiseSystemError(Path, "EFCreateError");
  }
}

std::string LeafName(const std::string& Path) { return Path.substr(Path.find_last_of("/\\:") + 1); }

std::string FileNameProblem(const std::string& Utf8Name) { return WindowsNameProblem(Utf8Name); }

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::vector<std::string> ProgramArguments(int Argc, char** Argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(Argv, Argv + Argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(rtl::Utf8Text(wide[i]));
  LocalFree(wide);
  return arguments;
}

// Text goes out as the bytes kvr prints on POSIX: no "\r" before "\n", and
// names in UTF-8, which a console shows once its output code page is UTF-8
// (set back as it was when kvr ends). Standard output is buffered whole
// unless it is a console, as the C library on POSIX does, so that a failed
// write shows at the final flush with its reason.
void PrepareStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  SavedConsoleOutputCodePage = GetConsoleOutputCP();
  if (SavedConsoleOutputCodePage != 0 && SavedConsoleOutputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(RestoreConsoleOutputCodePage);
  }
}

std::string ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return rtl::Utf8Text(path.data(), static_cast<int>(n));
    path.resize(path.size() * 2);
  }
}

TFolder::TFolder(std::string Prefix, std::shared_ptr<THandles> Handles)
    : FPrefix(std::move(Prefix)), FHandles(std::move(Handles)) {}

TFolder::TFolder(TFolder&&) noexcept = default;
TFolder& TFolder::operator=(TFolder&&) noexcept = default;
TFolder::~TFolder() = default;

TFolder TFolder::Open(const std::string& Path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(Path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) RaiseSystemError(Path, "EFOpenError");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw TFileError(Path, "Not a directory", "EFOpenError");
  return TFolder(Path.empty() || IsSeparator(Path.back()) ? Path : Path + "\\", nullptr);
}

TFolder TFolder::Current() { return TFolder(std::string(), nullptr); }

TFolder TFolder::Descend(const std::vector<std::string>& Segments, std::size_t Count,
                         const std::string& ShownPath) const {
  auto handles = std::make_shared<THandles>();
  handles->Parent = FHandles;
  std::string prefix = FPrefix;
  for (std::size_t i = 0; i < Count; ++i) {
    const std::wstring path = SystemPath(prefix + Segments[i]);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      RaiseSystemError(ShownPath, "EFCreateError");
    }
    const HANDLE folder =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) RaiseSystemError(ShownPath, "EFCreateError");
    handles->Own.Handles.push_back(folder);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) RaiseSystemError(ShownPath, "EFCreateError");
    // A junction, a mount point or a symbolic link is refused as POSIX
    // refuses a symbolic link (ELOOP), whatever it points at.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      throw TFileError(ShownPath, "Too many levels of symbolic links", "EFCreateError");
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw TFileError(ShownPath, "Not a directory", "EFCreateError");
    }
    prefix += Segments[i] + "\\";
  }
  return TFolder(prefix, handles);
}

bool TFolder::Holds(const std::string& Leaf) const {
  return GetFileAttributesW(SystemPath(FPrefix + Leaf).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace kvr
