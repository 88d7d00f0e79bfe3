#include "launcher/setup.h"

#include <memory>
#include <new>

#include "archive/inst_compress.h"
#include "launcher/payload_blocks.h"
#include "launcher/payload_locator.h"
#include "launcher/platform.h"
#include "rtl/streams.h"

namespace Setup {

std::string SourceFile;
std::string DataFile;
std::string EngineFile;
std::uint32_t PayloadSize = 0;

namespace {

constexpr std::uint16_t ShowNormal = 1;  // SW_SHOWNORMAL

// Copies the archive of the first payload block at Offset into DataFile, as
// ReadPayloadBlock lays it out: a size field cut short by the end of the file
// keeps 0 in its missing top bytes; a size of 0 copies the whole launcher file.
void StagePayload(std::int32_t Offset) {
  rtl::TFileStream source(SourceFile, rtl::fmOpenRead | rtl::fmShareDenyNone);
  rtl::TFileStream data(DataFile, rtl::fmCreate);
  const TPayloadBlock block = ReadPayloadBlock(source, Offset);
  PayloadSize = block.SizeField;
  if (!block.InRange()) throw rtl::EReadError("Payload block size out of range");
  source.SetPosition(block.ArchiveOffset);
  CopyFileBytes(data, source, block.ArchiveSize);
}

std::string DirectoryOf(const std::string& Path) {
  const std::size_t end = Path.find_last_of(PathDelimiters);
  return end == std::string::npos ? std::string() : Path.substr(0, end + 1);
}

// Creates EngineFile in the Windows directory or, when that fails, beside
// DataFile; a failure there goes on to the caller.
std::unique_ptr<rtl::TFileStream> CreateEngineFile() {
  EngineFile = GetWindowsDir() + EngineFileName;
  try {
    return std::make_unique<rtl::TFileStream>(EngineFile, rtl::fmCreate);
  } catch (const rtl::Exception&) {
    EngineFile = DirectoryOf(DataFile) + EngineFileName;
    return std::make_unique<rtl::TFileStream>(EngineFile, rtl::fmCreate);
  }
}

// A failed extraction leaves EngineFile empty or incomplete; the engine is
// started all the same.
void ExtractEngine() {
  const auto engine = CreateEngineFile();
  try {
    InstCompress::ExtractArchiveEntry(DataFile, *engine, EngineEntryName, nullptr);
  } catch (const rtl::Exception&) {
  }
}

void RunMainSequence() {
  SourceFile = ModuleFileName();
  const std::int32_t offset = FindPayloadOffset(SourceFile);
  if (offset <= 0) {
    SoundDefaultBeep();
    return;
  }
  DataFile = MakeTempFileName();
  StagePayload(offset);
  ExtractEngine();
  ExecuteAndWait(EngineFile.c_str(), EngineCommandLine().c_str(), ShowNormal, true);
}

}  // namespace

std::string EngineCommandLine() { return "\"/SOURCE=" + SourceFile + "\" \"/DATA=" + DataFile + "\""; }

std::string ErrorReportText(const rtl::Exception& E) {
  const TModuleInfo module = ModuleOfAddress(E.ExceptAddr());
  const auto offset = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(E.ExceptAddr()) - module.Base);
  std::string address(8, '0');
  for (int i = 0; i < 8; ++i) address[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[(offset >> (28 - 4 * i)) & 0xF];
  const std::string& message = E.Message();
  const bool fullStop = !message.empty() && message.back() != '.';
  return std::string("Exception ") + E.ClassName() + " in module " + module.FileName + " at " + address + ".\n" +
         message + (fullStop ? "." : "");
}

int RunSetup() {
  try {
    RunMainSequence();
    return 0;
  } catch (const rtl::Exception& E) {
    ShowErrorReport("Application Error", ErrorReportText(E));
    return 1;
  } catch (const std::bad_alloc&) {
    // The library's allocations (strings) fail with their own exception.
    ShowErrorReport("Application Error", ErrorReportText(rtl::EOutOfMemory("Out of memory")));
    return 1;
  }
}

}  // namespace Setup
