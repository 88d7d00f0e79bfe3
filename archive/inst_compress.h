// TKavraInstCompress: the archive component. It checks an archive's header,
// walks its entries and expands every entry of a requested name into a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/exceptions.h"
#include "archive/records.h"
#include "rtl/component.h"
#include "rtl/streams.h"

namespace InstCompress {

// Events are bound callables; values come back through reference parameters.
using TCompressEvent = std::function<void(rtl::TStream& dest, rtl::TStream& source, std::string& CompressID,
                                          std::int32_t& Outputsize, std::int32_t& checksum)>;
using TExpandEvent = std::function<void(rtl::TStream& dest, rtl::TStream& source, std::int32_t Sourcesize,
                                        std::int32_t Destsize, const std::string& CompressID,
                                        std::int32_t& checksum)>;
using TRecognizeEvent = std::function<void(const std::string& CompressID, bool& recognized)>;
using TShowProgressEvent = std::function<void(std::int32_t& PercentageDone)>;

// What OnCheckFile is asked about; nothing in the reader fires that event.
enum class TCProcessMode { pmCompress, pmExpand };
using TFilenameCheckEvent = std::function<void(std::string& filepath, TCProcessMode mode)>;

class TKavraInstCompress : public rtl::TComponent {
 public:
  using rtl::TComponent::TComponent;

  std::string_view ClassName() const override { return "TKavraInstCompress"; }
  std::span<const rtl::TPropInfo> PublishedProperties() const override;

  // Expands every entry named EntryName (ASCII letters compared without case)
  // into Dest, in archive order. Writes nothing when no entry matches.
  void ExtractEntry(const std::string& ArchiveFile, rtl::TStream& Dest, const std::string& EntryName);
  // The same over an archive that starts at Archive's position and ends with
  // the stream; the caller keeps the stream.
  void ExtractEntry(rtl::TStream& Archive, rtl::TStream& Dest, const std::string& EntryName);

  void ReadArchiveHeader(rtl::TStream& Archive, TArchiveHeader& Header, std::string& MethodID);
  void BuildArchiveHeader(TArchiveHeader& Header, const std::string& MethodID, std::uint8_t ArchiveType,
                          std::int32_t TotalSize);
  TCompressMethod RecognizeMethod(const std::string& MethodID);
  // True when the header and the whole name were read.
  bool ReadEntryHeader(rtl::TStream& Archive, TEntryHeader& Header, std::string& EntryName);
  // Expands one entry whose data start at Source's position, applying the key
  // pre-check and the checksum rule.
  void ExpandEntry(rtl::TStream& Dest, rtl::TStream& Source, std::int32_t CompressedSize,
                   std::int32_t ExpandedSize, std::int32_t StoredChecksum, std::uint8_t Method,
                   const std::string& MethodID, std::int32_t LockFlag);

  const std::string& TargetPath() const { return FTargetPath; }
  // Stores the value with a trailing backslash added unless it is empty or ends in one.
  void SetTargetPath(const std::string& Value);

  // Milliseconds taken by the latest expansion step of ExpandEntry.
  std::uint32_t ExpandTime = 0;
  TCompressEvent OnCompress;
  TExpandEvent OnExpand;
  TRecognizeEvent OnRecognize;
  TFilenameCheckEvent OnCheckFile;
  TShowProgressEvent OnShowProgress;

 private:
  std::string FTargetPath;

 public:
  bool MakeDirectories = false;
  std::int32_t Key = 0;
  bool ExceptionOnFileError = false;
  bool CheckSpaceBeforeExpand = false;
  // Read by the engine's compress direction only: how far under the input's
  // size the coded form must stay, and the encoder's level (1 to 9, 0 for
  // the default).
  std::int32_t CompressMargin = 0;
  std::int32_t CompressLevel = 0;

 private:
  void PassChecksumTest(std::int32_t Sum, std::int32_t StoredChecksum, std::int32_t LockFlag) const;
};

// Extracts every entry named EntryName from ArchiveFile into Dest with a
// component of its own, which is freed on every way out.
void ExtractArchiveEntry(const std::string& ArchiveFile, rtl::TStream& Dest, const std::string& EntryName,
                         const TShowProgressEvent& ProgressHandler);

}  // namespace InstCompress
