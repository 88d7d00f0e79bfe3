// Opens what kvr is given: an archive file, or a launcher file whose payload
// blocks each hold an archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/payload_blocks.h"
#include "rtl/streams.h"
#include "tools/kvr/files.h"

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

// Image: a launcher image whose payload marker is not patched. Launcher: a
// patched marker, whatever offset it holds. Unrecognized: no archive header
// at the start and no payload marker.
enum class TInputKind { Archive, Launcher, Image, Unrecognized };

// What an Unrecognized input and an Image are called in messages.
inline constexpr char UnrecognizedInputText[] = "neither an archive nor a launcher file with a payload";
inline constexpr char ImageInputText[] = "a launcher image without payload";

// One archive of the input: the whole file, or what the launcher would stage
// for one payload block, as far as the file holds it.
struct TArchiveSpan {
  int Block = 0;  // payload block number from 1; 0 for an archive file
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
};

struct TArchiveInput {
  // Standard input ("-") copied to a temporary file, removed with the input.
  std::unique_ptr<TPendingFile> Spool;
  std::string FileName;
  TInputKind Kind = TInputKind::Archive;
  std::unique_ptr<rtl::TStream> File;
  std::int64_t FileSize = 0;
  // Launcher files: the payload, its blocks as far as their size fields hold
  // up, and what is wrong with that layout, one line each. A payload offset
  // outside the file leaves no blocks and its finding.
  std::int32_t PayloadOffset = 0;
  std::int64_t PayloadEnd = 0;
  std::vector<Setup::TPayloadBlock> Blocks;
  std::vector<std::string> LayoutFindings;
  // The block whose size field ended the list, 0 when none did.
  int UnsoundBlock = 0;

  // Span's block has no layout finding (an archive file has none).
  bool LayoutSound(const TArchiveSpan& Span) const { return UnsoundBlock == 0 || Span.Block != UnsoundBlock; }

  // Every archive of the input, or only the one of block Block (from 1) when
  // it is not 0; a usage error when there is no such block among those found
  // (a launcher file without any has its layout finding instead).
  std::vector<TArchiveSpan> Archives(int Block = 0) const;
  std::unique_ptr<TStreamWindow> Open(const TArchiveSpan& Span) const;
};

// Opens FileName, or standard input for "-", for reading and reads its
// layout; TFileError when it cannot be opened.
TArchiveInput OpenArchiveInput(const std::string& FileName);

// What failures in one archive of Input are reported against: the file, or
// "FILE: payload block N".
std::string ArchiveLabel(const TArchiveInput& Input, const TArchiveSpan& Span);

// TFileError (EInvalidHeader) for an Unrecognized input or an Image, which
// the commands that read entries cannot take.
void RefuseUnrecognized(const TArchiveInput& Input);

}  // namespace kvr
