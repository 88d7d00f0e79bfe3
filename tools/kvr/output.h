// Where kvr writes expanded bytes, and the progress bar on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "rtl/streams.h"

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

// Collects writes into large blocks for the stream below it. A block that the
// stream below does not take whole raises EWriteError.
class TWriteBuffer : public rtl::TStream {
 public:
  explicit TWriteBuffer(std::unique_ptr<rtl::TStream> Target) : FTarget(std::move(Target)) {}

  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  void Flush();

 private:
  std::unique_ptr<rtl::TStream> FTarget;
  std::vector<std::uint8_t> FPending;
};

// The destination of "extract": standard output for "-" or no name; a regular
// file through a temporary name beside it, renamed by Commit and removed when
// the target is dropped uncommitted; anything else (a device, a pipe) directly.
class TOutputTarget {
 public:
  explicit TOutputTarget(const std::string& FileName);
  ~TOutputTarget();
  TOutputTarget(const TOutputTarget&) = delete;
  TOutputTarget& operator=(const TOutputTarget&) = delete;

  rtl::TStream& Stream() { return *FStream; }
  void Commit();

 private:
  std::unique_ptr<TWriteBuffer> FStream;
  std::string FFinalName;
  std::string FTempName;  // empty unless writing through a temporary file
};

// A progress handler that draws a bar on standard error when it is a
// terminal; an empty handler otherwise.
InstCompress::TShowProgressEvent MakeProgressBar(const std::string& Label);
// Ends the bar's line, if one was drawn.
void FinishProgressBar(const InstCompress::TShowProgressEvent& Handler);

}  // namespace kvr
