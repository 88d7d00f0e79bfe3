// Handle and file streams over Windows file handles.
#include <windows.h>

#include "rtl/exceptions.h"
#include "rtl/streams.h"
#include "rtl/wide_text.h"

namespace rtl {
namespace {

HANDLE AsHandle(THandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The access mode sits in the low two bits and the sharing mode in bits 4 to 7: fmOpenReadWrite
// with fmShareDenyWrite is 0x22, which gives 2 here and 0x20 in ShareFlags.
DWORD AccessFlags(std::uint16_t mode) {
  switch (mode & 0x3) {
    case fmOpenWrite: return GENERIC_WRITE;
    case fmOpenReadWrite: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;
  }
}

// The modes say what others are denied, the Windows flags what they are allowed, so denying writes
// grants FILE_SHARE_READ. fmShareExclusive and fmShareCompat both end at 0, no sharing.
DWORD ShareFlags(std::uint16_t mode) {
  switch (mode & 0xF0) {
    case fmShareDenyWrite: return FILE_SHARE_READ;
    case fmShareDenyRead: return FILE_SHARE_WRITE;
    case fmShareDenyNone: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    default: return 0;
  }
}

}  // namespace

std::int32_t THandleStream::Read(void* buffer, std::int32_t count) {
  DWORD n = 0;
  if (count <= 0) return 0;
  // At the end of a file ReadFile succeeds with n at 0, so LastError tells that apart from a
  // failure.
  FLastError = ReadFile(AsHandle(FHandle), buffer, static_cast<DWORD>(count), &n, nullptr) ? 0 : GetLastError();
  return static_cast<std::int32_t>(n);
}

// A write that the system cut short is tried again with the rest, so that a
// full disk is told by the call that fails (wine's file writes report the
// short count of the first attempt as a success).
std::int32_t THandleStream::Write(const void* buffer, std::int32_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  FLastError = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(AsHandle(FHandle), bytes + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      FLastError = GetLastError();
      break;
    }
    // A success that took nothing would otherwise repeat forever.
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  static constexpr DWORD Method[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = SetFilePointer(AsHandle(FHandle), static_cast<LONG>(offset & 0xFFFFFFFF), &high,
                                   Method[static_cast<int>(origin)]);
  // 0xFFFFFFFF is also the valid low half of a position such as 0x1FFFFFFFF, so only GetLastError
  // can tell a failure.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  // low is unsigned, so it fills the lower 32 bits without spreading a sign into the upper ones.
  return (static_cast<std::int64_t>(high) << 32) | low;
}

TFileStream::TFileStream(const std::string& fileName, std::uint16_t mode)
    : THandleStream(reinterpret_cast<THandle>(INVALID_HANDLE_VALUE)), FFileName(fileName) {
  HANDLE handle;
  // fmCreate is compared whole, since the bits that AccessFlags and ShareFlags mask are 0 in it
  // and would pass for reading without sharing.
  if (mode == fmCreate) {
    handle = CreateFileW(WidePath(fileName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw EFCreateError("Cannot create file " + fileName, GetLastError());
  } else {
    handle = CreateFileW(WidePath(fileName).c_str(), AccessFlags(mode), ShareFlags(mode), nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw EFOpenError("Cannot open file " + fileName, GetLastError());
  }
  FHandle = reinterpret_cast<THandle>(handle);
}

TFileStream::~TFileStream() {
  if (AsHandle(FHandle) != INVALID_HANDLE_VALUE) CloseHandle(AsHandle(FHandle));
}

}  // namespace rtl
