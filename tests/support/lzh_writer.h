// One-entry LHA archives (level-0 header) around a coded stream, so that the
// LHA tools can check streams of our encoders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/archive_writer.h"

namespace testing_support {

// An archive whose one entry "data.bin" holds stream, coded by method
// ("-lh1-", "-lh5-") from original, whose CRC the header carries.
Bytes LzhArchive(std::string_view method, const Bytes& stream, const Bytes& original);

// An archive of several entries, each as above with a name of its own.
struct TLzhMember {
  std::string Name;
  Bytes Stream;
  Bytes Original;
};
Bytes LzhArchive(std::string_view method, const std::vector<TLzhMember>& members);

// What an LHA tool prints for the one entry of the archive at path, through
// a shell command that has the path appended (e.g. "lhasa pq"); empty when
// the command fails, with the failure in the message.
struct TToolResult {
  Bytes Output;
  std::string Failure;
};
TToolResult PrintWithTool(const std::string& command, const std::filesystem::path& archive);

}  // namespace testing_support
