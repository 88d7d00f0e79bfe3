#include "tools/kvr/output.h"

#include <cstdio>
#include <utility>

#include "rtl/exceptions.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

constexpr int ProgressBarWidth = 40;
constexpr std::size_t WriteBlockSize = 1 << 20;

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
  return FTarget.Seek(offset, origin);
}

// The block leaves FPending before it is written, so a failed write is not
// tried again.
void TWriteBuffer::Flush() {
  std::vector<std::uint8_t> block = std::exchange(FPending, {});
  FTarget.WriteBuffer(block.data(), static_cast<std::int32_t>(block.size()));
  block.clear();
  FPending = std::move(block);
}

TOutputTarget::TOutputTarget(const std::string& FileName) : FDirect(OpenDirectOutput(FileName)) {
  if (!FDirect) {
    FPending = std::make_unique<TPendingFile>(FileName);
    return;
  }
  FBuffer = std::make_unique<TWriteBuffer>(*FDirect);
}

// A failed extraction: what was written stays for a direct target, as the
// reader leaves it; a temporary file goes.
TOutputTarget::~TOutputTarget() {
  if (FBuffer) {
    try {
      FBuffer->Flush();
    } catch (const std::exception&) {
      // The extraction has failed already; that failure is the one reported.
    }
  }
}

void TOutputTarget::Commit() {
  if (FPending) {
    FPending->Commit();
    return;
  }
  FBuffer->Flush();
  FDirect->Close();
}

InstCompress::TShowProgressEvent MakeProgressBar(const std::string& Label) {
  if (!StandardErrorIsTerminal()) return {};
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
