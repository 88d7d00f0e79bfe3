// kvr.exe under wine64 beside the Linux kvr: the same archive bytes, listings
// and verdicts from a tree with Japanese and Cyrillic names with every
// method, extraction by patterns, Ctrl+C during an extraction, a junction in
// the target folder, and a launcher file packed by kvr.exe with the image of
// its build tree, run under wine64.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "support/archive_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// STATUS_CONTROL_C_EXIT as wine hands it to its POSIX parent: the low byte.
constexpr int ControlCExit = 0xC000013A & 0xFF;

struct TRun {
  int ExitCode;
  std::string Stdout;
  std::string Stderr;
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string TextOf(const fs::path& file) {
  const Bytes bytes = ReadFileBytes(file);
  return std::string(bytes.begin(), bytes.end());
}

// Runs "TOOL ARGS" in Dir through the shell; Tool is kvr or the script that
// runs kvr.exe under wine64.
TRun RunTool(const TTempDir& Dir, const std::string& Tool, const std::string& Args) {
  const fs::path out = Dir / "run.out", err = Dir / "run.err";
  const std::string command = "cd " + Quoted(Dir.Path().string()) + " && " + Tool + " " + Args + " >" +
                              Quoted(out.string()) + " 2>" + Quoted(err.string());
  const int status = std::system(command.c_str());
  TRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, TextOf(out), TextOf(err)};
  fs::remove(out);
  fs::remove(err);
  return run;
}

const std::string Linux = Quoted(KVR_TOOL);
const std::string Windows = Quoted(KVR_WINE_TOOL);

Bytes TextBytes() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "строка " + std::to_string(i % 13) + " の説明\n";
  return BytesOf(text);
}

// Names in code page 932, which holds both scripts; none has a byte 0x5C
// ("\") inside a character.
void MakeTree(const fs::path& Root) {
  fs::create_directories(Root / "日本語" / "資料");
  fs::create_directories(Root / "Кириллица");
  WriteFileBytes(Root / "日本語" / "説明.txt", TextBytes());
  WriteFileBytes(Root / "日本語" / "資料" / "データ.bin", Bytes(3000, 0x41));
  WriteFileBytes(Root / "Кириллица" / "Привет.txt", BytesOf("Привет, мир\n"));
  WriteFileBytes(Root / "readme.txt", BytesOf("read me\n"));
}

std::set<std::string> FilesBelow(const fs::path& Root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(Root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), Root).string());
  }
  return files;
}

class KvrExeMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(KvrExeMethod, MakesTheBytesOfTheLinuxToolAndReadsThemAlike) {
  TTempDir dir;
  MakeTree(dir / "tree");
  const std::string create = std::string("create --codepage CP932 -m ") + GetParam() + " ";
  for (const auto& [tool, archive] : {std::pair{Windows, "win.spis"}, std::pair{Linux, "linux.spis"}}) {
    const TRun run = RunTool(dir, "SOURCE_DATE_EPOCH=1700000000 " + tool, create + archive + " tree");
    ASSERT_EQ(run.ExitCode, 0) << tool << ": " << run.Stderr;
  }
  EXPECT_EQ(ReadFileBytes(dir / "win.spis"), ReadFileBytes(dir / "linux.spis"));

  for (const char* command : {"list --json --codepage CP932 win.spis", "test --codepage CP932 win.spis"}) {
    const TRun windows = RunTool(dir, Windows, command), linux = RunTool(dir, Linux, command);
    EXPECT_EQ(windows.ExitCode, 0) << command << ": " << windows.Stderr;
    EXPECT_EQ(windows.Stdout, linux.Stdout) << command;
  }
  const auto entries = nlohmann::json::parse(RunTool(dir, Windows, "list --json --codepage CP932 win.spis").Stdout);
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"readme.txt", "Кириллица\\Привет.txt", "日本語\\資料\\データ.bin",
                                          "日本語\\説明.txt"}));

  // A folder by its name, and a wildcard, in a folder given with -C.
  fs::create_directory(dir / "out");
  const TRun extract = RunTool(dir, Windows, "extract --codepage CP932 win.spis -C out 日本語 'Кириллица\\*.txt'");
  EXPECT_EQ(extract.ExitCode, 0) << extract.Stderr;
  EXPECT_EQ(FilesBelow(dir / "out"),
            (std::set<std::string>{"Кириллица/Привет.txt", "日本語/資料/データ.bin", "日本語/説明.txt"}));
  EXPECT_EQ(ReadFileBytes(dir / "out" / "日本語" / "説明.txt"), TextBytes());
  EXPECT_EQ(TextOf(dir / "out" / "Кириллица" / "Привет.txt"), "Привет, мир\n");
}

INSTANTIATE_TEST_SUITE_P(KvrExe, KvrExeMethod, ::testing::Values("lh5", "lh1", "rle", "store"));

// Past the classic limit of 260 characters: the tree read and the folder
// given with -C lie some 400 characters deep; the entry names stay within
// the limit that create sets them.
// Names that Windows would take for a device or refuses: kvr.exe says why,
// as test does, writes the other entries, and prints no control byte raw.
TEST(KvrExe, ExtractionSaysWhyWindowsCannotCreateAName) {
  TTempDir dir;
  WriteFileBytes(dir / "names.spis",
                 BuildArchive({TTestEntry("ok.txt", BytesOf("1")), TTestEntry("Docs\\CON.txt", BytesOf("2")),
                               TTestEntry("red\x1b[31m.txt", BytesOf("3"))}));
  fs::create_directory(dir / "out");

  const TRun run = RunTool(dir, Windows, "extract names.spis -C out");

  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find("Docs\\CON.txt: \"CON.txt\" is a reserved device name on Windows, not extracted"),
            std::string::npos)
      << run.Stderr;
  EXPECT_NE(run.Stderr.find("red\\033[31m.txt: a control character"), std::string::npos) << run.Stderr;
  EXPECT_EQ(run.Stderr.find('\x1b'), std::string::npos);
  EXPECT_EQ(FilesBelow(dir / "out"), std::set<std::string>{"ok.txt"});
}

