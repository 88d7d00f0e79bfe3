// kvr: inspect, test, extract and make SPIS archives and launcher files.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/encoders.h"
#include "rtl/exceptions.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/files.h"
#include "tools/kvr/launcher_images.h"
#include "tools/kvr/platform.h"

#ifndef KVR_VERSION
#define KVR_VERSION "unknown"
#endif

namespace kvr {
namespace {

constexpr int UsageStatus = 2;

struct TCommand {
  CLI::App* App;
  int (*Run)(const TOptions&);
};

void AddFile(CLI::App& App, TOptions& O) {
  App.add_option("FILE", O.File, "an archive, or a launcher file with payload blocks")->required();
}
void AddBlock(CLI::App& App, TOptions& O) {
  App.add_option("--block", O.Block, "only payload block N of a launcher file (from 1)")->check(CLI::PositiveNumber);
}
void AddKey(CLI::App& App, std::string& Key) {
  App.add_option("--key", Key, "key of locked entries: signed 32-bit, decimal or 0x-prefixed hexadecimal");
}
void AddCodePage(CLI::App& App, TOptions& O) {
  App.add_option("--codepage", O.CodePage, "code page of entry names (default Windows-1252)");
}
void AddCoding(CLI::App& App, TOptions& O, std::string& Key) {
  App.add_option("-m,--method", O.Method, "lh5 (default), lh1, rle or store")
      ->check(CLI::IsMember({"lh5", "lh1", "rle", "store"}));
  App.add_option("--level", O.Level, "1 (fastest) to 9 (smallest), default 6; for lh5 and lh1")
      ->check(CLI::Range(1, 9));
  App.add_option("--key", Key, "lock coded entries with this key: signed 32-bit, decimal or 0x-prefixed");
  AddCodePage(App, O);
  App.add_flag("-v", O.Verbose, "say how each entry was stored");
}

// --image, or --arch to pick one of the images installed beside kvr.
void AddImage(CLI::App& App, TOptions& O, std::string& Arch) {
  App.add_option("--image", O.Image, "the launcher image (Setup.exe); default: the one installed for --arch");
  App.add_option("--arch", Arch, "i686 (default) or x86_64: the installed launcher image to take")
      ->check(CLI::IsMember({"i686", "x86_64"}));
}

std::string ChosenImage(const TOptions& O, const std::string& Arch) {
  const std::string image = O.Image.empty() ? InstalledLauncherImage(Arch) : O.Image;
  if (O.Verbose) std::fprintf(stderr, "kvr: launcher image %s\n", image.c_str());
  return image;
}

int Run(int argc, char** argv) {
  InstCompress::RegisterCodecEncoders();
  TOptions o;
  std::string key;
  std::string arch = "i686";
  CLI::App app{"kvr: inspect, test, extract and make SPIS archives and launcher files.\n"
               "Exit status: 0 success, 1 failure, 2 usage error.",
               "kvr"};
  app.set_version_flag("--version", "kvr " KVR_VERSION);
  app.require_subcommand(1);
  // Options are the same on every system: "/x" is a path on Windows too.
  app.allow_windows_style_options(false);

  auto* list = app.add_subcommand("list", "entries of an archive or of every payload block of a launcher file");
  AddFile(*list, o);
  AddBlock(*list, o);
  AddCodePage(*list, o);
  list->add_flag("--json", o.Json, "one JSON object per entry, names in UTF-8");

  auto* info = app.add_subcommand("info", "what kind of file it is and its layout");
  AddFile(*info, o);
  AddBlock(*info, o);

  auto* extract = app.add_subcommand("extract", "entries matching PATTERNs (every entry without one) under DIR");
  AddFile(*extract, o);
  extract->add_option("PATTERN", o.Names, "entry names; * and ? match, ASCII case ignored, \\ separates");
  extract->add_option("-C", o.Directory, "directory to extract into (default .)");
  extract->add_flag("-k", o.KeepExisting, "keep existing files");
  extract->add_option("-o", o.Output, "write the matching entries to OUT, or - for standard output");
  extract->add_flag("-v", o.Verbose, "name each file written");
  AddBlock(*extract, o);
  AddKey(*extract, key);
  AddCodePage(*extract, o);

  auto* test = app.add_subcommand("test", "check the layout and expand and check every entry");
  AddFile(*test, o);
  AddBlock(*test, o);
  AddKey(*test, key);
  AddCodePage(*test, o);

  auto* create = app.add_subcommand("create", "an archive of files and directories");
  create->add_option("ARCHIVE", o.File, "the archive to write")->required();
  create->add_option("INPUT", o.Names, "FILE, FILE=NAME, DIR or DIR=PREFIX (a folder with its tree)")->required();
  AddCoding(*create, o, key);

  auto* build = app.add_subcommand("build", "a launcher file: IMAGE with the archives appended as payload blocks");
  AddImage(*build, o, arch);
  build->add_option("-o", o.Output, "the launcher file to write")->required();
  build->add_option("ARCHIVE", o.Names, "archives; the first holds Installer\\KavraInstall.exe")->required();
  build->add_flag("--force", o.Force, "take a first archive without the installer engine");
  build->add_flag("-v", o.Verbose, "say which launcher image was taken");

  auto* pack = app.add_subcommand("pack", "a launcher file from an engine and folders, in one step");
  AddImage(*pack, o, arch);
  pack->add_option("--engine", o.Engine, "the installer engine, stored as Installer\\KavraInstall.exe")->required();
  pack->add_option("-o", o.Output, "the launcher file to write")->required();
  pack->add_option("INPUT", o.Names, "more of the first block: FILE, FILE=NAME, DIR or DIR=PREFIX");
  pack->add_option("--data", o.Data, "inputs of a second block, which the engine reads from the launcher file");
  AddCoding(*pack, o, key);

  const TCommand commands[] = {{list, ListCommand},       {info, InfoCommand},     {extract, ExtractCommand},
                               {test, TestCommand},       {create, CreateCommand}, {build, BuildCommand},
                               {pack, PackCommand}};
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kvr: %s\nRun 'kvr --help' for the commands.\n", e.what());
    return UsageStatus;
  }
  if (!key.empty()) o.Key = ParseKey(key);
  if (build->parsed() || pack->parsed()) o.Image = ChosenImage(o, arch);
  for (const auto& command : commands) {
    if (command.App->parsed()) return command.Run(o);
  }
  return UsageStatus;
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
    std::fprintf(stderr, "kvr: %s\nRun 'kvr --help' for the commands.\n", e.what());
    status = kvr::UsageStatus;
  } catch (const rtl::Exception& e) {
    std::fprintf(stderr, "kvr: %s (%s)\n", e.Message().c_str(), e.ClassName());
  } catch (const std::bad_alloc&) {
    std::fputs("kvr: Out of memory (EOutOfMemory)\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr: %s\n", e.what());
  }
  return kvr::FinishStandardOutput(status);
}
