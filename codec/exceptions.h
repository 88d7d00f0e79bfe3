// The exception classes of the codec engine and its decoders.
#pragma once

#include "rtl/exceptions.h"

namespace InstCompress {

RTL_DECLARE_EXCEPTION(ELZHBadDecodeTable, rtl::Exception);
RTL_DECLARE_EXCEPTION(EUnableToCompress, rtl::Exception);
RTL_DECLARE_EXCEPTION(EUnrecognizedCompressionMethod, rtl::Exception);

// Raised by RunCodec when an expansion is already running: the engine state
// exists once per process, so one expansion at a time, whether the second
// comes from a progress handler or from another thread.
RTL_DECLARE_EXCEPTION(ECodecBusy, rtl::Exception);

// Each raises its class with the fixed message.
[[noreturn]] void RaiseBadDecodeTable();
[[noreturn]] void RaiseUnableToCompress();

}  // namespace InstCompress
