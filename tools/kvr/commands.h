// The kvr commands, the options each takes, and their usage errors.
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

// list, info, test and extract: the file they read and which of its blocks.
struct TReadOptions {
  std::string File;  // an archive or a launcher file; - for standard input
  int Block = 0;     // --block: one payload block, from 1; 0 for all (extract: the first)
};

struct TInfoOptions : TReadOptions {
  std::vector<std::string> Patterns;  // the entries to show; every entry when there is none
};

struct TListOptions : TInfoOptions {
  std::string CodePage = DefaultCodePage;
  bool Json = false;  // --json
};

// test and extract expand entries: locked ones with the key, names read in
// the code page.
struct TExpandOptions : TReadOptions {
  std::int32_t Key = 0;  // --key
  std::string CodePage = DefaultCodePage;
};

using TTestOptions = TExpandOptions;

struct TExtractOptions : TExpandOptions {
  std::vector<std::string> Patterns;  // the entries to extract; every entry when there is none
  std::string Directory = ".";        // -C
  std::string Output;                 // -o: one file (- for standard output) for every matching entry
  bool KeepExisting = false;          // -k
  bool Verbose = false;               // -v: name each file written
};

// create and pack: how entries are stored.
struct TCodingOptions {
  std::string Method = "lh5";  // -m: lh5, lh1, rle or store
  int Level = 0;               // --level, 1 to 9; 0 when not given (6)
  std::int32_t Key = 0;        // --key: coded entries are locked with it
  std::string CodePage = DefaultCodePage;
  bool Verbose = false;  // -v: say how each entry was stored
  bool NoStore = false;  // --no-store: every entry with data is coded, even when not smaller, for its checksum
  std::vector<std::string> Exclude;  // --exclude: patterns of the entry names of inputs left out
  std::string FilesFrom;             // --files-from: a file of more INPUTs, one a line; - for standard input
};

struct TCreateOptions : TCodingOptions {
  std::string Archive;              // the archive written
  std::vector<std::string> Inputs;  // FILE, FILE=NAME, DIR or DIR=PREFIX
};

// build and pack: the launcher file written and the image it starts from.
struct TLauncherOptions {
  std::string Image;   // --image, or the one installed for --arch
  std::string Output;  // -o
};

struct TBuildOptions : TLauncherOptions {
  std::vector<std::string> Archives;  // the payload blocks, in order
  bool Force = false;                 // --force: a first block whose engine the launcher cannot start
  std::string CodePage = DefaultCodePage;
  bool Verbose = false;  // -v: say which launcher image was taken
};

struct TPackOptions : TLauncherOptions, TCodingOptions {
  std::string Engine;               // --engine: stored as the installer engine; - for standard input
  std::vector<std::string> Inputs;  // more of the first block
  std::vector<std::string> Data;    // --data: inputs of the second block
};

// Each command returns the process exit code.
int ListCommand(const TListOptions& Options);
int InfoCommand(const TInfoOptions& Options);
int ExtractCommand(const TExtractOptions& Options);
int TestCommand(const TTestOptions& Options);
int CreateCommand(const TCreateOptions& Options);
int BuildCommand(const TBuildOptions& Options);
int PackCommand(const TPackOptions& Options);

// Extract's work on one archive, which starts at Archive's position 0 and
// ends with the stream; Label names it in messages. BlockSound is false when
// the launcher file's layout has a finding about the archive's block: a file
// named by -o is then not kept. Returns the exit status.
int ExtractArchive(const TExtractOptions& Options, rtl::TStream& Archive, const std::string& Label,
                   bool BlockSound = true);

// Parses a key as a signed decimal or a 0x-prefixed hexadecimal 32-bit value.
std::int32_t ParseKey(const std::string& Text);

}  // namespace kvr
