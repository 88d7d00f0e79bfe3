// The C++ library's raisers (std::__throw_*), defined here for the static
// Windows image. The library calls one of them wherever it must fail: a
// string or vector that cannot grow, an index out of range. Its own
// definitions live in one object that also builds the standard exception
// classes with their reference-counted message strings; that object pulls in
// the library's whole string instantiations, std::random_device and a
// formatter, about 80 KB of the i686 image. Defining every raiser of that
// object here keeps all of it out, and the failures become this system's
// exceptions, which the launcher's error report already shows: the ones that
// mean memory ran out raise EOutOfMemory, the rest Exception with the
// library's text.
//
// The names are the library's own, so they are reserved identifiers; the
// declarations match the library's (<bits/functexcept.h>).
#include <bits/functexcept.h>

#include "rtl/exceptions.h"

namespace {

[[noreturn]] void RaiseLibraryError(const char* Text) { throw rtl::Exception(Text); }

}  // namespace

namespace std {

void __throw_bad_alloc() { rtl::RaiseOutOfMemory(); }
void __throw_bad_array_new_length() { rtl::RaiseOutOfMemory(); }
void __throw_length_error(const char*) { rtl::RaiseOutOfMemory(); }

void __throw_bad_exception() { RaiseLibraryError("Unexpected exception"); }
void __throw_bad_cast() { RaiseLibraryError("Invalid type cast"); }
void __throw_bad_typeid() { RaiseLibraryError("Type of a null object"); }
void __throw_logic_error(const char* Text) { RaiseLibraryError(Text); }
void __throw_domain_error(const char* Text) { RaiseLibraryError(Text); }
void __throw_invalid_argument(const char* Text) { RaiseLibraryError(Text); }
void __throw_out_of_range(const char* Text) { RaiseLibraryError(Text); }
// The format's directives are left unexpanded: the text still names the call.
void __throw_out_of_range_fmt(const char* Format, ...) { RaiseLibraryError(Format); }
void __throw_runtime_error(const char* Text) { RaiseLibraryError(Text); }
void __throw_range_error(const char* Text) { RaiseLibraryError(Text); }
void __throw_overflow_error(const char* Text) { RaiseLibraryError(Text); }
void __throw_underflow_error(const char* Text) { RaiseLibraryError(Text); }

}  // namespace std
