// kvr: inspect, test and extract SPIS archives and launcher files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/encoders.h"
#include "rtl/exceptions.h"
#include "tools/kvr/commands.h"

#ifndef KVR_VERSION
#define KVR_VERSION "unknown"
#endif

namespace kvr {
namespace {

enum TOption : unsigned { optOutput = 1, optKey = 2, optImage = 4 };

struct TCommandInfo {
  std::string_view Name;
  std::string_view Synopsis;
  std::string_view Description;
  unsigned Options;
  std::size_t MinPositional;
  std::size_t MaxPositional;
  int (*Run)(const TArguments&);
};

constexpr TCommandInfo Commands[] = {
    {"list", "list FILE", "entries of an archive or launcher file", 0, 1, 1, ListCommand},
    {"info", "info FILE", "what kind of file it is and its layout", 0, 1, 1, InfoCommand},
    {"extract", "extract FILE ENTRY [-o OUT|-] [--key K]", "every entry of that name, to OUT or standard output",
     optOutput | optKey, 2, 2, ExtractCommand},
    {"test", "test FILE [--key K]", "expand every entry and check it", optKey, 1, 1, TestCommand},
    {"create", "create ARCHIVE FILE[=NAME]...", "an archive of stored entries", 0, 2, SIZE_MAX, CreateCommand},
    {"build", "build --image IMAGE -o OUT ARCHIVE...", "a launcher file: IMAGE with the archives appended",
     optOutput | optImage, 1, SIZE_MAX, BuildCommand},
};

// Synopses this wide or wider put their description on a line of its own.
constexpr int SynopsisWidth = 32;

void PrintUsage(std::FILE* to) {
  std::fputs("usage: kvr COMMAND ARGS...\n\ncommands:\n", to);
  for (const auto& command : Commands) {
    const auto width = static_cast<int>(command.Synopsis.size());
    std::fprintf(to, "  kvr %.*s", width, command.Synopsis.data());
    if (width >= SynopsisWidth) std::fputc('\n', to);
    std::fprintf(to, "%*s%.*s\n", width >= SynopsisWidth ? 6 + SynopsisWidth + 1 : SynopsisWidth + 1 - width, "",
                 static_cast<int>(command.Description.size()), command.Description.data());
  }
  std::fputs("\n  kvr --help | --version\n\n"
             "A key is a signed 32-bit number, decimal or 0x-prefixed hexadecimal.\n"
             "Exit status: 0 success, 1 failure, 2 usage error.\n",
             to);
}

const TCommandInfo* FindCommand(std::string_view name) {
  for (const auto& command : Commands) {
    if (command.Name == name) return &command;
  }
  return nullptr;
}

// Takes "--name=value" or "--name value" (and "-o value").
std::string OptionValue(int argc, char** argv, int& i, std::string_view arg, std::string_view name) {
  if (arg.size() > name.size() && arg[name.size()] == '=') return std::string(arg.substr(name.size() + 1));
  if (i + 1 >= argc) throw TUsageError(std::string(name) + " needs a value");
  return argv[++i];
}

bool IsOption(std::string_view arg, std::string_view name) {
  return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=');
}

TArguments ParseArguments(const TCommandInfo& command, int argc, char** argv) {
  TArguments args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((command.Options & optOutput) && IsOption(arg, "-o")) {
      args.Output = OptionValue(argc, argv, i, arg, "-o");
    } else if ((command.Options & optKey) && IsOption(arg, "--key")) {
      args.Key = ParseKey(OptionValue(argc, argv, i, arg, "--key"));
    } else if ((command.Options & optImage) && IsOption(arg, "--image")) {
      args.Image = OptionValue(argc, argv, i, arg, "--image");
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw TUsageError("unknown option " + std::string(arg));
    } else {
      args.Positional.emplace_back(arg);
    }
  }
  if (args.Positional.size() < command.MinPositional || args.Positional.size() > command.MaxPositional) {
    throw TUsageError("wrong number of arguments for " + std::string(command.Name));
  }
  return args;
}

int Run(int argc, char** argv) {
  if (argc < 2) throw TUsageError("no command given");
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (name == "--version") {
    std::puts("kvr " KVR_VERSION);
    return 0;
  }
  const TCommandInfo* command = FindCommand(name);
  if (command == nullptr) throw TUsageError("unknown command " + std::string(name));
  return command->Run(ParseArguments(*command, argc, argv));
}

}  // namespace
}  // namespace kvr

int main(int argc, char** argv) {
  InstCompress::RegisterCodecEncoders();
  try {
    return kvr::Run(argc, argv);
  } catch (const kvr::TUsageError& e) {
    std::fprintf(stderr, "kvr: %s\n\n", e.what());
    kvr::PrintUsage(stderr);
    return 2;
  } catch (const rtl::Exception& e) {
    std::fprintf(stderr, "kvr: %s: %s\n", e.ClassName(), e.Message().c_str());
  } catch (const std::bad_alloc&) {
    std::fputs("kvr: EOutOfMemory: Out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr: %s\n", e.what());
  }
  return 1;
}
