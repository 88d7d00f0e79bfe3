#include "tools/kvr/archive_input.h"

#include <algorithm>
#include <array>

#include "archive/records.h"
#include "launcher/payload_locator.h"

namespace kvr {

namespace {

constexpr std::int64_t ReadAheadSize = 1 << 20;

}  // namespace

std::int32_t TStreamWindow::Read(void* buffer, std::int32_t count) {
  const std::int64_t available = FSize - FPosition;
  if (count <= 0 || available <= 0 || FPosition < 0) return 0;
  const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(count, available));
  const std::int64_t buffered = FReadAheadStart + static_cast<std::int64_t>(FReadAhead.size());
  if (FPosition < FReadAheadStart || FPosition + wanted > buffered) FillReadAhead();
  const auto n = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(FReadAheadStart + static_cast<std::int64_t>(FReadAhead.size()) - FPosition, 0, wanted));
  std::copy_n(FReadAhead.begin() + (FPosition - FReadAheadStart), n, static_cast<std::uint8_t*>(buffer));
  FPosition += n;
  return n;
}

void TStreamWindow::FillReadAhead() {
  FReadAhead.resize(static_cast<std::size_t>(std::min(ReadAheadSize, FSize - FPosition)));
  FBase.SetPosition(FOffset + FPosition);
  const std::int32_t n = FBase.Read(FReadAhead.data(), static_cast<std::int32_t>(FReadAhead.size()));
  FReadAhead.resize(static_cast<std::size_t>(std::max(n, 0)));
  FReadAheadStart = FPosition;
}

std::int32_t TStreamWindow::Write(const void*, std::int32_t) { return 0; }

std::int64_t TStreamWindow::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  FPosition = rtl::SeekTarget(FPosition, FSize, offset, origin);
  return FPosition;
}

namespace {

bool StartsWithArchiveMagic(rtl::TStream& File) {
  std::array<char, 5> magic{};
  File.SetPosition(0);
  const bool archive = File.Read(magic.data(), 5) == 5 && magic == InstCompress::ArchiveMagic;
  File.SetPosition(0);
  return archive;
}

// A launcher file: the first payload block, a 32-bit byte count and the
// archive, as far as the file holds it.
void LocateFirstBlock(TArchiveInput& Input, std::int32_t PayloadOffset) {
  std::uint8_t count[4] = {};
  Input.File->SetPosition(PayloadOffset);
  Input.File->Read(count, 4);
  const std::int64_t declared = count[0] | count[1] << 8 | count[2] << 16 | static_cast<std::int64_t>(count[3]) << 24;
  Input.Kind = TInputKind::Launcher;
  Input.ArchiveOffset = std::min<std::int64_t>(PayloadOffset + 4, Input.FileSize);
  Input.ArchiveSize = std::min(declared, Input.FileSize - Input.ArchiveOffset);
}

}  // namespace

TArchiveInput OpenArchiveInput(const std::string& FileName) {
  TArchiveInput input;
  input.File = std::make_unique<rtl::TFileStream>(FileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
  input.FileSize = input.File->Size();
  input.ArchiveSize = input.FileSize;
  if (!StartsWithArchiveMagic(*input.File)) {
    const std::int32_t offset = Setup::FindPayloadOffset(FileName);
    if (offset > 0) {
      LocateFirstBlock(input, offset);
    } else {
      input.Kind = TInputKind::Unrecognized;
    }
  }
  input.Archive = std::make_unique<TStreamWindow>(*input.File, input.ArchiveOffset, input.ArchiveSize);
  return input;
}

}  // namespace kvr
