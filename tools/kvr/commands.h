// The kvr commands and what they share: their options and usage errors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/streams.h"
#include "tools/kvr/names.h"

namespace kvr {

// Raised for a command line that does not fit the command; kvr exits with 2.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised for inputs that a command cannot take (names, duplicates, an output
// that is also an input); kvr exits with 1.
class TDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options of every command; each command reads those it declares.
struct TOptions {
  std::string File;                   // the archive or launcher file read, or the archive created
  std::vector<std::string> Names;     // entry patterns (extract), inputs (create), archives (build)
  int Block = 0;                      // --block: one payload block, from 1; 0 for all
  std::int32_t Key = 0;               // --key
  std::string CodePage = DefaultCodePage;
  bool Json = false;                  // list --json
  std::string Output;                 // -o: extract's single output, build's launcher file
  std::string Directory = ".";        // extract -C
  bool KeepExisting = false;          // extract -k
  std::string Image;                  // build --image
  bool Force = false;                 // build --force
  bool Verbose = false;               // -v
  bool Quiet = false;                 // -q
  std::string Method = "lh5";         // create -m: lh5, lh1, rle or store
  int Level = 0;                      // create --level, 1 to 9; 0 when not given (6)
  std::string Engine;                 // pack --engine
  std::vector<std::string> Data;      // pack --data: inputs of the second block
};

// Each command returns the process exit code.
int ListCommand(const TOptions& Options);
int InfoCommand(const TOptions& Options);
int ExtractCommand(const TOptions& Options);
int TestCommand(const TOptions& Options);
int CreateCommand(const TOptions& Options);
int BuildCommand(const TOptions& Options);
int PackCommand(const TOptions& Options);

// Extract's work on one archive, which starts at Archive's position 0 and
// ends with the stream; Label names it in messages. Returns the exit status.
int ExtractArchive(const TOptions& Options, rtl::TStream& Archive, const std::string& Label);

// Parses a key as a signed decimal or a 0x-prefixed hexadecimal 32-bit value.
std::int32_t ParseKey(const std::string& Text);

}  // namespace kvr
