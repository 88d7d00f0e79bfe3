/*
 * Opens, reads and writes files through POSIX descriptors, and lets a TPendingFile appear under
 * its final name only when it is complete. Its data goes through a TWriteBuffer into a
 * TDescriptorStream on a temporary file; Commit flushes, closes and renames that file, and the
 * destructor calls Discard, which unlinks what was not committed. The temporary names also sit in
 * a process-wide table that the signal handler walks, so the table changes only while the cleanup
 * signals are blocked. RaiseSystemError turns errno into the TFileError that callers see.
 */
#include "tools/kvr/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#include "tools/kvr/output.h"

namespace kvr {
namespace {

// The temporary files to remove on a signal. A handler may call only
// async-signal-safe functions, so the names live in fixed buffers that are
// filled while the signals are blocked, and the handler only unlinks them.
constexpr int PendingSlots = 8;
constexpr std::size_t PendingNameSize = 4096;
char PendingNames[PendingSlots][PendingNameSize];
// The handler may read these flags between any two steps of the normal code, hence the type. A set
// flag promises that the name in the same slot is complete.
volatile std::sig_atomic_t PendingUsed[PendingSlots];

// SIGPIPE too: "kvr create ... -v | head -1" ends kvr by it at its next line.
constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int StandardOutput = 1;

extern "C" void RemovePendingAndReraise(int Signal) {
  for (int i = 0; i < PendingSlots; ++i) {
    if (PendingUsed[i]) ::unlink(PendingNames[i]);
  }
  // The signal is blocked while its own handler runs, so the raised one is delivered on return, by
  // then with the default action. The process thus ends by the signal, and its parent can see
  // that.
  std::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

// Blocks the cleanup signals for its lifetime.
class TSignalsBlocked {
 public:
  TSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : CleanupSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &FSaved);
  }
  // Restores the saved mask instead of unblocking the set, so a signal that was blocked before
  // stays blocked. One that arrived meanwhile is delivered here.
  ~TSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &FSaved, nullptr); }
  TSignalsBlocked(const TSignalsBlocked&) = delete;
  TSignalsBlocked& operator=(const TSignalsBlocked&) = delete;

 private:
  sigset_t FSaved;
};

void InstallHandlersOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int s : CleanupSignals) {
    struct sigaction previous {};
    ::sigaction(s, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // kept ignored, as under nohup
    struct sigaction action {};
    action.sa_handler = RemovePendingAndReraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
}

// Called with the cleanup signals blocked.
int RegisterPending(const std::string& Name) {
  // The terminating zero needs a byte too: a name of 4095 bytes fits, one of 4096 does not. The -1
  // returned here or for a full table is a slot that UnregisterPending ignores.
  if (Name.size() >= PendingNameSize) return -1;
  InstallHandlersOnce();
  for (int i = 0; i < PendingSlots; ++i) {
    if (PendingUsed[i]) continue;
    std::memcpy(PendingNames[i], Name.c_str(), Name.size() + 1);
    PendingUsed[i] = 1;
    return i;
  }
  return -1;
}

void UnregisterPending(int Slot) {
  if (Slot < 0) return;
  TSignalsBlocked blocked;
  PendingUsed[Slot] = 0;
}

// The permissions a newly created file gets under the process's umask,
// which kvr does not change: read once.
mode_t DefaultFileMode() {
  static const mode_t mode = [] {
    // The mask can be read only by setting it, so it is 0 for a moment and then put back. A mask
    // of 022 gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
  }();
  return mode;
}

}  // namespace

// Call it directly after the failed call: another library call in between may change errno.
void RaiseSystemError(const std::string& File, const char* Class) {
  throw TFileError(File, std::strerror(errno), Class);
}

TDescriptorStream::TDescriptorStream(rtl::THandle Descriptor, std::string FileName, bool Owned)
    : rtl::THandleStream(Descriptor), FFileName(std::move(FileName)), FOwned(Owned) {}

TDescriptorStream::~TDescriptorStream() {
  if (FOwned && FHandle >= 0) ::close(static_cast<int>(FHandle));
}

std::int32_t TDescriptorStream::Write(const void* buffer, std::int32_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  // A short write goes on from done: of 10 bytes, writes of 4 and 6 return 10. A return of 0
  // counts as a failure, so the loop cannot spin without progress.
  while (done < count) {
    const ssize_t n = ::write(static_cast<int>(FHandle), bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseSystemError(FFileName, "EWriteError");
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

void TDescriptorStream::Close() {
  if (!FOwned || FHandle < 0) return;
  const int fd = static_cast<int>(FHandle);
  // Cleared before the close, so that neither a second Close nor the destructor closes this number
  // again, which may belong to another file by then.
  FHandle = -1;
  if (::close(fd) != 0 && errno != EINTR) RaiseSystemError(FFileName, "EWriteError");
}

std::int32_t TDescriptorStream::ReadSome(void* Buffer, std::int32_t Count) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(FHandle), Buffer, static_cast<std::size_t>(Count));
    if (n >= 0) return static_cast<std::int32_t>(n);
    if (errno != EINTR) RaiseSystemError(FFileName, "EReadError");
  }
}

