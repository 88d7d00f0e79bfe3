#include "tools/kvr/archive_input.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "archive/records.h"
#include "launcher/payload_locator.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/files.h"

namespace kvr {

namespace {

// Few enough reads of the file, and a buffer that stays in the processor's
// second-level cache between the read and the engine's copies out of it: with
// 1 MiB here and for the write buffer (output.cpp), expanding a 64 MiB entry
// took 10 to 15 % more CPU time (paired runs of bench/compare.sh's inputs).
constexpr std::int64_t ReadAheadSize = 1 << 16;
// A signed file pads its payload to this boundary before the certificate table.
constexpr std::int64_t CertificateAlignment = 8;

}  // namespace

// A request that runs past the buffered bytes takes what is buffered, then
// refills from the buffer's end: reading front to back reads each byte of
// the base stream once.
std::int32_t TStreamWindow::Read(void* buffer, std::int32_t count) {
  const std::int64_t available = FSize - FPosition;
  if (count <= 0 || available <= 0 || FPosition < 0) return 0;
  const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(count, available));
  auto* to = static_cast<std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < wanted) {
    const std::int64_t buffered = FReadAheadStart + static_cast<std::int64_t>(FReadAhead.size());
    if (FPosition < FReadAheadStart || FPosition >= buffered) {
      FillReadAhead();
      if (FReadAhead.empty()) break;
      continue;
    }
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(buffered - FPosition, wanted - done));
    std::copy_n(FReadAhead.begin() + (FPosition - FReadAheadStart), n, to + done);
    FPosition += n;
    done += n;
  }
  return done;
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
  return File.Read(magic.data(), 5) == 5 && magic == InstCompress::ArchiveMagic;
}

template <typename... TArgs>
std::string Format(const char* Pattern, TArgs... Args) {
  char text[200];
  std::snprintf(text, sizeof text, Pattern, Args...);
  return text;
}

// Standard input, which may be a pipe, copied to a temporary file: the reader
// seeks, and the payload locator opens the file by its name.
std::unique_ptr<TPendingFile> SpoolStandardInput() {
  const char* folder = std::getenv("TMPDIR");
  auto spool = std::make_unique<TPendingFile>(std::string(folder && *folder ? folder : "/tmp") + "/kvr-stdin");
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseSystemError("standard input", "EReadError");
    if (n == 0) break;
    spool->Stream().WriteBuffer(buffer.data(), static_cast<std::int32_t>(n));
  }
  spool->Stream().Seek(0, rtl::TSeekOrigin::soEnd);  // writes out what is buffered
  return spool;
}

// The finding for an offset that the launcher takes for no payload.
std::string PayloadOffsetFinding(std::int32_t Offset, std::int64_t FileSize) {
  const auto size = static_cast<long long>(FileSize);
  if (Offset == FileSize) {
    return Format("the payload offset %lld is the end of the file: the payload is missing (the file is cut short)",
                  size);
  }
  if (Offset == 0) {
    return Format("the payload offset 0 in the marker points at the start of the file, not at a payload (%lld bytes)",
                  size);
  }
  return Format("the payload offset %d in the marker points outside the file (%lld bytes)", static_cast<int>(Offset),
                size);
}

// Block after block from the payload offset to the end of the payload; the
// first block whose size field the launcher could not follow ends the list.
void ReadPayloadBlocks(TArchiveInput& Input) {
  const bool signedFile = Input.PayloadEnd < Input.FileSize;
  std::int64_t at = Input.PayloadOffset;
  while (at < Input.PayloadEnd && !(signedFile && Input.PayloadEnd - at < CertificateAlignment)) {
    const Setup::TPayloadBlock block = Setup::ReadPayloadBlock(*Input.File, at);
    Input.Blocks.push_back(block);
    const auto number = static_cast<int>(Input.Blocks.size());
    const auto offset = static_cast<long long>(at);
    if (block.FieldBytes < 4 || block.Offset + 4 > Input.PayloadEnd) {
      Input.LayoutFindings.push_back(Format(
          "payload block %d at offset %lld: the size field is cut short by the end of the payload", number, offset));
    } else if (!block.InRange()) {
      Input.LayoutFindings.push_back(
          Format("payload block %d at offset %lld: size field %u is 2 GiB or more, which the launcher refuses", number,
                 offset, block.SizeField));
    } else if (block.WholeFile()) {
      Input.LayoutFindings.push_back(Format(
          "payload block %d at offset %lld: size field 0 makes the launcher stage the whole file", number, offset));
    } else if (!block.FitsBefore(Input.PayloadEnd)) {
      Input.LayoutFindings.push_back(Format("payload block %d at offset %lld: %u bytes declared, %lld present", number,
                                            offset, block.SizeField,
                                            static_cast<long long>(Input.PayloadEnd - block.ArchiveOffset)));
    } else {
      at = block.End;
      continue;
    }
    Input.UnsoundBlock = number;
    return;
  }
  if (Input.Blocks.empty()) Input.LayoutFindings.emplace_back("no payload block behind the payload offset");
}

