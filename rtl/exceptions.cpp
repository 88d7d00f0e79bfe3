#include "rtl/exceptions.h"

#include <utility>

namespace rtl {

// Not inlined, so that the return address is a place in the code that raised.
__attribute__((noinline)) Exception::Exception(std::string message, std::uint32_t systemError)
    : FMessage(std::move(message)), FExceptAddr(__builtin_return_address(0)), FSystemError(systemError) {}

void RaiseReadError() { throw EReadError("Stream read error"); }
void RaiseWriteError() { throw EWriteError("Stream write error"); }
void RaiseOutOfMemory() { throw EOutOfMemory("Out of memory"); }

}  // namespace rtl
