#include "tools/kvr/archive_input.h"

#include <algorithm>

namespace kvr {

std::int32_t TStreamWindow::Read(void* buffer, std::int32_t count) {
  const std::int64_t available = FSize - FPosition;
  if (count <= 0 || available <= 0 || FPosition < 0) return 0;
  const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(count, available));
  FBase.SetPosition(FOffset + FPosition);
  const std::int32_t n = FBase.Read(buffer, wanted);
  FPosition += n;
  return n;
}

std::int32_t TStreamWindow::Write(const void*, std::int32_t) { return 0; }

std::int64_t TStreamWindow::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  switch (origin) {
    case rtl::TSeekOrigin::soBeginning: FPosition = offset; break;
    case rtl::TSeekOrigin::soCurrent: FPosition += offset; break;
    case rtl::TSeekOrigin::soEnd: FPosition = FSize + offset; break;
  }
  return FPosition;
}

TArchiveInput OpenArchiveInput(const std::string& FileName) {
  TArchiveInput input;
  input.File = std::make_unique<rtl::TFileStream>(FileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
  input.FileSize = input.File->Size();
  input.ArchiveSize = input.FileSize;
  input.Archive = std::make_unique<TStreamWindow>(*input.File, input.ArchiveOffset, input.ArchiveSize);
  return input;
}

}  // namespace kvr