TEST(KvrExe, TakesAndWritesPathsBeyondTheClassicLimit) {
  TTempDir dir;
  fs::path folders;
  for (int i = 0; i < 6; ++i) folders /= std::string(60, static_cast<char>('a' + i));
  fs::create_directories(dir / "tree" / folders);
  WriteFileBytes(dir / "tree" / folders / "file.txt", TextBytes());
  const TRun create = RunTool(dir, Windows, "create deep.spis " + Quoted(("tree" / folders).string()) + "=docs");
  ASSERT_EQ(create.ExitCode, 0) << create.Stderr;
  fs::create_directories(dir / "out" / folders);
  const TRun extract = RunTool(dir, Windows, "extract deep.spis -C " + Quoted(("out" / folders).string()));
  ASSERT_EQ(extract.ExitCode, 0) << extract.Stderr;
  EXPECT_EQ(ReadFileBytes(dir / "out" / folders / "docs" / "file.txt"), TextBytes());
}

pid_t Spawn(const std::vector<std::string>& Argv, const fs::path& Cwd) {
  std::vector<std::string> copy = Argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, Cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// wine turns SIGINT into the console's Ctrl+C event. An RLE entry of 512 MiB
// from a few MiB of runs keeps kvr.exe writing long enough.
TEST(KvrExe, CtrlCDuringAnExtractionLeavesNoTemporaryFile) {
  TTempDir dir;
  Bytes runs;
  const std::int32_t size = 512 << 20;
  for (std::int64_t left = size; left > 0; left -= 255) runs.insert(runs.end(), {'A', 148, 255});
  TTestEntry big("big", runs, InstCompress::cmRLE);
  big.OriginalSize = size;
  WriteFileBytes(dir / "big.spis", BuildArchive({big}));

  const pid_t child = Spawn({KVR_WINE_TOOL, "extract", "big.spis", "big", "-o", "big.bin"}, dir.Path());
  ASSERT_GT(child, 0);
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      seen = seen || entry.path().filename().string().rfind("big.bin.kvr-", 0) == 0;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ControlCExit) << status;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename().string().find("big.bin"), std::string::npos) << entry.path();
  }
}

// Runs a Windows program of the prefix (cmd) or a file under wine64.
int Wine(const TTempDir& Dir, const std::string& Args, const std::string& Settings = "") {
  return RunTool(Dir,
                 "env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all WINEPREFIX=" + Quoted(KVR_WINEPREFIX) + " " +
                     Settings + " " + Quoted(KVR_WINE64),
                 Args)
      .ExitCode;
}

TEST(KvrExe, ExtractionDoesNotFollowAJunctionInTheTargetFolder) {
  TTempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "outside");
  Wine(dir, "cmd /c mklink /J 'out\\link' outside");
  if (!fs::exists(dir / "out" / "link")) GTEST_SKIP() << "this wine makes no junctions (mklink /J)";
  WriteFileBytes(dir / "j.spis",
                 BuildArchive({TTestEntry("link\\planted", BytesOf("x")), TTestEntry("fine.txt", BytesOf("fine"))}));
  const TRun run = RunTool(dir, Windows, "extract j.spis -C out");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find("out/link/planted: Too many levels of symbolic links (EFCreateError)"), std::string::npos)
      << run.Stderr;
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(TextOf(dir / "out" / "fine.txt"), "fine");
}

// Without --image kvr.exe takes the x86_64 image of the build tree it was
// built beside; the launcher file starts the engine, whose exit code it ends with.
TEST(KvrExe, PacksALauncherThatRunsUnderWine) {
  TTempDir dir;
  MakeTree(dir / "tree");
  const std::string engine = Quoted(KVR_FAKE_ENGINE);
  const TRun pack =
      RunTool(dir, Windows,
              "pack -v --arch x86_64 --codepage CP932 --engine " + engine + " -o setup.exe tree=Docs --data tree");
  ASSERT_EQ(pack.ExitCode, 0) << pack.Stderr;
  EXPECT_NE(pack.Stderr.find("kvr: launcher image "), std::string::npos) << pack.Stderr;
  EXPECT_NE(pack.Stderr.find("win64/launcher/Setup.exe\n"), std::string::npos) << pack.Stderr;
  EXPECT_EQ(RunTool(dir, Linux, "test --codepage CP932 setup.exe").ExitCode, 0);

  // The engine owns the staged archive; the fake one leaves it, so it goes here.
  const passwd* user = getpwuid(getuid());
  const fs::path temp = fs::path(KVR_WINEPREFIX) / "drive_c" / "users" / (user ? user->pw_name : "root") / "Temp";
  fs::create_directories(temp);
  const std::set<fs::path> before{fs::directory_iterator(temp), fs::directory_iterator()};
  const std::string record = "Z:" + (dir / "record.txt").string();
  EXPECT_EQ(Wine(dir, "setup.exe", "KVR_FAKE_ENGINE_EXIT=7 KVR_FAKE_ENGINE_RECORD=" + Quoted(record)), 7);
  EXPECT_NE(TextOf(dir / "record.txt").find("argc=3"), std::string::npos);
  fs::remove(fs::path(KVR_WINEPREFIX) / "drive_c" / "windows" / "KavraInstall.exe");
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (!before.contains(entry.path())) fs::remove_all(entry.path());
  }
}

}  // namespace
