// Opens what kvr is given: an archive file, or a launcher file whose first
// payload block holds the archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/streams.h"

namespace kvr {

// A view of part of another stream: positions count from the view's start and
// reads stop at its end. Reads are served from a read-ahead buffer, so the
// engine's 8 KiB requests do not each cost a seek and a read of the file.
class TStreamWindow : public rtl::TStream {
 public:
  TStreamWindow(rtl::TStream& base, std::int64_t offset, std::int64_t size)
      : FBase(base), FOffset(offset), FSize(size) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  std::int64_t Size() override { return FSize; }

 private:
  rtl::TStream& FBase;
  std::int64_t FOffset;
  std::int64_t FSize;
  std::int64_t FPosition = 0;
  std::vector<std::uint8_t> FReadAhead;
  std::int64_t FReadAheadStart = 0;  // window position of FReadAhead[0]

  void FillReadAhead();
};

// Unrecognized: no archive header at the start and no payload found; such a
// file is read as an archive, which its header check then refuses.
enum class TInputKind { Archive, Launcher, Unrecognized };

struct TArchiveInput {
  TInputKind Kind = TInputKind::Archive;
  std::unique_ptr<rtl::TFileStream> File;
  std::int64_t FileSize = 0;
  std::int64_t ArchiveOffset = 0;  // where the archive starts in the file
  std::int64_t ArchiveSize = 0;
  std::unique_ptr<TStreamWindow> Archive;  // the archive, positioned at its first byte
};

// Opens FileName for reading (EFOpenError when it cannot be opened).
TArchiveInput OpenArchiveInput(const std::string& FileName);

}  // namespace kvr