std::unique_ptr<TDescriptorStream> OpenInputFile(const std::string& FileName) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseSystemError(FileName, "EFOpenError");
  // A directory can be opened for reading and would fail only at the first read, so it is refused
  // here.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw TFileError(FileName, "Is a directory", "EFOpenError");
  }
  return std::make_unique<TDescriptorStream>(fd, FileName, true);
}

std::unique_ptr<TDescriptorStream> OpenStandardInput() {
  return std::make_unique<TDescriptorStream>(STDIN_FILENO, "standard input", false);
}

std::unique_ptr<TDescriptorStream> OpenInputFileIn(const TFolder& Folder, const std::string& Leaf,
                                                   const std::string& ShownPath) {
  const int fd = ::openat(Folder.Fd(), Leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) RaiseSystemError(ShownPath, "EFOpenError");
  return std::make_unique<TDescriptorStream>(fd, ShownPath, true);
}

std::unique_ptr<TDescriptorStream> OpenDirectOutput(const std::string& FileName) {
  if (FileName == "-") return std::make_unique<TDescriptorStream>(StandardOutput, "standard output", false);
  struct stat info {};
  // stat follows links: a link to a device counts as the device, a link to a regular file yields
  // nothing.
  if (::stat(FileName.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return nullptr;
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) RaiseSystemError(FileName, "EFCreateError");
  return std::make_unique<TDescriptorStream>(fd, FileName, true);
}

TPendingFile::TPendingFile(const std::string& FinalName) : TPendingFile(TFolder::Current(), FinalName, FinalName) {}

TPendingFile::TPendingFile(const TFolder& Directory, const std::string& Leaf, const std::string& ShownPath)
    : FDirectory(Directory.Fd()), FLeaf(Leaf), FShownPath(ShownPath) {
  static std::mt19937 random{std::random_device{}()};
  static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int fd = -1;
  while (fd < 0) {
    std::string suffix = ".kvr-";
    for (int i = 0; i < 6; ++i) suffix += Letters[random() % (sizeof Letters - 1)];
    // The name is registered before the file exists, so no signal can leave it.
    TSignalsBlocked blocked;
    FTempLeaf = Leaf + suffix;
    FTempName = ShownPath + suffix;
    fd = ::openat(FDirectory, FTempLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  DefaultFileMode());
    // O_EXCL refuses a name that exists, and EEXIST then only means drawing another suffix.
    if (fd < 0 && errno != EEXIST) {
      FTempName.clear();
      RaiseSystemError(ShownPath, "EFCreateError");
    }
    if (fd >= 0) FSlot = RegisterPending(FTempName);
  }
  FFile = std::make_unique<TDescriptorStream>(fd, ShownPath, true);
  FBuffer = std::make_unique<TWriteBuffer>(*FFile);
}

TPendingFile::~TPendingFile() { Discard(); }

rtl::TStream& TPendingFile::Stream() { return *FBuffer; }

void TPendingFile::SetMode(unsigned Mode) { ::fchmod(static_cast<int>(FFile->Handle()), static_cast<mode_t>(Mode)); }

void TPendingFile::Commit() {
  // The order matters: a write after futimens would change the modification time again, and
  // closing before the rename keeps a late write error from replacing the final file. If a step
  // throws, FTempName is still set and the destructor removes the temporary file.
  static_cast<TWriteBuffer&>(*FBuffer).Flush();
  if (FModified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {*FModified, 0}};
    if (::futimens(static_cast<int>(FFile->Handle()), times) != 0) RaiseSystemError(FShownPath, "EWriteError");
  }
  FFile->Close();
  if (::renameat(FDirectory, FTempLeaf.c_str(), FDirectory, FLeaf.c_str()) != 0) {
    RaiseSystemError(FShownPath, "EFCreateError");
  }
  UnregisterPending(FSlot);
  FSlot = -1;
  FTempName.clear();
}

void TPendingFile::Discard() {
  // The buffer was built on *FFile, so it goes first.
  FBuffer.reset();
  FFile.reset();
  if (FTempName.empty()) return;
  ::unlinkat(FDirectory, FTempLeaf.c_str(), 0);
  UnregisterPending(FSlot);
  FTempName.clear();
}

}  // namespace kvr
