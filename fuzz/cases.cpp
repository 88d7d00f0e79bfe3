#include "fuzz/cases.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "archive/inst_compress.h"
#include "codec/encode/encoders.h"
#include "codec/engine.h"
#include "launcher/payload_locator.h"
#include "rtl/exceptions.h"
#include "rtl/streams.h"

namespace kvr_fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// How much output one input may cause. A hostile stream expands without
// limit (one that has ended goes on decoding zero bits), and under the
// sanitizers and the fuzzer's coverage a decoder makes about a byte a
// microsecond, so output, not input, sets the pace of a run. The limit grows
// with the input, ExpansionPerInputByte bytes for each input byte, from
// MinExpansionLimit to MaxExpansionLimit: the short inputs that the fuzzer
// starts from and mostly tries stay cheap, and the longest (fuzz/run.sh
// allows 4 KiB) still pass the output buffer's flush at 8 KiB and the wrap of
// the LZHUF ring (4 KiB) and of the LH5 window (8 KiB). The LZHUF tree's
// rebuild, 32,768 codes in, lies beyond; the unit tests' long vectors reach
// it. A fixed limit of 128 KiB held the LZHUF target to some 40 inputs a
// second on a busy machine.
constexpr std::int32_t MinExpansionLimit = 256;
constexpr std::int32_t ExpansionPerInputByte = 2;
constexpr std::int32_t MaxExpansionLimit = 16 * 1024;

std::int32_t ExpansionLimit(std::size_t inputSize) {
  const std::size_t limit = MinExpansionLimit + ExpansionPerInputByte * inputSize;
  return static_cast<std::int32_t>(std::min<std::size_t>(limit, MaxExpansionLimit));
}

// Takes fields from the front of the input; missing bytes read as zero.
class TInputReader {
 public:
  explicit TInputReader(std::span<const std::uint8_t> input) : FRest(input) {}

  std::uint8_t U8() {
    if (FRest.empty()) return 0;
    const std::uint8_t b = FRest.front();
    FRest = FRest.subspan(1);
    return b;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::int32_t I32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(U8()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  std::string Text(std::size_t length) {
    length = std::min(length, FRest.size());
    std::string text(FRest.begin(), FRest.begin() + static_cast<std::ptrdiff_t>(length));
    FRest = FRest.subspan(length);
    return text;
  }
  Bytes Rest() const { return {FRest.begin(), FRest.end()}; }

 private:
  std::span<const std::uint8_t> FRest;
};

std::uint32_t ByteSum(const Bytes& data) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : data) sum += b;
  return sum;
}

// A destination that takes Limit bytes and then no more, as a full disk does:
// the writer's all-or-nothing write then raises EWriteError.
class TBoundedSink : public rtl::TStream {
 public:
  explicit TBoundedSink(std::int64_t limit) : FLimit(limit) {}

  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override {
    const auto taken = static_cast<std::int32_t>(std::clamp<std::int64_t>(FLimit - FSize, 0, std::max(count, 0)));
    FSize += taken;
    return taken;
  }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return FSize; }
  std::int64_t Size() override { return FSize; }

 private:
  std::int64_t FLimit;
  std::int64_t FSize = 0;
};

// Folds the OriginalSize of every LZHUF and LH5 entry into -limit..limit.
// Those decoders produce that many bytes even when the destination is full,
// for the engine writes only whole 8 KiB buffers until the end. The walk
// follows the component's: each entry ends CompressedSize bytes after its
// name, and a negative size ends the walk.
void FoldDecoderEntrySizes(Bytes& archive, std::int32_t limit) {
  using InstCompress::TEntryHeader;
  std::size_t at = sizeof(InstCompress::TArchiveHeader);
  while (at + sizeof(TEntryHeader) <= archive.size()) {
    TEntryHeader entry;
    std::memcpy(&entry, archive.data() + at, sizeof entry);
    if (entry.NameLength < 0 || entry.CompressedSize < 0) return;
    if (entry.Method == InstCompress::cmLZH || entry.Method == InstCompress::cmLH5) {
      entry.OriginalSize = entry.OriginalSize % (limit + 1);
      std::memcpy(archive.data() + at, &entry, sizeof entry);
    }
    at += sizeof(TEntryHeader) + static_cast<std::size_t>(entry.NameLength) +
          static_cast<std::size_t>(entry.CompressedSize);
  }
}

