// Files on Windows: handles from the wide file API, errors in the words the
// POSIX build uses, and temporary files that the console's control events
// remove.
#include <windows.h>

#include <random>
#include <string>

#include "rtl/wide_text.h"
#include "tools/kvr/files.h"
#include "tools/kvr/output.h"

namespace kvr {
namespace {

constexpr rtl::THandle NoHandle = -1;  // INVALID_HANDLE_VALUE

HANDLE AsHandle(rtl::THandle Handle) { return reinterpret_cast<HANDLE>(Handle); }
rtl::THandle FromHandle(HANDLE Handle) { return reinterpret_cast<rtl::THandle>(Handle); }

// The text the C library of the POSIX build gives for the same condition,
// so that both print the same message; the system's own text otherwise.
std::string ErrorText(DWORD Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    case ERROR_DIRECTORY: return "Not a directory";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "Cannot allocate memory";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return "Broken pipe";
    case ERROR_INVALID_NAME: return "Invalid argument";
    default: break;
  }
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, Error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length ? rtl::Utf8Text(text, static_cast<int>(length)) : "";
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "Windows error " + std::to_string(Error) : message;
}

// The temporary files to remove when the console asks the process to end.
// The handler runs on a thread of its own; the lock keeps the list whole,
// and the handler keeps it, as the process ends once it returns.
constexpr int PendingSlots = 8;
SRWLOCK PendingLock = SRWLOCK_INIT;
std::wstring PendingNames[PendingSlots];
bool PendingUsed[PendingSlots];

// Removes them (an open file goes once its handle closes, which ending the
// process does) and ends the process as the system's handler does, with
// STATUS_CONTROL_C_EXIT, whatever the event: never with 0.
BOOL WINAPI RemovePendingOnControl(DWORD) {
  AcquireSRWLockExclusive(&PendingLock);
  for (int i = 0; i < PendingSlots; ++i) {
    if (PendingUsed[i]) DeleteFileW(PendingNames[i].c_str());
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

int RegisterPending(const std::wstring& Name) {
  AcquireSRWLockExclusive(&PendingLock);
  [[maybe_unused]] static const bool HandlerInstalled = SetConsoleCtrlHandler(RemovePendingOnControl, TRUE) != 0;
  int slot = -1;
  for (int i = 0; i < PendingSlots && slot < 0; ++i) {
    if (PendingUsed[i]) continue;
    PendingNames[i] = Name;
    PendingUsed[i] = true;
    slot = i;
  }
  ReleaseSRWLockExclusive(&PendingLock);
  return slot;
}

void UnregisterPending(int Slot) {
  if (Slot < 0) return;
  AcquireSRWLockExclusive(&PendingLock);
  PendingUsed[Slot] = false;
  ReleaseSRWLockExclusive(&PendingLock);
}

}  // namespace

void RaiseSystemError(const std::string& File, const char* Class) {
  throw TFileError(File, ErrorText(GetLastError()), Class);
}

TDescriptorStream::TDescriptorStream(rtl::THandle Descriptor, std::string FileName, bool Owned)
    : rtl::THandleStream(Descriptor), FFileName(std::move(FileName)), FOwned(Owned) {}

TDescriptorStream::~TDescriptorStream() {
  if (FOwned && FHandle != NoHandle) CloseHandle(AsHandle(FHandle));
}

std::int32_t TDescriptorStream::Write(const void* buffer, std::int32_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(AsHandle(FHandle), bytes + done, static_cast<DWORD>(count - done), &n, nullptr) || n == 0) {
      RaiseSystemError(FFileName, "EWriteError");
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t TDescriptorStream::ReadSome(void* Buffer, std::int32_t Count) {
  DWORD n = 0;
  if (ReadFile(AsHandle(FHandle), Buffer, static_cast<DWORD>(Count), &n, nullptr)) return static_cast<std::int32_t>(n);
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writing end of a pipe closed: its end
  RaiseSystemError(FFileName, "EReadError");
}

void TDescriptorStream::Close() {
  if (!FOwned || FHandle == NoHandle) return;
  const HANDLE handle = AsHandle(FHandle);
  FHandle = NoHandle;
  if (!CloseHandle(handle)) RaiseSystemError(FFileName, "EWriteError");
}

// Other programs may go on reading, writing or renaming the file meanwhile,
// as they may on POSIX.
std::unique_ptr<TDescriptorStream> OpenInputFile(const std::string& FileName) {
  const HANDLE handle =
      CreateFileW(SystemPath(FileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(SystemPath(FileName).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw TFileError(FileName, "Is a directory", "EFOpenError");
    }
    SetLastError(error);
    RaiseSystemError(FileName, "EFOpenError");
  }
  return std::make_unique<TDescriptorStream>(FromHandle(handle), FileName, true);
}

// A name that opens as something other than a file on a disk (NUL, CON, a
// named pipe) is written directly.
std::unique_ptr<TDescriptorStream> OpenDirectOutput(const std::string& FileName) {
  if (FileName == "-") {
    return std::make_unique<TDescriptorStream>(FromHandle(GetStdHandle(STD_OUTPUT_HANDLE)), "standard output", false);
  }
  const HANDLE handle = CreateFileW(SystemPath(FileName).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<TDescriptorStream>(FromHandle(handle), FileName, true);
}

std::unique_ptr<TDescriptorStream> OpenStandardInput() {
  return std::make_unique<TDescriptorStream>(FromHandle(GetStdHandle(STD_INPUT_HANDLE)), "standard input", false);
}

std::unique_ptr<TDescriptorStream> OpenInputFileIn(const TFolder& Folder, const std::string& Leaf,
                                                   const std::string& ShownPath) {
  const HANDLE handle = CreateFileW(SystemPath(Folder.Prefix() + Leaf).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) RaiseSystemError(ShownPath, "EFOpenError");
  auto file = std::make_unique<TDescriptorStream>(FromHandle(handle), ShownPath, true);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) RaiseSystemError(ShownPath, "EFOpenError");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    throw TFileError(ShownPath, "Too many levels of symbolic links", "EFOpenError");
  }
  return file;
}

TPendingFile::TPendingFile(const std::string& FinalName) : TPendingFile(TFolder::Current(), FinalName, FinalName) {}

// The file is shared for deleting, so that the control handler can remove it
// while it is open.
TPendingFile::TPendingFile(const TFolder& Directory, const std::string& Leaf, const std::string& ShownPath)
    : FFinalName(Directory.Prefix() + Leaf), FLeaf(Leaf), FShownPath(ShownPath) {
  static std::mt19937 random{std::random_device{}()};
  static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  HANDLE handle = INVALID_HANDLE_VALUE;
  while (handle == INVALID_HANDLE_VALUE) {
    std::string suffix = ".kvr-";
    for (int i = 0; i < 6; ++i) suffix += Letters[random() % (sizeof Letters - 1)];
    FTempLeaf = Leaf + suffix;
    FTempName = ShownPath + suffix;
    // Registered before the file exists, so that no control event can leave it.
    const std::wstring path = SystemPath(FFinalName + suffix);
    FSlot = RegisterPending(path);
    handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    UnregisterPending(FSlot);
    FSlot = -1;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      FTempName.clear();
      SetLastError(error);
      RaiseSystemError(ShownPath, "EFCreateError");
    }
  }
  FFile = std::make_unique<TDescriptorStream>(FromHandle(handle), ShownPath, true);
  FBuffer = std::make_unique<TWriteBuffer>(*FFile);
}

TPendingFile::~TPendingFile() { Discard(); }

rtl::TStream& TPendingFile::Stream() { return *FBuffer; }

void TPendingFile::SetMode(unsigned) {}

// MoveFileExW replaces a file or a symbolic link at the final name; it never
// writes through a link.
void TPendingFile::Commit() {
  static_cast<TWriteBuffer&>(*FBuffer).Flush();
  if (FModified) {
    // FILETIME counts 100 ns intervals since 1601, time_t seconds since 1970.
    constexpr std::uint64_t SecondsFrom1601To1970 = 11644473600;
    const std::uint64_t ticks = (static_cast<std::uint64_t>(*FModified) + SecondsFrom1601To1970) * 10000000;
    const FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    if (!SetFileTime(AsHandle(FFile->Handle()), nullptr, nullptr, &when)) RaiseSystemError(FShownPath, "EWriteError");
  }
  FFile->Close();
  const std::string temp = FFinalName + FTempLeaf.substr(FLeaf.size());
  if (!MoveFileExW(SystemPath(temp).c_str(), SystemPath(FFinalName).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    RaiseSystemError(FShownPath, "EFCreateError");
  }
  UnregisterPending(FSlot);
  FSlot = -1;
  FTempName.clear();
}

void TPendingFile::Discard() {
  FBuffer.reset();
  FFile.reset();
  if (FTempName.empty()) return;
  DeleteFileW(SystemPath(FFinalName + FTempLeaf.substr(FLeaf.size())).c_str());
  UnregisterPending(FSlot);
  FTempName.clear();
}

}  // namespace kvr
