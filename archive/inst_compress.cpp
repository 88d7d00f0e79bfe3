/*
 * Reads an archive front to back and expands the entries whose name matches. ExtractEntry checks
 * the archive header, then walks the entries; each match goes to ExpandEntry, which copies,
 * decodes or hands the data to OnExpand, and then tests the checksum. The header must be read
 * first, since it supplies the sum that bounds the walk and the method identifier given to
 * OnExpand. Key is shared state: it affects the lock pre-check, the codec settings and the
 * checksum rule, so set it before extracting. The property table above the methods exposes the
 * component's events and settings by name.
 */
#include "archive/inst_compress.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/engine.h"
#include "rtl/system.h"

namespace InstCompress {
namespace {

using rtl::TPropInfo;
using rtl::TPropValue;
using rtl::TTypeKind;

// The cast is unchecked: the accessors below may be called only with a TKavraInstCompress.
const TKavraInstCompress& Self(const rtl::TComponent& c) { return static_cast<const TKavraInstCompress&>(c); }
TKavraInstCompress& Self(rtl::TComponent& c) { return static_cast<TKavraInstCompress&>(c); }

// Reading an event property tells only whether a handler is assigned. The setter is null, so
// handlers cannot be assigned through the table. Field is a template argument, which lets the
// lambdas do without captures.
template <auto Field>
constexpr TPropInfo EventProperty(std::string_view name, std::string_view type) {
  return {name, type, TTypeKind::tkMethod,
          [](const rtl::TComponent& c) -> TPropValue { return static_cast<bool>(Self(c).*Field); }, nullptr};
}

// T must be the field's own type: std::get takes the value as exactly T and converts nothing.
template <auto Field, typename T>
constexpr TPropInfo FieldProperty(std::string_view name, std::string_view type, TTypeKind kind) {
  return {name, type, kind, [](const rtl::TComponent& c) -> TPropValue { return Self(c).*Field; },
          [](rtl::TComponent& c, const TPropValue& v) { Self(c).*Field = std::get<T>(v); }};
}

// TargetPath goes through its setter rather than FieldProperty, so that a value set by name also
// gets its trailing backslash.
constexpr TPropInfo OwnProperties[] = {
    EventProperty<&TKavraInstCompress::OnCompress>("OnCompress", "TCompressEvent"),
    EventProperty<&TKavraInstCompress::OnExpand>("OnExpand", "TExpandEvent"),
    EventProperty<&TKavraInstCompress::OnCheckFile>("OnCheckFile", "TFilenameCheckEvent"),
    EventProperty<&TKavraInstCompress::OnRecognize>("OnRecognize", "TRecognizeEvent"),
    EventProperty<&TKavraInstCompress::OnShowProgress>("OnShowProgress", "TShowProgressEvent"),
    {"TargetPath", "string", TTypeKind::tkString,
     [](const rtl::TComponent& c) -> TPropValue { return Self(c).TargetPath(); },
     [](rtl::TComponent& c, const TPropValue& v) { Self(c).SetTargetPath(std::get<std::string>(v)); }},
    FieldProperty<&TKavraInstCompress::MakeDirectories, bool>("MakeDirectories", "Boolean", TTypeKind::tkBoolean),
    FieldProperty<&TKavraInstCompress::ExceptionOnFileError, bool>("ExceptionOnFileError", "Boolean",
                                                                   TTypeKind::tkBoolean),
    FieldProperty<&TKavraInstCompress::Key, std::int32_t>("Key", "Integer", TTypeKind::tkInteger),
    FieldProperty<&TKavraInstCompress::CheckSpaceBeforeExpand, bool>("CheckSpaceBeforeExpand", "Boolean",
                                                                     TTypeKind::tkBoolean),
};

// What the codec engine reads of the component.
TCodecSettings CodecSettings(const TKavraInstCompress& c) {
  // The order is positional, and the last three are all 32-bit integers, so swapping two of them
  // would still compile.
  return {c.OnShowProgress, c.Key, c.CompressMargin, c.CompressLevel};
}

// Adds in unsigned arithmetic because signed overflow is undefined: 2147483647 + 1 gives
// -2147483648.
std::int32_t WrappingAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

std::span<const TPropInfo> TKavraInstCompress::PublishedProperties() const {
  // Built on the first call and shared by all instances, so the returned span stays valid after
  // the call. Inherited properties come first.
  static const std::vector<TPropInfo> all = [this] {
    std::vector<TPropInfo> list;
    const auto inherited = rtl::TComponent::PublishedProperties();
    list.assign(inherited.begin(), inherited.end());
    list.insert(list.end(), std::begin(OwnProperties), std::end(OwnProperties));
    return list;
  }();
  return all;
}

void TKavraInstCompress::SetTargetPath(const std::string& Value) {
  FTargetPath = Value;
  if (!Value.empty() && Value.back() != '\\') FTargetPath += '\\';
}

void TKavraInstCompress::ExtractEntry(const std::string& ArchiveFile, rtl::TStream& Dest,
                                      const std::string& EntryName) {
  rtl::TFileStream archive(ArchiveFile, rtl::fmOpenRead | rtl::fmShareExclusive);
  ExtractEntry(archive, Dest, EntryName);
}

void TKavraInstCompress::ExtractEntry(rtl::TStream& Archive, rtl::TStream& Dest, const std::string& EntryName) {
  TArchiveHeader header{};
  std::string methodID;
  ReadArchiveHeader(Archive, header, methodID);
  // The walk does not stop at a match, so entries of the same name are expanded one after another
  // into Dest.
  WalkEntries(Archive, header.TotalSize, [&](const TEntryHeader& entry, const std::string& name, std::int64_t) {
    if (!rtl::SameText(name, EntryName)) return;
    ExpandEntry(Dest, Archive, entry.CompressedSize, entry.OriginalSize, entry.Checksum, entry.Method, methodID,
                entry.LockFlag);
  });
}

void TKavraInstCompress::ReadArchiveHeader(rtl::TStream& Archive, TArchiveHeader& Header, std::string& MethodID) {
  MethodID.assign(3, '\0');
  // Fewer than 21 bytes left count as an empty archive, not an error. Nothing is consumed, and the
  // walk then ends at once, because an entry header needs 25 bytes.
  if (Archive.Size() - Archive.Position() < static_cast<std::int64_t>(sizeof(TArchiveHeader))) {
    BuildArchiveHeader(Header, MethodID, caMulti, 0);
    return;
  }
  Archive.ReadBuffer(&Header, sizeof(TArchiveHeader));
  if (Header.Magic != ArchiveMagic) RaiseInvalidHeader();
  if (Header.ArchiveType != caMulti) RaiseInvalidHeaderArchiveType();
  MethodID.assign(Header.MethodID.begin(), Header.MethodID.end());
  // Called for its exception only: an unknown identifier is refused before any entry is read.
  RecognizeMethod(MethodID);
}

void TKavraInstCompress::BuildArchiveHeader(TArchiveHeader& Header, const std::string& MethodID,
                                            std::uint8_t ArchiveType, std::int32_t TotalSize) {
  Header.Magic = ArchiveMagic;
  // Identifiers shorter than three characters stay padded with NULs; longer ones are cut.
  Header.MethodID.fill('\0');
  std::copy_n(MethodID.begin(), std::min<std::size_t>(MethodID.size(), 3), Header.MethodID.begin());
  Header.TotalSize = TotalSize;
  Header.ArchiveType = ArchiveType;
  Header.Reserved = 0;
  Header.LockFlag = Key > 0 ? LockScrambled : 0;
}

// The index in the table is the method code, so "LZH" at index 2 gives code 2. OnRecognize is
// asked only about identifiers the table lacks.
TCompressMethod TKavraInstCompress::RecognizeMethod(const std::string& MethodID) {
  for (std::size_t code = 0; code < CompressIDTable.size(); ++code) {
    if (CompressIDTable[code] == MethodID) return static_cast<TCompressMethod>(code);
  }
  if (OnRecognize) {
    bool recognized = false;
    OnRecognize(MethodID, recognized);
    if (recognized) return cmCustom;
  }
  throw EUnrecognizedCompressionMethod("Unrecognized compression method: \"" + MethodID + "\" in header");
}

bool TKavraInstCompress::ReadEntryHeader(rtl::TStream& Archive, TEntryHeader& Header, std::string& EntryName) {
  if (Archive.Read(&Header, sizeof(TEntryHeader)) < static_cast<std::int32_t>(sizeof(TEntryHeader))) return false;
  const std::int16_t length = Header.NameLength;
  // A negative length would turn into a huge size in the assign below.
  if (length < 0) return false;
  EntryName.assign(static_cast<std::size_t>(length), '\0');
  return Archive.Read(EntryName.data(), length) == length;
}

void TKavraInstCompress::ExpandEntry(rtl::TStream& Dest, rtl::TStream& Source, std::int32_t CompressedSize,
                                     std::int32_t ExpandedSize, std::int32_t StoredChecksum, std::uint8_t Method,
                                     const std::string& MethodID, std::int32_t LockFlag) {
  // Fails before anything is written to Dest. A wrong but nonzero key shows only later, in
  // decoding or in the checksum test.
  if (Method != cmNone && LockFlag > 0 && Key == 0) RaiseInvalidKey();
  std::int32_t checksum = 0;
  const std::uint32_t started = rtl::GetTickCount();
  ExpandTime = started;
  switch (Method) {
    case cmNone:
      if (CompressedSize > 0) Dest.CopyFrom(Source, CompressedSize);
      break;
    case cmRLE:
    case cmLZH:
    case cmLH5:
      try {
        RunCodec(CodecSettings(*this), Dest, Source, CompressedSize, ExpandedSize, Method, checksum,
                 TCodecDirection::Expand,
                 LockFlag == LockScrambled ? TSourceScrambling::Scrambled : TSourceScrambling::None);
      } catch (const ELZHBadDecodeTable&) {
        // Scrambled data read with a wrong key can yield an impossible decode table, so for a
        // locked entry this error is reported as a bad key.
        if (LockFlag > 0) RaiseInvalidKey();
        throw;
      }
      break;
    case cmCustom:
      // Without a handler nothing is written and the sum stays 0, which is still tested below.
      if (OnExpand) OnExpand(Dest, Source, CompressedSize, ExpandedSize, MethodID, checksum);
      break;
    default: break;
  }
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32.
  ExpandTime = rtl::GetTickCount() - started;
  // Stored entries are exempt because no sum is computed for them.
  if (Method != cmNone) PassChecksumTest(checksum, StoredChecksum, LockFlag);
}

// A locked entry may store its sum with the key added: with Key 5 and Sum 100, both 100 and 105
// pass. By now the data are already in Dest, so a caller must discard them on an exception.
void TKavraInstCompress::PassChecksumTest(std::int32_t Sum, std::int32_t StoredChecksum, std::int32_t LockFlag) const {
  if (Sum == StoredChecksum) return;
  if (LockFlag <= 0) RaiseBadChecksum();
  if (WrappingAdd(Key, Sum) != StoredChecksum) RaiseInvalidKey();
}

// Key stays 0 here, so a locked entry raises EInvalidKey unless its method is cmNone.
void ExtractArchiveEntry(const std::string& ArchiveFile, rtl::TStream& Dest, const std::string& EntryName,
                         const TShowProgressEvent& ProgressHandler) {
  TKavraInstCompress component(nullptr);
  component.OnShowProgress = ProgressHandler;
  component.ExtractEntry(ArchiveFile, Dest, EntryName);
}

}  // namespace InstCompress