std::string RunArchive(std::span<const std::uint8_t> input) {
  TInputReader in(input);
  const std::string name = in.Text(in.U8());
  InstCompress::TKavraInstCompress component(nullptr);
  component.Key = in.I32();
  const std::int32_t limit = ExpansionLimit(input.size());
  Bytes bytes = in.Rest();
  FoldDecoderEntrySizes(bytes, limit);
  rtl::TMemoryStream archive(std::move(bytes));
  TBoundedSink dest(limit);
  try {
    component.ExtractEntry(archive, dest, name);
  } catch (const rtl::Exception&) {
    // Every failure of a hostile archive is one of the unit's exceptions.
  }
  return {};
}

struct TCodecRun {
  std::int32_t CompressedSize;
  std::int32_t ExpandedSize;
  bool Descramble;
  int CancelAt;  // 0: no handler; NeverCancel: a handler that lets every refill pass
  std::int32_t ReadSize;
  std::int32_t Key;
  Bytes Stored;
};

constexpr int NeverCancel = 127;

TCodecRun ReadCodecRun(std::span<const std::uint8_t> input) {
  TInputReader in(input);
  TCodecRun run{};
  run.CompressedSize = in.I32();
  run.ExpandedSize = in.I32() % (ExpansionLimit(input.size()) + 1);
  const std::uint8_t flags = in.U8();
  run.Descramble = (flags & 1) != 0;
  run.CancelAt = flags >> 1;
  run.ReadSize = in.U8() + 1;
  run.Key = in.I32();
  run.Stored = in.Rest();
  return run;
}

// A source that hands out at most Piece bytes per read, as a pipe may.
class TPieceStream : public rtl::TMemoryStream {
 public:
  TPieceStream(std::vector<std::uint8_t> bytes, std::int32_t piece)
      : rtl::TMemoryStream(std::move(bytes)), FPiece(piece) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    return rtl::TMemoryStream::Read(buffer, std::min(count, FPiece));
  }

 private:
  std::int32_t FPiece;
};

struct TCodecOutcome {
  Bytes Output;
  std::int32_t Checksum = 0;
  std::string Failure;  // class name of the exception that ended the run, if any
  std::int64_t Consumed = 0;
  bool PercentageOutOfRange = false;
};

TCodecOutcome ExpandOnce(std::uint8_t method, const TCodecRun& run, rtl::TStream& source) {
  InstCompress::TCodecSettings component;
  component.Key = run.Key;
  TCodecOutcome outcome;
  int calls = 0;
  if (run.CancelAt != 0) {
    component.OnShowProgress = [&calls, &outcome, &run](std::int32_t& PercentageDone) {
      if (PercentageDone < 0 || PercentageDone > 100) outcome.PercentageOutOfRange = true;
      if (++calls == run.CancelAt && run.CancelAt != NeverCancel) PercentageDone = -1;
    };
  }
  rtl::TMemoryStream dest;
  try {
    InstCompress::RunCodec(
        component, dest, source, run.CompressedSize, run.ExpandedSize, method, outcome.Checksum,
        InstCompress::TCodecDirection::Expand,
        run.Descramble ? InstCompress::TSourceScrambling::Scrambled : InstCompress::TSourceScrambling::None);
  } catch (const rtl::Exception& e) {
    outcome.Failure = e.ClassName();
  }
  outcome.Output = dest.Bytes();
  outcome.Consumed = source.Position();
  return outcome;
}

// How far past ExpandedSize a decoder may write: its last match is copied whole.
std::int32_t MatchOverrun(std::uint8_t method) {
  switch (method) {
    case InstCompress::cmLZH: return 59;
    case InstCompress::cmLH5: return 255;
    default: return 0;
  }
}

