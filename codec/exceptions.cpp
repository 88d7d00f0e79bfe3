/*
 * Holds the throw expressions out of line, so a failing check in a decoder compiles to a plain
 * call.
 */
#include "codec/exceptions.h"

namespace InstCompress {

void RaiseBadDecodeTable() { throw ELZHBadDecodeTable("Bad decode table in archive!"); }
void RaiseUnableToCompress() { throw EUnableToCompress("Could not compress data"); }

}  // namespace InstCompress
