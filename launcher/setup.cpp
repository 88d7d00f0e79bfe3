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

// Copies the archive of the first payload block at Offset into Data, as
// ReadPayloadBlock lays it out: a size field cut short by the end of the file
// keeps 0 in its missing top bytes; a size of 0 copies the whole launcher file.
void StagePayload(std::int32_t Offset, TUniqueFile& Data) {
  rtl::TFileStream source(SourceFile, rtl::fmOpenRead | rtl::fmShareDenyNone);
  const TPayloadBlock block = ReadPayloadBlock(source, Offset);
  PayloadSize = block.SizeField;
  if (!block.InRange()) throw rtl::EReadError("Payload block size out of range");
  source.SetPosition(block.ArchiveOffset);
  CopyFileBytes(Data, source, block.ArchiveSize);
}

std::string DirectoryOf(const std::string& Path) {
  const std::size_t end = Path.find_last_of(PathDelimiters);
  return end == std::string::npos ? std::string() : Path.substr(0, end + 1);
}

// Extracts the engine under a unique name in Directory and puts it in place
// there as EngineFile. Every failure of the extraction goes on to the caller,
// and the partial file is removed.
std::unique_ptr<TPlacedProgram> ExtractEngineInto(const std::string& Directory) {
  TUniqueFile engine(Directory);
  InstCompress::ExtractArchiveEntry(DataFile, engine, EngineEntryName, nullptr);
  // No entry of that name, or only entries the reader skips.
  if (engine.Size() == 0) throw ENoInstallerEngine("The setup file " + SourceFile + " holds no installer engine");
  EngineFile = Directory + EngineFileName;
  return std::make_unique<TPlacedProgram>(engine, EngineFile);
}

// In the Windows directory or, when the engine cannot be made or put in
// place there (no access, a file in use), beside DataFile.
std::unique_ptr<TPlacedProgram> ExtractEngine() {
  try {
    return ExtractEngineInto(GetWindowsDir());
  } catch (const rtl::EFCreateError&) {
    return ExtractEngineInto(DirectoryOf(DataFile));
  }
}

// Returns the exit code of the engine. Until the engine has started, every
// way out removes the staged archive and the engine file.
int RunMainSequence(const TArguments& Arguments) {
  SourceFile = ModuleFileName();
  const std::int32_t offset = FindPayloadOffset(SourceFile);
  if (offset <= 0) {
    SoundDefaultBeep();
    return 0;
  }
  TUniqueFile data(TempDirectory());
  DataFile = data.FileName();
  StagePayload(offset, data);
  data.Close();
  const std::unique_ptr<TPlacedProgram> engine = ExtractEngine();
  const TProcess process = engine->Start(EngineCommandLine(), Arguments, ShowNormal);
  data.Release();
  return WaitForProcess(process);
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

int RunSetup(const TArguments& Arguments) {
  try {
    return RunMainSequence(Arguments);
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
