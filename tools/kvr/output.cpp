#include "tools/kvr/output.h"

#include <cstdio>
#include <utility>

#include "rtl/exceptions.h"
#include "tools/kvr/names.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

constexpr int ProgressBarWidth = 40;
// As the read-ahead of an archive (archive_input.cpp): few writes, and a
// block that stays in the second-level cache.
constexpr std::size_t WriteBlockSize = 1 << 16;

bool QuietRun = false;

}  // namespace

void SetQuiet(bool Quiet) { QuietRun = Quiet; }
bool Quiet() { return QuietRun; }

// On a terminal the warning takes the place of an unfinished progress line,
// which the next update draws again below it.
void Warning(const std::string& Text) {
  if (QuietRun) return;
  std::fprintf(stderr, "%skvr: warning: %s\n", StandardErrorIsTerminal() ? "\r\033[K" : "",
               EscapeForText(Text).c_str());
}

void ErrorLine(const std::string& Text) { std::fprintf(stderr, "kvr: %s\n", EscapeForText(Text).c_str()); }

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

std::int32_t TCountingStream::Write(const void* buffer, std::int32_t count) {
  const std::int32_t n = FTarget.Write(buffer, count);
  if (n > 0) FWritten += n;
  return n;
}

TProgressLine::TProgressLine(std::string Label, std::int64_t Total)
    : FLabel(std::move(Label)), FTotal(Total), FShown(!QuietRun && StandardErrorIsTerminal()) {}

TProgressLine::~TProgressLine() {
  if (FDrawn) std::fputc('\n', stderr);
}

void TProgressLine::Update(std::int64_t Done, bool Force) {
  if (!FShown) return;
  const auto now = Clock::now();
  if (!Force && now - FLast < std::chrono::milliseconds(100)) return;
  FLast = now;
  const double seconds = std::chrono::duration<double>(now - FStart).count();
  const double mib = 1 << 20;
  std::fprintf(stderr, "\r%s: %.1f of %.1f MiB, %.1f MiB/s   ", FLabel.c_str(), static_cast<double>(Done) / mib,
               static_cast<double>(FTotal) / mib, seconds > 0 ? static_cast<double>(Done) / mib / seconds : 0.0);
  std::fflush(stderr);
  FDrawn = true;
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
  if (QuietRun || !StandardErrorIsTerminal()) return {};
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
