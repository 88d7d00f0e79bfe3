// The kvr commands and what they share: parsed arguments and usage errors.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvr {

// Raised for a command line that does not fit the command; kvr exits with 2.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TArguments {
  std::vector<std::string> Positional;
  std::optional<std::string> Output;  // -o
  std::optional<std::string> Image;   // --image
  std::int32_t Key = 0;               // --key
};

// Each command returns the process exit code.
int ListCommand(const TArguments& Args);
int InfoCommand(const TArguments& Args);
int ExtractCommand(const TArguments& Args);
int TestCommand(const TArguments& Args);
int CreateCommand(const TArguments& Args);
int BuildCommand(const TArguments& Args);

// Parses a key as a signed decimal or a 0x-prefixed hexadecimal 32-bit value.
std::int32_t ParseKey(const std::string& Text);

}  // namespace kvr
