/*
 * Puts each raise of the archive reader's exceptions behind a plain function, so that every
 * message text is written once, here.
 */
#include "archive/exceptions.h"

namespace InstCompress {

void RaiseInvalidHeader() { throw EInvalidHeader("Can't recognize compressed file header"); }
void RaiseInvalidHeaderArchiveType() { throw EInvalidHeaderArchiveType("Archive type must be caMulti"); }
void RaiseBadChecksum() { throw EBadChecksum("Bad checksum during expansion -- data may be invalid"); }
void RaiseInvalidKey() { throw EInvalidKey("File locked -- valid key required"); }

}  // namespace InstCompress
