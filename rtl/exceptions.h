// Exception classes of the run-time layer: the base class that every failure of
// the system derives from, and the stream, file and memory failures.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace rtl {

// One message string and the class name that error reports show. The address
// of the raise site is kept for the launcher's default error report, and the
// system's error code (GetLastError, errno) when a failed system call is the
// cause, 0 otherwise. A handler that knows more (which file, why) may give it
// a message that says all, which takes the place of the code, and raise the
// same exception on.
class Exception {
 public:
  explicit Exception(std::string message, std::uint32_t systemError = 0);
  virtual ~Exception() = default;

  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string message) {
    FMessage = std::move(message);
    FSystemError = 0;
  }
  virtual const char* ClassName() const { return "Exception"; }
  const void* ExceptAddr() const { return FExceptAddr; }
  std::uint32_t SystemError() const { return FSystemError; }

 private:
  std::string FMessage;
  const void* FExceptAddr;
  std::uint32_t FSystemError;
};

// Declares an exception class that adds nothing but its own name.
#define RTL_DECLARE_EXCEPTION(Name, Base)                    \
  class Name : public Base {                                 \
    using Inherited = Base;                                  \
                                                             \
   public:                                                   \
    using Inherited::Inherited;                              \
    const char* ClassName() const override { return #Name; } \
  }

RTL_DECLARE_EXCEPTION(EOutOfMemory, Exception);
RTL_DECLARE_EXCEPTION(EStreamError, Exception);
RTL_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
RTL_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
RTL_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
RTL_DECLARE_EXCEPTION(EReadError, EStreamError);
RTL_DECLARE_EXCEPTION(EWriteError, EStreamError);
RTL_DECLARE_EXCEPTION(EPropertyError, Exception);
RTL_DECLARE_EXCEPTION(EParserError, Exception);

// Raisers for the fixed messages, out of line so that callers stay small.
[[noreturn]] void RaiseReadError();
[[noreturn]] void RaiseWriteError();
[[noreturn]] void RaiseOutOfMemory();

}  // namespace rtl
