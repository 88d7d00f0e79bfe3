// The exception classes of the archive reader; those of the codec engine and
// the decoders, which the reader passes on or translates, come with them.
#pragma once

#include "codec/exceptions.h"
#include "rtl/exceptions.h"

namespace InstCompress {

RTL_DECLARE_EXCEPTION(EInvalidHeaderArchiveType, rtl::Exception);
RTL_DECLARE_EXCEPTION(EInvalidHeader, rtl::Exception);
RTL_DECLARE_EXCEPTION(EBadChecksum, rtl::Exception);
RTL_DECLARE_EXCEPTION(EInvalidKey, rtl::Exception);

// Each raises its class with the fixed message.
[[noreturn]] void RaiseInvalidHeader();
[[noreturn]] void RaiseInvalidHeaderArchiveType();
[[noreturn]] void RaiseBadChecksum();
[[noreturn]] void RaiseInvalidKey();

}  // namespace InstCompress
