// kvr: inspect, test, extract and make SPIS archives and launcher files.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/encode/encoders.h"
#include "rtl/exceptions.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/files.h"
#include "tools/kvr/launcher_images.h"
#include "tools/kvr/output.h"
#include "tools/kvr/platform.h"

#ifndef KVR_VERSION
#define KVR_VERSION "unknown"
#endif

namespace kvr {
namespace {

constexpr int UsageStatus = 2;

// An error of the command line, and where to look for the right one.
void UsageLine(const std::string& Text) {
  ErrorLine(Text);
  std::fputs("Run 'kvr --help' for the commands.\n", stderr);
}
constexpr char CreateHelp[] =
    "an archive of files and directories; names that Windows cannot create are refused (device names, "
    "< > : \" | ? *, control characters, a trailing dot or space, \\ in a file name, more than 180 characters)";
constexpr char InputHelp[] =
    "FILE, FILE=NAME, DIR or DIR=PREFIX (a folder with its tree; / or \\ between folders in NAME); an INPUT that "
    "names an existing path is taken whole, = and all; -=NAME stores standard input (-- before the first INPUT)";

// A parsed command: checks what the parser could not and runs the command.
struct TCommand {
  CLI::App* App;
  std::function<int()> Run;
};

// What the help shows for a value: a positional's name alone, an option's
// placeholder (DIR, N, ...) without the wording of its check, which the
// description gives.
constexpr char Positional[] = "";
CLI::Validator Unnamed(CLI::Validator Check) { return Check.description(""); }

// -q goes before or after the command, so each command takes it too;
// --version belongs to kvr alone: after the command it is unknown.
void AddQuiet(CLI::App& App, bool& Quiet) {
  App.add_flag("-q,--quiet", Quiet,
               "no progress, warnings or summary (errors are still shown); before or after COMMAND");
}

void AddFile(CLI::App& App, TReadOptions& O) {
  App.add_option("FILE", O.File, "an archive, or a launcher file with payload blocks")
      ->type_name(Positional)
      ->required();
}
void AddPatterns(CLI::App& App, std::vector<std::string>& Patterns) {
  App.add_option("PATTERN", Patterns,
                 "entry names; * and ? match, ASCII case ignored, / or \\ separates; a folder takes its entries")
      ->type_name(Positional);
}
void AddBlock(CLI::App& App, TReadOptions& O) {
  App.add_option("--block", O.Block, "only payload block N of a launcher file (from 1)")
      ->type_name("N")
      ->check(Unnamed(CLI::Range(1, INT_MAX)));
}
void AddKey(CLI::App& App, std::string& Key) {
  App.add_option("--key", Key, "key of locked entries: signed 32-bit, decimal or 0x-prefixed hexadecimal")
      ->type_name("K");
}
void AddCodePage(CLI::App& App, std::string& CodePage) {
  App.add_option(
         "--codepage", CodePage,
         std::string("code page of entry names: ") + KnownCodePages + "; as 932, cp932 or windows-932; not UTF-8")
      ->type_name("CP");
}
void AddCoding(CLI::App& App, TCodingOptions& O, std::string& Key) {
  App.add_option("-m,--method", O.Method, "lh5 (default), lh1, rle or store")
      ->type_name("METHOD")
      ->check(Unnamed(CLI::IsMember({"lh5", "lh1", "rle", "store"})));
  App.add_option("--level", O.Level, "1 (fastest) to 9 (smallest), default 6; for lh5 and lh1 only")
      ->type_name("N")
      ->check(Unnamed(CLI::Range(1, 9)));
  App.add_option("--key", Key, "lock coded entries with this key: signed 32-bit, decimal or 0x-prefixed")
      ->type_name("K");
  App.add_flag("--no-store", O.NoStore,
               "code every entry even where the coded form is not smaller, so that each carries a checksum");
  App.add_option("--exclude", O.Exclude,
                 "leave out the files whose entry names PATTERN takes, as extract's patterns take them; repeatable")
      ->type_name("PATTERN")
      ->expected(1)
      ->take_all()
      ->allow_extra_args(false);
  App.add_option("--files-from", O.FilesFrom, "more INPUTs, one a line (blank lines skipped); - reads standard input")
      ->type_name("FILE");
  AddCodePage(App, O.CodePage);
  App.add_flag("-v", O.Verbose, "say how each entry was stored");
}

constexpr char NoInput[] = "INPUT is required: name the files and folders, or --files-from a list of them";
constexpr char EmptyKey[] = "--key is empty: give the key, or leave --key out for no key";
// What a key of 0 does: create and pack lock nothing with it, test and
// extract read no locked entry with it.
constexpr char ZeroKeyLocks[] = "locks nothing: the entries stay unlocked";
constexpr char ZeroKeyReads[] = "is no key: locked entries cannot be read with it";

// --key's value in Command; 0, no key, when it is not given. An empty value,
// as a variable that expanded to nothing gives, is refused; a value of 0 is
// taken with a warning that says what it does.
std::int32_t KeyValue(const CLI::App& Command, const std::string& Text, const char* ZeroMeans) {
  if (Command.count("--key") == 0) return 0;
  if (Text.empty()) throw TUsageError(EmptyKey);
  const std::int32_t key = ParseKey(Text);
  if (key == 0) Warning("--key " + Text + " " + ZeroMeans);
  return key;
}

// "-" is standard input or output where kvr can read or write a stream (the
// FILE that list, info, test and extract read, extract -o, create and pack
// inputs, pack --engine); elsewhere it is refused, never taken as a file of
// that name.
void RefuseDash(const std::string& Value, const std::string& What, const char* Why) {
  if (Value == "-") throw TUsageError(What + " cannot be standard input or output (-): " + Why);
}

constexpr char ReadAtSeveralPlaces[] = "kvr reads it at several places; save it to a file first";

void RefuseLauncherDashes(const TLauncherOptions& O) {
  RefuseDash(O.Image, "--image", ReadAtSeveralPlaces);
  RefuseDash(O.Output, "-o", "the archives are written beside it first; name a file");
}

// --level picks how hard lh5 and lh1 search for matches; rle and store have
// nothing to search.
void CheckLevel(const TCodingOptions& O) {
  if (O.NoStore && O.Method == "store") throw TUsageError("--no-store codes every entry: not with -m store");
  if (O.Level != 0 && O.Method != "lh5" && O.Method != "lh1") {
    throw TUsageError("--level applies to -m lh5 and lh1, not to -m " + O.Method);
  }
}

// The first word that is not an option names the command.
const char* UnknownCommand(int argc, char** argv, const CLI::App& App) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return nullptr;
    if (word.empty() || word[0] == '-') continue;
    for (const CLI::App* command : App.get_subcommands({})) {
      if (command->get_name() == word) return nullptr;
    }
    return argv[i];
  }
  return nullptr;
}

