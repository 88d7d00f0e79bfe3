// The exception classes of the archive reader, the codec engine and the decoders.
#pragma once

#include "rtl/exceptions.h"

namespace InstCompress {

RTL_DECLARE_EXCEPTION(ELZHBadDecodeTable, rtl::Exception);
RTL_DECLARE_EXCEPTION(EUnableToCompress, rtl::Exception);
RTL_DECLARE_EXCEPTION(EUnrecognizedCompressionMethod, rtl::Exception);
RTL_DECLARE_EXCEPTION(EInvalidHeaderArchiveType, rtl::Exception);
RTL_DECLARE_EXCEPTION(EInvalidHeader, rtl::Exception);
RTL_DECLARE_EXCEPTION(EBadChecksum, rtl::Exception);
RTL_DECLARE_EXCEPTION(EInvalidKey, rtl::Exception);

// Each raises its class with the fixed message.
[[noreturn]] void RaiseBadDecodeTable();
[[noreturn]] void RaiseUnableToCompress();
[[noreturn]] void RaiseInvalidHeader();
[[noreturn]] void RaiseInvalidHeaderArchiveType();
[[noreturn]] void RaiseBadChecksum();
[[noreturn]] void RaiseInvalidKey();

}  // namespace InstCompress
