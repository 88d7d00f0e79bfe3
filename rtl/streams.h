// Streams: the abstract TStream with the operations every caller relies on,
// streams over an operating-system handle and a file, and a memory stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtl {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// Where a seek by offset from origin lands in a stream of size bytes that
// stands at position: for streams that keep their position themselves.
std::int64_t SeekTarget(std::int64_t position, std::int64_t size, std::int64_t offset, TSeekOrigin origin);

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Plain transfers: they return how many bytes were delivered or taken,
  // which may be fewer than asked for.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  // Moves the position and returns the new one.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size();

  // All-or-nothing transfers: EReadError / EWriteError unless every byte moved.
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Copies count bytes from source at its position; a count of 0 copies the
  // whole source from its first byte. EReadError when the source runs short.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// Handle values are the platform's: a file descriptor on POSIX, a HANDLE on Windows.
using THandle = std::intptr_t;

class THandleStream : public TStream {
 public:
  explicit THandleStream(THandle handle) : FHandle(handle) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  THandle Handle() const { return FHandle; }
  // The system's error code of the last Read or Write that moved fewer bytes
  // than asked for (LastSystemError), 0 when it just met the end.
  std::uint32_t LastError() const { return FLastError; }

 protected:
  THandle FHandle;
  std::uint32_t FLastError = 0;
};

// Open modes: one access mode combined with one sharing mode, or fmCreate.
constexpr std::uint16_t fmOpenRead = 0x0000;
constexpr std::uint16_t fmOpenWrite = 0x0001;
constexpr std::uint16_t fmOpenReadWrite = 0x0002;
constexpr std::uint16_t fmShareCompat = 0x0000;
constexpr std::uint16_t fmShareExclusive = 0x0010;
constexpr std::uint16_t fmShareDenyWrite = 0x0020;
constexpr std::uint16_t fmShareDenyRead = 0x0030;
constexpr std::uint16_t fmShareDenyNone = 0x0040;
// Creates the file for reading and writing, replacing an existing one.
constexpr std::uint16_t fmCreate = 0xFF00;

class TFileStream : public THandleStream {
 public:
  // EFOpenError "Cannot open file %s" or EFCreateError "Cannot create file %s",
  // with the system's error code.
  TFileStream(const std::string& fileName, std::uint16_t mode);
  ~TFileStream() override;

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FBytes.size()); }

  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }

 private:
  std::vector<std::uint8_t> FBytes;
  std::int64_t FPosition = 0;
};

}  // namespace rtl
