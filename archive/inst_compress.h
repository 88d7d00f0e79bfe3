// TKavraInstCompress: the archive component. It checks an archive's header,
// walks its entries and expands every entry of a requested name into a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/exceptions.h"
#include "archive/records.h"
#include "codec/codec.h"
#include "rtl/component.h"
#include "rtl/streams.h"

namespace InstCompress {

// Events are bound callables; values come back through reference parameters.
using TCompressEvent = std::function<void(rtl::TStream& dest, rtl::TStream& source, std::string& CompressID,
                                          std::int32_t& Outputsize, std::int32_t& checksum)>;
using TExpandEvent = std::function<void(rtl::TStream& dest, rtl::TStream& source, std::int32_t Sourcesize,
                                        std::int32_t Destsize, const std::string& CompressID, std::int32_t& checksum)>;
using TRecognizeEvent = std::function<void(const std::string& CompressID, bool& recognized)>;

// What OnCheckFile is asked about; nothing in the reader fires that event.
enum class TCProcessMode { pmCompress, pmExpand };
using TFilenameCheckEvent = std::function<void(std::string& filepath, TCProcessMode mode)>;

// How a walk over the entries ended.
enum class TWalkEnd {
  weCut,           // no whole entry header and name at End: the archive's end, or a cut
  weTotalReached,  // the running sum had reached TotalSize
  weNegativeSize,  // an entry with a negative CompressedSize, which would move the walk backwards
};

struct TWalkResult {
  std::int32_t Entries = 0;     // entries visited
  std::int32_t RunningSum = 0;  // their OriginalSize, added up with wrapping
  std::int64_t End = 0;         // where the entry header that ended the walk starts
  TWalkEnd How = TWalkEnd::weCut;
};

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
  // The walk of the reader over the entries behind an archive header whose
  // TotalSize is given: Visit(Header, Name, DataStart) for each entry it
  // visits, with Archive standing at the entry's data. Whatever Visit leaves
  // of the position, the next entry starts at DataStart + CompressedSize.
  template <typename TVisit>
  TWalkResult WalkEntries(rtl::TStream& Archive, std::int32_t TotalSize, TVisit&& Visit);
  // Expands one entry whose data start at Source's position, applying the key
  // pre-check and the checksum rule.
  void ExpandEntry(rtl::TStream& Dest, rtl::TStream& Source, std::int32_t CompressedSize, std::int32_t ExpandedSize,
                   std::int32_t StoredChecksum, std::uint8_t Method, const std::string& MethodID,
                   std::int32_t LockFlag);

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

template <typename TVisit>
TWalkResult TKavraInstCompress::WalkEntries(rtl::TStream& Archive, std::int32_t TotalSize, TVisit&& Visit) {
  TWalkResult result;
  TEntryHeader entry{};
  std::string name;
  for (;;) {
    result.End = Archive.Position();
    if (!ReadEntryHeader(Archive, entry, name)) return result;
    if (result.RunningSum >= TotalSize) {
      result.How = TWalkEnd::weTotalReached;
      return result;
    }
    if (entry.CompressedSize < 0) {
      result.How = TWalkEnd::weNegativeSize;
      return result;
    }
    const std::int64_t dataStart = Archive.Position();
    Visit(static_cast<const TEntryHeader&>(entry), static_cast<const std::string&>(name), dataStart);
    Archive.SetPosition(dataStart + entry.CompressedSize);
    ++result.Entries;
    result.RunningSum = static_cast<std::int32_t>(static_cast<std::uint32_t>(result.RunningSum) +
                                                  static_cast<std::uint32_t>(std::int32_t{entry.OriginalSize}));
  }
}

// Extracts every entry named EntryName from ArchiveFile into Dest with a
// component of its own, which is freed on every way out.
void ExtractArchiveEntry(const std::string& ArchiveFile, rtl::TStream& Dest, const std::string& EntryName,
                         const TShowProgressEvent& ProgressHandler);

}  // namespace InstCompress
