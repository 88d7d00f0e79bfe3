/*
 * Wraps coded streams in LHA archives and runs an outside tool over them, so that an independent
 * decoder can confirm the coding. Each member is a level-0 header followed by its stream, and a
 * zero byte closes the archive. The header carries the CRC of the original bytes, not of the
 * stream, so the tool can check what it has expanded.
 */
#include "support/lzh_writer.h"

#include <sys/wait.h>

#include <cstdlib>

namespace testing_support {
namespace {

// CRC-16 as LHA files carry it: polynomial 0x8005, bits reflected, start 0.
std::uint16_t Crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t b : data) {
    crc ^= b;
    // 0xA001 is 0x8005 with its bits reversed, which suits shifting right. A single byte 0x01
    // gives 0xC0C1 after the eight steps.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

void PutLittleEndian(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes LzhArchive(std::string_view method, const Bytes& stream, const Bytes& original) {
  return LzhArchive(method, {TLzhMember{"data.bin", stream, original}});
}

Bytes LzhArchive(std::string_view method, const std::vector<TLzhMember>& members) {
  Bytes out;
  for (const TLzhMember& member : members) {
    // The level-0 header: its size and checksum count from the method on.
    Bytes header(method.begin(), method.end());
    PutLittleEndian(header, static_cast<std::uint32_t>(member.Stream.size()), 4);
    PutLittleEndian(header, static_cast<std::uint32_t>(member.Original.size()), 4);
    PutLittleEndian(header, 0x5A8E6000u, 4);  // MS-DOS time and date
    header.push_back(0x20);                   // attributes: archive
    header.push_back(0);                      // header level
    header.push_back(static_cast<std::uint8_t>(member.Name.size()));
    header.insert(header.end(), member.Name.begin(), member.Name.end());
    PutLittleEndian(header, Crc16(member.Original), 2);
    std::uint8_t sum = 0;
    for (const std::uint8_t b : header) sum = static_cast<std::uint8_t>(sum + b);
    // The size byte leaves out itself and the sum byte. With a five-character method it is 22 plus
    // the name length, 30 for "data.bin"; as it is one byte, a name can have at most 233
    // characters.
    out.push_back(static_cast<std::uint8_t>(header.size()));
    out.push_back(sum);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), member.Stream.begin(), member.Stream.end());
  }
  // A zero where the next header's size would stand ends the list of members.
  out.push_back(0);  // end of archive
  return out;
}

TToolResult PrintWithTool(const std::string& command, const std::filesystem::path& archive) {
  const std::filesystem::path printed = archive.string() + ".out";
  // The command stays unquoted so that it can bring arguments of its own.
  const std::string line = command + " '" + archive.string() + "' >'" + printed.string() + "' 2>/dev/null";
  const int status = std::system(line.c_str());
  TToolResult result;
  // The exit code means something only if the process ended normally, so that is tested first. The
  // message shows the raw wait status: on Linux, exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.Failure = "\"" + command + "\" failed with status " + std::to_string(status);
    return result;
  }
  result.Output = ReadFileBytes(printed);
  std::filesystem::remove(printed);
  return result;
}

}  // namespace testing_support
