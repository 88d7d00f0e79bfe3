// SHA-256, to compare long outputs with the digests test vectors come with.
#pragma once

#include <string>

#include "support/archive_writer.h"

namespace testing_support {

// The digest of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Bytes& data);

}  // namespace testing_support