int RefuseUnknownCommand(const std::string& Name) {
  UsageLine("unknown command '" + Name + "'");
  return UsageStatus;
}

// "--key=" with nothing behind it, as "--key=$KEY" gives for an empty
// variable: the parser would take the next word for the key.
void RefuseEmptyInlineKey(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return;
    if (word == "--key=") throw TUsageError(EmptyKey);
  }
}

// --image, or --arch to pick one of the images installed beside kvr.
void AddImage(CLI::App& App, TLauncherOptions& O, std::string& Arch) {
  App.add_option("--image", O.Image, "the launcher image (Setup.exe); default: the one installed for --arch")
      ->type_name("IMAGE");
  App.add_option("--arch", Arch, "i686 (default) or x86_64: the installed launcher image to take")
      ->type_name("ARCH")
      ->check(Unnamed(CLI::IsMember({"i686", "x86_64"})));
}

std::string ChosenImage(const std::string& Image, const std::string& Arch, bool Verbose) {
  const std::string image = Image.empty() ? InstalledLauncherImage(Arch) : Image;
  if (Verbose) ErrorLine("launcher image " + image);
  return image;
}

// Each command's options, filled by the parser, and its run.
class TCommandLine {
 public:
  TCommandLine();
  // The process exit code: the command's, or UsageStatus.
  int Run(int argc, char** argv);

 private:
  CLI::App FApp{
      "kvr: inspect, test, extract and make SPIS archives and launcher files.\n"
      "Exit status: 0 success, 1 failure, 2 an error of the command line.",
      "kvr"};
  bool FQuiet = false;
  std::string FKey;  // --key as given; every command that takes one reads it
  std::string FArch = "i686";
  TListOptions FList;
  TInfoOptions FInfo;
  TExtractOptions FExtract;
  TTestOptions FTest;
  TCreateOptions FCreate;
  TBuildOptions FBuild;
  TPackOptions FPack;
  std::string FHelpCommand;  // help's COMMAND; empty for kvr's own help
  std::vector<TCommand> FCommands;

