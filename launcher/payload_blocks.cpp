#include "launcher/payload_blocks.h"

namespace Setup {
namespace {

// Offsets and fields of a PE image, as far as finding the certificate table
// needs them.
constexpr std::int64_t PEOffsetField = 0x3C;       // e_lfanew in the DOS header
constexpr std::uint32_t PESignature = 0x00004550;  // "PE\0\0"
constexpr std::int64_t CoffHeaderSize = 20;
constexpr std::uint16_t PE32Magic = 0x10B;
constexpr std::uint16_t PE32PlusMagic = 0x20B;
// From the optional header's start to its data directories.
constexpr std::int64_t PE32Directories = 96;
constexpr std::int64_t PE32PlusDirectories = 112;
constexpr std::uint32_t SecurityDirectory = 4;
// The certificate table starts on an 8-byte boundary.
constexpr std::int64_t CertificateAlignment = 8;

std::uint32_t LittleEndian(const std::uint8_t* Bytes, int Count) {
  std::uint32_t value = 0;
  for (int i = Count; i-- > 0;) value = value << 8 | Bytes[i];
  return value;
}

// Reads Count (at most 4) bytes at Offset; false when they are not all there.
bool ReadField(rtl::TStream& File, std::int64_t Offset, int Count, std::uint32_t& Value) {
  std::uint8_t bytes[4] = {};
  if (Offset < 0 || File.Seek(Offset, rtl::TSeekOrigin::soBeginning) != Offset) return false;
  if (File.Read(bytes, Count) != Count) return false;
  Value = LittleEndian(bytes, Count);
  return true;
}

}  // namespace

TPayloadBlock ReadPayloadBlock(rtl::TStream& File, std::int64_t Offset) {
  TPayloadBlock block;
  block.Offset = Offset;
  std::uint8_t field[4] = {};
  if (File.Seek(Offset, rtl::TSeekOrigin::soBeginning) == Offset) block.FieldBytes = File.Read(field, 4);
  if (block.FieldBytes < 0) block.FieldBytes = 0;
  block.SizeField = LittleEndian(field, 4);
  if (block.WholeFile()) {
    block.ArchiveOffset = 0;
    block.ArchiveSize = File.Size();
  } else {
    block.ArchiveOffset = Offset + block.FieldBytes;
    block.ArchiveSize = block.SizeField;
  }
  block.End = Offset + block.FieldBytes + block.SizeField;
  return block;
}

std::int64_t FindPayloadEnd(rtl::TStream& File) {
  const std::int64_t size = File.Size();
  std::uint32_t pe = 0, signature = 0, magic = 0, directories = 0, table = 0, tableSize = 0;
  if (!ReadField(File, PEOffsetField, 4, pe) || !ReadField(File, pe, 4, signature) || signature != PESignature) {
    return size;
  }
  const std::int64_t optional = static_cast<std::int64_t>(pe) + 4 + CoffHeaderSize;
  if (!ReadField(File, optional, 2, magic) || (magic != PE32Magic && magic != PE32PlusMagic)) return size;
  const std::int64_t directoryStart = optional + (magic == PE32Magic ? PE32Directories : PE32PlusDirectories);
  if (!ReadField(File, directoryStart - 4, 4, directories) || directories <= SecurityDirectory) return size;
  const std::int64_t security = directoryStart + 8 * SecurityDirectory;
  if (!ReadField(File, security, 4, table) || !ReadField(File, security + 4, 4, tableSize)) return size;
  if (tableSize == 0 || table % CertificateAlignment != 0 || table + static_cast<std::int64_t>(tableSize) != size) {
    return size;
  }
  return table;
}

}  // namespace Setup
