// A stand-in for the installer engine in launcher tests. It appends what it
// was started with to the file named by KVR_FAKE_ENGINE_RECORD, one item a
// line ("cwd=", "argc=", "argN=", and on Windows "cmdline=" with the raw
// command line), then exits with the code in KVR_FAKE_ENGINE_EXIT (default 0).
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void RecordWorkingDirectory(std::FILE* Record) {
  char directory[4096] = {};
#ifdef _WIN32
  GetCurrentDirectoryA(sizeof directory, directory);
#else
  if (getcwd(directory, sizeof directory) == nullptr) directory[0] = '\0';
#endif
  std::fprintf(Record, "cwd=%s\n", directory);
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordName = std::getenv("KVR_FAKE_ENGINE_RECORD");
  const char* exitCode = std::getenv("KVR_FAKE_ENGINE_EXIT");
  if (recordName != nullptr) {
    std::FILE* record = std::fopen(recordName, "a");
    if (record == nullptr) return 120;
    RecordWorkingDirectory(record);
    std::fprintf(record, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) std::fprintf(record, "arg%d=%s\n", i, argv[i]);
#ifdef _WIN32
    std::fprintf(record, "cmdline=%s\n", GetCommandLineA());
#endif
    std::fclose(record);
  }
  return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