  TCommand AddList();
  TCommand AddInfo();
  TCommand AddExtract();
  TCommand AddTest();
  TCommand AddCreate();
  TCommand AddBuild();
  TCommand AddPack();
  TCommand AddHelp();
  int Help(const std::string& Command) const;
};

TCommandLine::TCommandLine() {
  FApp.set_version_flag("--version", "kvr " KVR_VERSION);
  AddQuiet(FApp, FQuiet);
  FApp.require_subcommand(1);
  // Options are the same on every system: "/x" is a path on Windows too.
  FApp.allow_windows_style_options(false);
  FCommands = {AddList(), AddInfo(), AddExtract(), AddTest(), AddCreate(), AddBuild(), AddPack(), AddHelp()};
  for (const auto& command : FCommands) AddQuiet(*command.App, FQuiet);
}

TCommand TCommandLine::AddList() {
  auto* list = FApp.add_subcommand(
      "list", "entries (those PATTERNs name) of an archive or of every payload block of a launcher file");
  AddFile(*list, FList);
  AddPatterns(*list, FList.Patterns);
  AddBlock(*list, FList);
  AddCodePage(*list, FList.CodePage);
  list->add_flag("--json", FList.Json, "one JSON object per entry, names in UTF-8");
  return {list, [this] { return ListCommand(FList); }};
}

TCommand TCommandLine::AddInfo() {
  auto* info =
      FApp.add_subcommand("info", "what kind of file it is and its layout, with where the entries PATTERNs name lie");
  AddFile(*info, FInfo);
  AddPatterns(*info, FInfo.Patterns);
  AddBlock(*info, FInfo);
  return {info, [this] { return InfoCommand(FInfo); }};
}

TCommand TCommandLine::AddExtract() {
  auto* extract = FApp.add_subcommand("extract", "entries matching PATTERNs (every entry without one) under DIR");
  AddFile(*extract, FExtract);
  AddPatterns(*extract, FExtract.Patterns);
  extract->add_option("-C", FExtract.Directory, "directory to extract into (default .), made when missing")
      ->type_name("DIR");
  extract->add_flag("-k", FExtract.KeepExisting, "keep existing files");
  extract->add_option("-o", FExtract.Output, "write the matching entries to OUT, or - for standard output")
      ->type_name("OUT");
  extract->add_flag("-v", FExtract.Verbose, "name each file written");
  AddBlock(*extract, FExtract);
  AddKey(*extract, FKey);
  AddCodePage(*extract, FExtract.CodePage);
  return {extract, [this, extract] {
            FExtract.Key = KeyValue(*extract, FKey, ZeroKeyReads);
            RefuseDash(FExtract.Directory, "-C", "it names a directory");
            return ExtractCommand(FExtract);
          }};
}

TCommand TCommandLine::AddTest() {
  auto* test = FApp.add_subcommand("test", "check the layout and expand and check every entry");
  AddFile(*test, FTest);
  AddBlock(*test, FTest);
  AddKey(*test, FKey);
  AddCodePage(*test, FTest.CodePage);
  return {test, [this, test] {
            FTest.Key = KeyValue(*test, FKey, ZeroKeyReads);
            return TestCommand(FTest);
          }};
}

TCommand TCommandLine::AddCreate() {
  auto* create = FApp.add_subcommand("create", CreateHelp);
  create->add_option("ARCHIVE", FCreate.Archive, "the archive to write")->type_name(Positional)->required();
  create->add_option("INPUT", FCreate.Inputs, InputHelp)->type_name(Positional);
  AddCoding(*create, FCreate, FKey);
  return {create, [this, create] {
            FCreate.Key = KeyValue(*create, FKey, ZeroKeyLocks);
            RefuseDash(FCreate.Archive, "ARCHIVE", "it is written out of order; name a file");
            if (FCreate.Inputs.empty() && FCreate.FilesFrom.empty()) throw TUsageError(NoInput);
            CheckLevel(FCreate);
            return CreateCommand(FCreate);
          }};
}