std::string CheckCodecOutcome(std::uint8_t method, const TCodecRun& run, const TCodecOutcome& outcome) {
  if (outcome.Consumed > std::max(run.CompressedSize, 0)) return "read past the compressed size";
  if (!outcome.Failure.empty()) {
    // Only the LH5 decoder rejects a stream: a block header that is no code.
    if (method == InstCompress::cmLH5 && outcome.Failure == "ELZHBadDecodeTable") return {};
    return "unexpected " + outcome.Failure;
  }
  if (outcome.PercentageOutOfRange) return "progress percentage outside 0 to 100";
  if (static_cast<std::uint32_t>(outcome.Checksum) != ByteSum(outcome.Output)) {
    return "checksum is not the sum of the output";
  }
  if (method == InstCompress::cmRLE) return {};
  const auto produced = static_cast<std::int64_t>(outcome.Output.size());
  if (run.ExpandedSize <= 0) return produced == 0 ? "" : "wrote bytes for an expanded size of 0 or less";
  if (produced < run.ExpandedSize) return "stopped short of the expanded size";
  if (produced > run.ExpandedSize + MatchOverrun(method)) return "wrote past the expanded size beyond one match";
  return {};
}

// Without a progress handler the decoders see the same bytes however the
// source splits its reads, so a second run from a source that hands them
// out in small pieces must end the same way.
// With a progress handler the source hands out pieces too, so that short
// inputs also meet many refills, and progress calls to cancel at.
std::string RunCodecCase(std::uint8_t method, std::span<const std::uint8_t> input) {
  const TCodecRun run = ReadCodecRun(input);
  if (run.CancelAt != 0) {
    TPieceStream pieces(run.Stored, run.ReadSize);
    return CheckCodecOutcome(method, run, ExpandOnce(method, run, pieces));
  }
  rtl::TMemoryStream whole(run.Stored);
  const TCodecOutcome outcome = ExpandOnce(method, run, whole);
  if (std::string broken = CheckCodecOutcome(method, run, outcome); !broken.empty()) return broken;
  TPieceStream pieces(run.Stored, run.ReadSize);
  const TCodecOutcome again = ExpandOnce(method, run, pieces);
  if (again.Output != outcome.Output || again.Checksum != outcome.Checksum || again.Failure != outcome.Failure) {
    return "the result depends on how the source splits its reads";
  }
  return {};
}

std::string RunRLE(std::span<const std::uint8_t> input) { return RunCodecCase(InstCompress::cmRLE, input); }
std::string RunLZHUF(std::span<const std::uint8_t> input) { return RunCodecCase(InstCompress::cmLZH, input); }
std::string RunLH5(std::span<const std::uint8_t> input) { return RunCodecCase(InstCompress::cmLH5, input); }

// Most input bytes a round trip codes, so that each run stays fast.
constexpr std::size_t MaxRoundTripSize = 4096;

// Codes the input with an encoder and decodes it back: any bytes, any level,
// with or without a key, must come back as they were, with the checksum the
// archive would carry.
std::string RunRoundTrip(std::span<const std::uint8_t> input) {
  InstCompress::RegisterCodecEncoders();
  TInputReader in(input);
  std::vector<std::uint8_t> methods;
  for (const std::uint8_t m : {InstCompress::cmRLE, InstCompress::cmLZH, InstCompress::cmLH5}) {
    if (InstCompress::CodecEncoders[m] != nullptr) methods.push_back(m);
  }
  const std::uint8_t method = methods[in.U8() % methods.size()];
  InstCompress::TCodecSettings component;
  component.CompressLevel = in.U8() % 10;
  component.Key = in.U8() & 1 ? in.I32() : 0;
  Bytes data = in.Rest();
  data.resize(std::min(data.size(), MaxRoundTripSize));
  const auto size = static_cast<std::int32_t>(data.size());
  component.CompressMargin = -(1 << 20);  // room for data that does not shrink
  rtl::TMemoryStream source(data), coded;
  std::int32_t checksum = 0;
  InstCompress::RunCodec(component, coded, source, size, 0, method, checksum, InstCompress::TCodecDirection::Compress,
                         InstCompress::TSourceScrambling::None);
  if (static_cast<std::uint32_t>(checksum) != ByteSum(data)) return "the checksum is not the sum of the input";
  if (source.Position() != size) return "the encoder did not take all of its input";
  rtl::TMemoryStream codedSource(coded.Bytes()), decoded;
  InstCompress::RunCodec(
      component, decoded, codedSource, static_cast<std::int32_t>(coded.Size()), size, method, checksum,
      InstCompress::TCodecDirection::Expand,
      component.Key != 0 ? InstCompress::TSourceScrambling::Scrambled : InstCompress::TSourceScrambling::None);
  if (decoded.Bytes() != data) return "the decoded bytes differ from the input";
  return {};
}

