#include "tools/kvr/output.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtl/exceptions.h"

namespace kvr {
namespace {

constexpr int StandardOutput = 1;
constexpr int ProgressBarWidth = 40;
constexpr std::size_t WriteBlockSize = 1 << 20;

// The permissions a newly created file gets under the process's umask.
mode_t DefaultFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A handle stream that closes its descriptor.
class TOwnedHandleStream : public rtl::THandleStream {
 public:
  using rtl::THandleStream::THandleStream;
  ~TOwnedHandleStream() override { ::close(static_cast<int>(FHandle)); }
};

}  // namespace

std::int32_t TNullStream::Write(const void*, std::int32_t count) {
  if (count <= 0) return 0;
  FPosition += count;
  if (FPosition > FSize) FSize = FPosition;
  return count;
}

std::int64_t TNullStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  FPosition = rtl::SeekTarget(FPosition, FSize, offset, origin);
  return FPosition;
}

std::int32_t TWriteBuffer::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  FPending.insert(FPending.end(), bytes, bytes + count);
  if (FPending.size() >= WriteBlockSize) Flush();
  return count;
}

std::int64_t TWriteBuffer::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  Flush();
  return FTarget->Seek(offset, origin);
}

// The block leaves FPending before it is written, so a failed write is not
// tried again.
void TWriteBuffer::Flush() {
  std::vector<std::uint8_t> block = std::exchange(FPending, {});
  FTarget->WriteBuffer(block.data(), static_cast<std::int32_t>(block.size()));
  block.clear();
  FPending = std::move(block);
}

TOutputTarget::TOutputTarget(const std::string& FileName) {
  if (FileName.empty() || FileName == "-") {
    FStream = std::make_unique<TWriteBuffer>(std::make_unique<rtl::THandleStream>(StandardOutput));
    return;
  }
  struct stat info {};
  if (::stat(FileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    FStream = std::make_unique<TWriteBuffer>(
        std::make_unique<rtl::TFileStream>(FileName, rtl::fmOpenWrite | rtl::fmShareDenyNone));
    return;
  }
  std::string temp = FileName + ".kvr-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw rtl::EFCreateError("Cannot create file " + FileName);
  ::fchmod(fd, DefaultFileMode());
  FStream = std::make_unique<TWriteBuffer>(std::make_unique<TOwnedHandleStream>(fd));
  FFinalName = FileName;
  FTempName = std::move(temp);
}

// A failed extraction: what was written stays for a direct target, as the
// reader leaves it; a temporary file goes.
TOutputTarget::~TOutputTarget() {
  if (FStream && FTempName.empty()) {
    try {
      FStream->Flush();
    } catch (const rtl::Exception&) {
      // The extraction has failed already; that failure is the one reported.
    }
  }
  FStream.reset();
  if (!FTempName.empty()) ::unlink(FTempName.c_str());
}

void TOutputTarget::Commit() {
  FStream->Flush();
  FStream.reset();
  if (FTempName.empty()) return;
  if (::rename(FTempName.c_str(), FFinalName.c_str()) != 0) {
    throw rtl::EFCreateError("Cannot create file " + FFinalName);
  }
  FTempName.clear();
}

InstCompress::TShowProgressEvent MakeProgressBar(const std::string& Label) {
  if (!::isatty(2)) return {};
  return [Label](std::int32_t& PercentageDone) {
    const int filled = PercentageDone * ProgressBarWidth / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", Label.c_str(), filled, "########################################",
                 ProgressBarWidth - filled, "", PercentageDone);
    std::fflush(stderr);
  };
}

void FinishProgressBar(const InstCompress::TShowProgressEvent& Handler) {
  if (Handler) std::fputc('\n', stderr);
}

}  // namespace kvr