void ReadLauncherLayout(TArchiveInput& Input, const Setup::TPayloadMarker& Marker) {
  Input.Kind = TInputKind::Launcher;
  Input.PayloadOffset = Marker.Value;
  Input.PayloadEnd = Setup::FindPayloadEnd(*Input.File);
  if (Marker.PointsIntoFile()) {
    ReadPayloadBlocks(Input);
  } else {
    Input.LayoutFindings.push_back(PayloadOffsetFinding(Marker.Value, Marker.FileSize));
  }
}

// What a file without the archive header at its start is, by its marker.
void ReadMarkerAndLayout(TArchiveInput& Input, const std::string& Path) {
  const Setup::TPayloadMarker marker = Setup::ReadPayloadMarker(Path);
  switch (marker.State) {
    case Setup::TPayloadMarker::TState::Absent: Input.Kind = TInputKind::Unrecognized; break;
    case Setup::TPayloadMarker::TState::Unpatched: Input.Kind = TInputKind::Image; break;
    case Setup::TPayloadMarker::TState::Patched: ReadLauncherLayout(Input, marker); break;
  }
}

}  // namespace

std::vector<TArchiveSpan> TArchiveInput::Archives(int Block) const {
  std::vector<TArchiveSpan> spans;
  if (Kind != TInputKind::Launcher) {
    if (Block > 1) throw TUsageError(FileName + " has no payload blocks");
    spans.push_back({0, 0, FileSize});
    return spans;
  }
  for (std::size_t i = 0; i < Blocks.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    if (Block != 0 && Block != number) continue;
    const Setup::TPayloadBlock& b = Blocks[i];
    const std::int64_t present = std::max<std::int64_t>(0, std::min(b.ArchiveSize, FileSize - b.ArchiveOffset));
    spans.push_back({number, b.ArchiveOffset, present});
  }
  if (Block != 0 && spans.empty() && !Blocks.empty()) {
    throw TUsageError(FileName + " has no payload block " + std::to_string(Block));
  }
  return spans;
}

std::unique_ptr<TStreamWindow> TArchiveInput::Open(const TArchiveSpan& Span) const {
  return std::make_unique<TStreamWindow>(*File, Span.Offset, Span.Size);
}

TArchiveInput OpenArchiveInput(const std::string& FileName) {
  TArchiveInput input;
  input.FileName = FileName;
  if (FileName == "-") input.Spool = SpoolStandardInput();
  const std::string path = input.Spool ? input.Spool->TempName() : FileName;
  input.File = OpenInputFile(path);
  input.FileSize = input.File->Size();
  if (!StartsWithArchiveMagic(*input.File)) ReadMarkerAndLayout(input, path);
  return input;
}

std::string ArchiveLabel(const TArchiveInput& Input, const TArchiveSpan& Span) {
  if (Span.Block == 0) return Input.FileName;
  return Input.FileName + ": payload block " + std::to_string(Span.Block);
}

void RefuseUnrecognized(const TArchiveInput& Input) {
  if (Input.Kind == TInputKind::Unrecognized) throw TFileError(Input.FileName, UnrecognizedInputText, "EInvalidHeader");
  if (Input.Kind == TInputKind::Image) throw TFileError(Input.FileName, ImageInputText, "EInvalidHeader");
}

}  // namespace kvr
