#include "launcher/setup.h"

#include <memory>
#include <new>
#include <optional>

#include "archive/inst_compress.h"
#include "launcher/payload_blocks.h"
#include "launcher/payload_locator.h"
#include "launcher/platform.h"
#include "launcher/signature_check.h"
#include "rtl/streams.h"
#include "rtl/system.h"

namespace Setup {

std::string SourceFile;
std::string DataFile;
std::string EngineFile;
std::uint32_t PayloadSize = 0;

namespace {

constexpr std::uint16_t ShowNormal = 1;  // SW_SHOWNORMAL
constexpr char ReportCaption[] = "Application Error";

// The system's reason for a failed transfer, or Otherwise when no call
// failed (the data just ended).
std::string TransferReason(const rtl::Exception& E, const rtl::THandleStream& Stream, const char* Otherwise) {
  const std::uint32_t error = E.SystemError() != 0 ? E.SystemError() : Stream.LastError();
  return error != 0 ? rtl::SystemErrorText(error) : Otherwise;
}

// A file that carries a certificate table at its end is signed: the system
// checks the whole file against the signature before anything is staged.
void CheckSignature(rtl::TFileStream& Source) {
  if (FindPayloadEnd(Source) == Source.Size()) return;
  const std::optional<std::uint32_t> status = VerifyFileSignature(SourceFile);
  if (status && JudgeSignature(*status) == TSignatureVerdict::Damaged) {
    throw ESignatureMismatch(rtl::Concat({"The setup file ", SourceFile,
                                          " does not match its signature: it was damaged or changed after signing. ",
                                          rtl::SystemErrorText(*status)}));
  }
}

// The first payload block at Offset as ReadPayloadBlock lays it out, refused
// before anything is staged when its size is out of range or the file ends
// before the block does. A size field of 0 stages the whole launcher file.
TPayloadBlock FirstBlock(rtl::TFileStream& Source, std::int32_t Offset) {
  const TPayloadBlock block = ReadPayloadBlock(Source, Offset);
  PayloadSize = block.SizeField;
  if (!block.InRange()) {
    throw rtl::EReadError(
        FileFailureText("Payload block size out of range", SourceFile,
                        rtl::Concat({"block 1 declares ", GroupedNumber(block.SizeField), " bytes"})));
  }
  const std::int64_t needed = block.Offset + 4 + block.SizeField;
  const std::int64_t size = Source.Size();
  if (!block.WholeFile() && needed > size) throw rtl::EReadError(IncompleteFileText(SourceFile, size, needed));
  return block;
}

void CopyBlock(rtl::TFileStream& Source, const TPayloadBlock& Block, TUniqueFile& Data) {
  Source.SetPosition(Block.ArchiveOffset);
  try {
    CopyFileBytes(Data, Source, Block.ArchiveSize);
  } catch (rtl::EReadError& E) {
    E.SetMessage(FileFailureText(E.Message(), SourceFile, TransferReason(E, Source, "the file ended early")));
    throw;
  } catch (rtl::EWriteError& E) {
    E.SetMessage(FileFailureText(E.Message(), Data.FileName(), TransferReason(E, Data, "the disk took no more")));
    throw;
  }
}

std::string DirectoryOf(const std::string& Path) {
  const std::size_t end = Path.find_last_of(PathDelimiters);
  return end == std::string::npos ? std::string() : Path.substr(0, end + 1);
}

// Extracts the engine under a unique name in Directory and puts it in place
// there as EngineFile. Every failure of the extraction goes on to the caller,
// named, and the partial file is removed.
std::unique_ptr<TPlacedProgram> ExtractEngineInto(const std::string& Directory) {
  TUniqueFile engine(Directory);
  try {
    InstCompress::ExtractArchiveEntry(DataFile, engine, EngineEntryName, nullptr);
  } catch (rtl::EWriteError& E) {
    E.SetMessage(FileFailureText(E.Message(), engine.FileName(), TransferReason(E, engine, "the disk took no more")));
    throw;
  } catch (rtl::Exception& E) {
    // The staged archive is the launcher's own copy: the file to name is the
    // launcher file. A system call's failure keeps its own reason.
    if (E.SystemError() == 0) {
      E.SetMessage(FileFailureText(E.Message(), SourceFile,
                                   rtl::Concat({"the installer engine ", EngineEntryName, " cannot be extracted"})));
    }
    throw;
  }
  // No entry of that name, or only entries the reader skips.
  if (engine.Size() == 0)
    throw ENoInstallerEngine(rtl::Concat({"The setup file ", SourceFile, " holds no installer engine"}));
  EngineFile = Directory + EngineFileName;
  return std::make_unique<TPlacedProgram>(engine, EngineFile);
}

// In the Windows directory; when the engine cannot be made or put in place
// there (no access, a file in use), beside DataFile; when not there either
// (another launcher's engine runs from both places), in a new folder of its
// own beside DataFile, OwnFolder.
std::unique_ptr<TPlacedProgram> ExtractEngine(std::optional<TUniqueFolder>& OwnFolder) {
  try {
    return ExtractEngineInto(GetWindowsDir());
  } catch (const rtl::EFCreateError&) {
  }
  try {
    return ExtractEngineInto(DirectoryOf(DataFile));
  } catch (const rtl::EFCreateError&) {
  }
  OwnFolder.emplace(DirectoryOf(DataFile));
  return ExtractEngineInto(OwnFolder->Name());
}

// Returns the exit code of the engine. Until the engine has started, every
// way out removes the staged archive and the engine file.
int RunMainSequence(const TArguments& Arguments) {
  SourceFile = ModuleFileName();
  const std::int32_t offset = FindPayloadOffset(SourceFile);
  if (offset <= 0) {
    SoundDefaultBeep();
    WriteErrorReportLine(
        ReportCaption, ErrorReportText(ENoPayload(rtl::Concat({"The setup file ", SourceFile, " holds no payload"}))));
    return 1;
  }
  std::unique_ptr<TUniqueFile> data;
  {
    rtl::TFileStream source(SourceFile, rtl::fmOpenRead | rtl::fmShareDenyNone);
    CheckSignature(source);
    const TPayloadBlock block = FirstBlock(source, offset);
    data = std::make_unique<TUniqueFile>(TempDirectory());
    DataFile = data->FileName();
    CopyBlock(source, block, *data);
  }
  data->Close();
  std::optional<TUniqueFolder> ownFolder;
  const std::unique_ptr<TPlacedProgram> engine = ExtractEngine(ownFolder);
  const TProcess process = engine->Start(EngineCommandLine(), Arguments, ShowNormal);
  data->Release();
  if (ownFolder) ownFolder->Release();
  return WaitForProcess(process);
}

}  // namespace

std::string EngineCommandLine() { return rtl::Concat({"\"/SOURCE=", SourceFile, "\" \"/DATA=", DataFile, "\""}); }

std::string ErrorReportText(const rtl::Exception& E) {
  const TModuleInfo module = ModuleOfAddress(E.ExceptAddr());
  const auto offset = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(E.ExceptAddr()) - module.Base);
  std::string address(8, '0');
  for (int i = 0; i < 8; ++i) address[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[(offset >> (28 - 4 * i)) & 0xF];
  const std::string& message = E.Message();
  const bool fullStop = !message.empty() && message.back() != '.';
  return rtl::Concat({"Exception ", E.ClassName(), " in module ", module.FileName, " at ", address, ".\n", message,
                      fullStop ? "." : ""});
}

std::string GroupedNumber(std::uint32_t Value) {
  char digits[32];
  char* p = digits + sizeof digits;
  for (int count = 0; count == 0 || Value != 0; ++count, Value /= 10) {
    if (count > 0 && count % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + Value % 10);
  }
  return std::string(p, digits + sizeof digits);
}

std::string WithReason(const std::string& Message, const std::string& Reason) {
  if (Message.empty()) return Reason;
  return rtl::Concat({Message, Message.back() == '.' ? " " : ". ", Reason});
}

std::string FileFailureText(const std::string& Message, const std::string& FileName, const std::string& Reason) {
  return WithReason(Message, rtl::Concat({FileName, ": ", Reason}));
}

std::string IncompleteFileText(const std::string& FileName, std::int64_t FileSize, std::int64_t Needed) {
  return WithReason(
      "Stream read error",
      rtl::Concat({FileName, " ends at ", GroupedNumber(static_cast<std::uint32_t>(FileSize)), " bytes; block 1 needs ",
                   GroupedNumber(static_cast<std::uint32_t>(Needed)), ": the file is incomplete"}));
}

int RunSetup(const TArguments& Arguments) {
  try {
    return RunMainSequence(Arguments);
  } catch (rtl::Exception& E) {
    // A system call's failure that no one has explained yet: the message
    // names the file, the system says why.
    if (E.SystemError() != 0) E.SetMessage(WithReason(E.Message(), rtl::SystemErrorText(E.SystemError())));
    ShowErrorReport(ReportCaption, ErrorReportText(E));
    return 1;
  } catch (const std::bad_alloc&) {
    // The library's allocations (strings) fail with their own exception.
    ShowErrorReport(ReportCaption, ErrorReportText(rtl::EOutOfMemory("Out of memory")));
    return 1;
  }
}

}  // namespace Setup
