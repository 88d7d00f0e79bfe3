// Handle and file streams over POSIX file descriptors. Sharing modes have no
// counterpart in POSIX and are not enforced here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "rtl/exceptions.h"
#include "rtl/streams.h"

namespace rtl {
namespace {

// fmCreate truncates separately (see TruncateIfNotEmpty), so no O_TRUNC here.
int OpenFlags(std::uint16_t mode) {
  if (mode == fmCreate) return O_RDWR | O_CREAT;
  switch (mode & 0x3) {
    case fmOpenWrite: return O_WRONLY;
    case fmOpenReadWrite: return O_RDWR;
    default: return O_RDONLY;
  }
}

// Truncating a file that is already empty changes nothing, but ext4 marks
// the file for a flush on close (its auto_da_alloc rule for files rewritten
// after a truncate), which costs tens of milliseconds for a large file.
bool TruncateIfNotEmpty(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

}  // namespace

std::int32_t THandleStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(static_cast<int>(FHandle), buffer, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  FLastError = n < 0 ? static_cast<std::uint32_t>(errno) : 0;
  return n < 0 ? 0 : static_cast<std::int32_t>(n);
}

std::int32_t THandleStream::Write(const void* buffer, std::int32_t count) {
  auto* bytes = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  FLastError = 0;
  while (done < count) {
    const ssize_t n = ::write(static_cast<int>(FHandle), bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FLastError = static_cast<std::uint32_t>(errno);
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  static constexpr int Whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  return ::lseek(static_cast<int>(FHandle), static_cast<off_t>(offset), Whence[static_cast<int>(origin)]);
}

TFileStream::TFileStream(const std::string& fileName, std::uint16_t mode) : THandleStream(-1), FFileName(fileName) {
  FHandle = ::open(fileName.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
  if (FHandle >= 0 && mode == fmCreate && !TruncateIfNotEmpty(static_cast<int>(FHandle))) {
    ::close(static_cast<int>(FHandle));
    FHandle = -1;
  }
  if (FHandle < 0) {
    const auto error = static_cast<std::uint32_t>(errno);
    if (mode == fmCreate) throw EFCreateError("Cannot create file " + fileName, error);
    throw EFOpenError("Cannot open file " + fileName, error);
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(static_cast<int>(FHandle));
}

}  // namespace rtl
