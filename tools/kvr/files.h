// Files as kvr reads and writes them: errors that name the file and the
// system's reason, and outputs written under a temporary name that a failure
// or a signal removes.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "rtl/exceptions.h"
#include "rtl/streams.h"
#include "tools/kvr/platform.h"

namespace kvr {

// A failure to report as "FILE: MESSAGE (CLASS)".
class TFileError : public std::runtime_error {
 public:
  TFileError(const std::string& File, const std::string& Message, const std::string& Class)
      : std::runtime_error(File + ": " + Message + " (" + Class + ")") {}
};

// TFileError with the text of the current errno (on Windows, of the last
// error, in the words the C library uses for the same errno).
[[noreturn]] void RaiseSystemError(const std::string& File, const char* Class);

// Runs Action; an exception of the run-time layer or the archive reader that
// leaves it becomes a TFileError naming File, with its class and message.
template <typename TAction>
decltype(auto) ForFile(const std::string& File, TAction&& Action);

// A stream over a descriptor (a HANDLE on Windows) that it owns, or not.
// Reads and seeks are the handle stream's; a write that fails raises
// TFileError naming the stream's file.
class TDescriptorStream : public rtl::THandleStream {
 public:
  TDescriptorStream(rtl::THandle Descriptor, std::string FileName, bool Owned);
  ~TDescriptorStream() override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  const std::string& FileName() const { return FFileName; }
  // The open file's status; TFileError (EReadError) when the system does not tell.
  TFileStatus Status() const;
  // Up to Count bytes, 0 at the end; TFileError (EReadError) on a failed read.
  std::int32_t ReadSome(void* Buffer, std::int32_t Count);
  // Closes an owned descriptor; TFileError when the close reports a failed write.
  void Close();

 private:
  std::string FFileName;
  bool FOwned;
};

// FileName opened for reading; TFileError (EFOpenError) when it cannot be.
std::unique_ptr<TDescriptorStream> OpenInputFile(const std::string& FileName);
// Standard input, which the stream does not close.
std::unique_ptr<TDescriptorStream> OpenStandardInput();
// The file Leaf of Folder opened for reading, never through a link (or any
// reparse point); TFileError (EFOpenError) naming ShownPath when it cannot be.
std::unique_ptr<TDescriptorStream> OpenInputFileIn(const TFolder& Folder, const std::string& Leaf,
                                                   const std::string& ShownPath);

// Where output that is not a regular file goes directly: standard output for
// "-", or an existing device or pipe; nothing for a regular or a new file.
std::unique_ptr<TDescriptorStream> OpenDirectOutput(const std::string& FileName);

// A file written under a temporary name beside its final name,
// "NAME.kvr-XXXXXX", with the permissions a new file gets. Commit renames it
// over the final name (replacing a symbolic link there, never following it);
// dropping it uncommitted removes it, and so does SIGINT, SIGTERM, SIGHUP or
// SIGPIPE before the process ends with the signal (on Windows: Ctrl+C, Ctrl+Break,
// closing the console, logging off or shutting down).
class TPendingFile {
 public:
  explicit TPendingFile(const std::string& FinalName);
  // Leaf in the open folder Directory, which stays open while the file is
  // pending; ShownPath names the final file in messages and for the signal
  // handler.
  TPendingFile(const TFolder& Directory, const std::string& Leaf, const std::string& ShownPath);
  ~TPendingFile();
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  rtl::TStream& Stream();
  const std::string& TempName() const { return FTempName; }
  // Gives the file these permission bits (none on Windows).
  void SetMode(unsigned Mode);
  // The modification time the file gets when it is committed.
  void SetModificationTime(std::time_t When) { FModified = When; }
  // Flushes, closes and renames; TFileError naming FinalName on a failure.
  void Commit();

 private:
#ifdef _WIN32
  std::string FFinalName;  // the final path, below the folder's prefix
#else
  int FDirectory;
#endif
  std::string FLeaf;
  std::string FTempLeaf;
  std::string FShownPath;
  std::string FTempName;  // the temporary file's path, empty once committed or removed
  int FSlot = -1;
  std::unique_ptr<TDescriptorStream> FFile;
  std::unique_ptr<rtl::TStream> FBuffer;
  std::optional<std::time_t> FModified;

  void Discard();
};

template <typename TAction>
decltype(auto) ForFile(const std::string& File, TAction&& Action) {
  try {
    return Action();
  } catch (const rtl::Exception& e) {
    throw TFileError(File, e.Message(), e.ClassName());
  }
}

}  // namespace kvr
