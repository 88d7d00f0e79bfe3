// A stand-in for the installer engine in launcher tests. It appends what it
// was started with to the file named by KVR_FAKE_ENGINE_RECORD, one item a
// line in UTF-8 ("cwd=", "argc=", "argN=", "size=" with the size of its own
// file, and on Windows "cmdline=" with the raw command line), runs on for
// KVR_FAKE_ENGINE_SLEEP_MS milliseconds (default 0), as a real engine keeps
// its file in use, then exits with the code in KVR_FAKE_ENGINE_EXIT (default
// 0). Bytes appended to its file change its size, not what it does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

std::FILE* OpenRecord() {
  const wchar_t* name = _wgetenv(L"KVR_FAKE_ENGINE_RECORD");
  return name != nullptr ? _wfopen(name, L"ab") : nullptr;
}

void Record(std::FILE* Out) {
  wchar_t directory[32768] = {};
  GetCurrentDirectoryW(32768, directory);
  std::fprintf(Out, "cwd=%s\n", Utf8(directory).c_str());
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::fprintf(Out, "argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::fprintf(Out, "arg%d=%s\n", i, Utf8(argv[i]).c_str());
  wchar_t self[32768] = {};
  GetModuleFileNameW(nullptr, self, 32768);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(self, GetFileExInfoStandard, &data);
  std::fprintf(Out, "size=%lu\n", static_cast<unsigned long>(data.nFileSizeLow));
  std::fprintf(Out, "cmdline=%s\n", Utf8(GetCommandLineW()).c_str());
}
#else
std::FILE* OpenRecord() {
  const char* name = std::getenv("KVR_FAKE_ENGINE_RECORD");
  return name != nullptr ? std::fopen(name, "a") : nullptr;
}

void Record(std::FILE* Out, int argc, char** argv) {
  std::vector<char> directory(4096);
  if (getcwd(directory.data(), directory.size()) == nullptr) directory[0] = '\0';
  std::fprintf(Out, "cwd=%s\n", directory.data());
  std::fprintf(Out, "argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::fprintf(Out, "arg%d=%s\n", i, argv[i]);
  struct stat self {};
  stat("/proc/self/exe", &self);
  std::fprintf(Out, "size=%lld\n", static_cast<long long>(self.st_size));
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  if (std::getenv("KVR_FAKE_ENGINE_RECORD") != nullptr) {
    std::FILE* record = OpenRecord();
    if (record == nullptr) return 120;
#ifdef _WIN32
    Record(record);
#else
    Record(record, argc, argv);
#endif
    std::fclose(record);
  }
  if (const char* sleep = std::getenv("KVR_FAKE_ENGINE_SLEEP_MS")) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(std::atoi(sleep)));
#else
    usleep(static_cast<useconds_t>(std::atoi(sleep)) * 1000);
#endif
  }
  const char* exitCode = std::getenv("KVR_FAKE_ENGINE_EXIT");
  return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