std::int32_t LittleEndian32(const Bytes& data, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

// The locator's result by the plain rule, occurrence by occurrence: the
// first one whose value is not 0 decides; one that is cut short, holds the
// placeholder or points at or past the end means no payload.
std::int32_t PlainPayloadOffset(const Bytes& file) {
  constexpr std::string_view text = "KVR_SIZE";
  const std::string_view all(reinterpret_cast<const char*>(file.data()), file.size());
  for (std::size_t at = all.find(text); at != std::string_view::npos; at = all.find(text, at + 4)) {
    const std::size_t valueAt = at + text.size();
    if (valueAt + 4 > file.size() || file[valueAt] == Setup::PayloadPlaceholder) return 0;
    const std::int32_t value = LittleEndian32(file, valueAt);
    if (value >= static_cast<std::int64_t>(file.size())) return 0;
    if (value != 0) return value;
  }
  return 0;
}

// One scratch file per process, removed when the process ends normally. It
// stays open and is rewritten in place: on ext4, a file truncated to nothing
// and written again is flushed to disk when it is closed, which cost some
// milliseconds an input.
class TScratchFile {
 public:
  TScratchFile()
      : FPath((std::filesystem::temp_directory_path() / ("kvr-fuzz-" + std::to_string(::getpid()) + ".bin")).string()),
        FHandle(::open(FPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (FHandle < 0) throw rtl::EFCreateError("Cannot create file " + FPath);
  }
  ~TScratchFile() {
    ::close(FHandle);
    std::filesystem::remove(FPath);
  }
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;

  const std::string& Write(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(FHandle, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) throw rtl::EWriteError("Cannot write file " + FPath);
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(FHandle, static_cast<off_t>(data.size())) != 0)
      throw rtl::EWriteError("Cannot write file " + FPath);
    return FPath;
  }

 private:
  std::string FPath;
  int FHandle;
};

std::string RunPayloadLocator(std::span<const std::uint8_t> input) {
  static TScratchFile scratch;
  TInputReader in(input);
  Bytes file(in.U16(), 0);
  const Bytes rest = in.Rest();
  file.insert(file.end(), rest.begin(), rest.end());
  const std::int32_t found = Setup::FindPayloadOffset(scratch.Write(file));
  const std::int32_t expected = PlainPayloadOffset(file);
  if (found == expected) return {};
  return "FindPayloadOffset gave " + std::to_string(found) + ", the plain scan " + std::to_string(expected);
}

std::string RunComponentText(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  InstCompress::TKavraInstCompress loaded(nullptr);
  try {
    rtl::LoadComponentFromText(loaded, text);
  } catch (const rtl::Exception&) {
    return {};  // malformed text or an unsuitable property: refused, as it should be
  }
  const std::string saved = rtl::SaveComponentToText(loaded);
  InstCompress::TKavraInstCompress reloaded(nullptr);
  try {
    rtl::LoadComponentFromText(reloaded, saved);
  } catch (const rtl::Exception& e) {
    return "saved text does not load: " + e.Message();
  }
  if (rtl::SaveComponentToText(reloaded) != saved) return "settings changed on a save and load";
  return {};
}

constexpr std::array<TFuzzCaseInfo, 7> Cases = {{
    {"archive", RunArchive},
    {"rle", RunRLE},
    {"lzhuf", RunLZHUF},
    {"lh5", RunLH5},
    {"roundtrip", RunRoundTrip},
    {"payload_locator", RunPayloadLocator},
    {"component_text", RunComponentText},
}};

}  // namespace

std::span<const TFuzzCaseInfo> FuzzCases() { return Cases; }

const TFuzzCaseInfo* FindFuzzCase(std::string_view Name) {
  for (const TFuzzCaseInfo& info : Cases) {
    if (info.Name == Name) return &info;
  }
  return nullptr;
}

}  // namespace kvr_fuzz