TCommand TCommandLine::AddBuild() {
  auto* build = FApp.add_subcommand("build", "a launcher file: IMAGE with the archives appended as payload blocks");
  AddImage(*build, FBuild, FArch);
  build->add_option("-o", FBuild.Output, "the launcher file to write")->type_name("OUT")->required();
  build->add_option("ARCHIVE", FBuild.Archives, "archives; the first holds Installer\\KavraInstall.exe")
      ->type_name(Positional)
      ->required();
  build->add_flag("--force", FBuild.Force,
                  "take a first archive whose installer engine the launcher cannot start; every ARCHIVE must "
                  "still be an archive that ends on whole entries");
  build->add_flag("-v", FBuild.Verbose, "say which launcher image was taken");
  AddCodePage(*build, FBuild.CodePage);
  return {build, [this] {
            FBuild.Image = ChosenImage(FBuild.Image, FArch, FBuild.Verbose);
            RefuseLauncherDashes(FBuild);
            for (const auto& archive : FBuild.Archives) RefuseDash(archive, "ARCHIVE", ReadAtSeveralPlaces);
            return BuildCommand(FBuild);
          }};
}

TCommand TCommandLine::AddPack() {
  auto* pack = FApp.add_subcommand("pack", "a launcher file from an engine and folders, in one step");
  AddImage(*pack, FPack, FArch);
  pack->add_option("--engine", FPack.Engine,
                   "the installer engine, stored as Installer\\KavraInstall.exe; - reads standard input")
      ->type_name("ENGINE")
      ->required();
  pack->add_option("-o", FPack.Output, "the launcher file to write")->type_name("OUT")->required();
  pack->add_option("INPUT", FPack.Inputs, std::string("more of the first block: ") + InputHelp)->type_name(Positional);
  pack->add_option("--data", FPack.Data, "inputs of a second block, which the engine reads from the launcher file")
      ->type_name("INPUT");
  AddCoding(*pack, FPack, FKey);
  return {pack, [this, pack] {
            FPack.Key = KeyValue(*pack, FKey, ZeroKeyLocks);
            FPack.Image = ChosenImage(FPack.Image, FArch, FPack.Verbose);
            RefuseLauncherDashes(FPack);
            CheckLevel(FPack);
            return PackCommand(FPack);
          }};
}

TCommand TCommandLine::AddHelp() {
  auto* help = FApp.add_subcommand("help", "the commands, or COMMAND's options (as kvr COMMAND --help)");
  help->add_option("COMMAND", FHelpCommand, "the command to describe")->type_name(Positional);
  return {help, [this] { return Help(FHelpCommand); }};
}

// kvr's own help, or Command's as "kvr COMMAND --help" prints it.
int TCommandLine::Help(const std::string& Command) const {
  if (Command.empty()) {
    std::fputs(FApp.get_formatter()->make_help(&FApp, "kvr", CLI::AppFormatMode::Normal).c_str(), stdout);
    return 0;
  }
  for (const auto& command : FCommands) {
    if (command.App->get_name() == Command) {
      std::fputs(command.App->help("kvr").c_str(), stdout);
      return 0;
    }
  }
  return RefuseUnknownCommand(Command);
}

int TCommandLine::Run(int argc, char** argv) {
  if (const char* unknown = UnknownCommand(argc, argv, FApp)) {
    return RefuseUnknownCommand(unknown);
  }
  RefuseEmptyInlineKey(argc, argv);
  try {
    FApp.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return FApp.exit(e);
  } catch (const CLI::ParseError& e) {
    UsageLine(e.what());
    return UsageStatus;
  }
  SetQuiet(FQuiet);
  for (const auto& command : FCommands) {
    if (command.App->parsed()) return command.Run();
  }
  return UsageStatus;
}

int Run(int argc, char** argv) {
  InstCompress::RegisterCodecEncoders();
  return TCommandLine().Run(argc, argv);
}

// Output is checked once at the end: a failed write of standard output makes
// the command fail, whatever it printed before.
int FinishStandardOutput(int Status) {
  errno = 0;
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return Status;
  std::fprintf(stderr, "kvr: standard output: %s (EWriteError)\n", errno ? std::strerror(errno) : "write error");
  return 1;
}

}  // namespace
}  // namespace kvr

int main(int argc, char** argv) {
  kvr::PrepareStandardStreams();
  int status = 1;
  try {
    std::vector<std::string> arguments = kvr::ProgramArguments(argc, argv);
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    status = kvr::Run(static_cast<int>(pointers.size()), pointers.data());
  } catch (const kvr::TUsageError& e) {
    kvr::UsageLine(e.what());
    status = kvr::UsageStatus;
  } catch (const rtl::Exception& e) {
    kvr::ErrorLine(e.Message() + " (" + e.ClassName() + ")");
  } catch (const std::bad_alloc&) {
    std::fputs("kvr: Out of memory (EOutOfMemory)\n", stderr);
  } catch (const std::exception& e) {
    kvr::ErrorLine(e.what());
  }
  return kvr::FinishStandardOutput(status);
}
