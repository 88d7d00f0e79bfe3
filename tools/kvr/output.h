// Where kvr writes expanded bytes, and the progress bar on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "rtl/streams.h"
#include "tools/kvr/files.h"

namespace kvr {

// Takes every byte and keeps none.
class TNullStream : public rtl::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  std::int64_t Size() override { return FSize; }

 private:
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
};

// Collects writes into large blocks for the stream below it.
class TWriteBuffer : public rtl::TStream {
 public:
  explicit TWriteBuffer(rtl::TStream& Target) : FTarget(Target) {}

  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  void Flush();

 private:
  rtl::TStream& FTarget;
  std::vector<std::uint8_t> FPending;
};

// The destination of one extracted entry: standard output for "-"; a regular
// file (or a new one) through a TPendingFile, renamed by Commit; anything
// else (a device, a pipe) directly.
class TOutputTarget {
 public:
  explicit TOutputTarget(const std::string& FileName);
  ~TOutputTarget();
  TOutputTarget(const TOutputTarget&) = delete;
  TOutputTarget& operator=(const TOutputTarget&) = delete;

  rtl::TStream& Stream() { return FPending ? FPending->Stream() : *FBuffer; }
  // The modification time a file (not a pipe or device) gets on Commit.
  void SetModificationTime(std::time_t When) {
    if (FPending) FPending->SetModificationTime(When);
  }
  void Commit();

 private:
  std::unique_ptr<TPendingFile> FPending;
  std::unique_ptr<TDescriptorStream> FDirect;
  std::unique_ptr<TWriteBuffer> FBuffer;
};

// Passes writes on to Target and counts the bytes.
class TCountingStream : public rtl::TStream {
 public:
  explicit TCountingStream(rtl::TStream& Target) : FTarget(Target) {}

  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override { return FTarget.Seek(offset, origin); }
  std::int64_t Written() const { return FWritten; }

 private:
  rtl::TStream& FTarget;
  std::int64_t FWritten = 0;
};

// A line on standard error, when it is a terminal: "LABEL: D of T MiB,
// S MiB/s", redrawn at most ten times a second and ended when it goes.
class TProgressLine {
 public:
  TProgressLine(std::string Label, std::int64_t Total);
  ~TProgressLine();
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  bool Shown() const { return FShown; }
  void Update(std::int64_t Done, bool Force = false);

 private:
  using Clock = std::chrono::steady_clock;
  std::string FLabel;
  std::int64_t FTotal;
  bool FShown;
  bool FDrawn = false;
  Clock::time_point FStart = Clock::now();
  Clock::time_point FLast{};
};

// -q: no progress, warnings, notes or summaries; errors are still printed.
void SetQuiet(bool Quiet);
bool Quiet();
// "kvr: warning: TEXT" on standard error, unless quiet.
void Warning(const std::string& Text);
// "kvr: TEXT" on standard error, quiet or not. Messages quote file names and
// entry names, and the user's words: both print them with control
// characters escaped (EscapeForText), so that none reaches the terminal.
void ErrorLine(const std::string& Text);

// A progress handler that draws a bar on standard error when it is a
// terminal; an empty handler otherwise.
InstCompress::TShowProgressEvent MakeProgressBar(const std::string& Label);
// Ends the bar's line, if one was drawn.
void FinishProgressBar(const InstCompress::TShowProgressEvent& Handler);

}  // namespace kvr
