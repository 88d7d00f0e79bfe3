// The launcher's pieces below the whole run: the error report's text, the
// engine command line, and the POSIX layer's calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <memory>
#include <set>
#include <string>

#include "launcher/platform.h"
#include "launcher/setup.h"
#include "support/archive_writer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TTempDir;

// Sets an environment variable for one scope.
class TEnvironment {
 public:
  TEnvironment(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~TEnvironment() {
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }
  TEnvironment(const TEnvironment&) = delete;
  TEnvironment& operator=(const TEnvironment&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

std::set<fs::path> FilesIn(const fs::path& dir) {
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.insert(entry.path());
  return files;
}

struct TReportCase {
  const char* Message;
  const char* Shown;
};

void PrintTo(const TReportCase& c, std::ostream* os) { *os << '"' << c.Message << '"'; }

class ErrorReport : public ::testing::TestWithParam<TReportCase> {};

// The class name, this program's file name, the raise site relative to its
// load address, and the message with the full stop rule.
TEST_P(ErrorReport, FollowsTheDefaultReportForm) {
  const rtl::EFCreateError error(GetParam().Message);
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  const std::string text = Setup::ErrorReportText(error);
  const std::regex form("Exception EFCreateError in module " + program + " at ([0-9A-F]{8})\\.\n(.*)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_EQ(match[2].str(), GetParam().Shown);
  const Setup::TModuleInfo module = Setup::ModuleOfAddress(error.ExceptAddr());
  EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16),
            reinterpret_cast<std::uintptr_t>(error.ExceptAddr()) - module.Base);
}

INSTANTIATE_TEST_SUITE_P(Launcher, ErrorReport,
                         ::testing::Values(TReportCase{"Cannot create file x", "Cannot create file x."},
                                           TReportCase{"Ends in a full stop.", "Ends in a full stop."},
                                           TReportCase{"", ""}));

TEST(EngineCommandLine, QuotesEachSwitchWithItsValueAndEscapesNothing) {
  Setup::SourceFile = "C:\\Down loads\\Setup.exe";
  Setup::DataFile = "C:\\Temp\\KVR1A2B.tmp";
  EXPECT_EQ(Setup::EngineCommandLine(), "\"/SOURCE=C:\\Down loads\\Setup.exe\" \"/DATA=C:\\Temp\\KVR1A2B.tmp\"");
}

TEST(PosixLayer, UniqueFilesAreNewEmptyKvrTmpFilesRemovedUnlessReleased) {
  TTempDir dir;
  const TEnvironment tmpdir("TMPDIR", (dir / "temp dir").string());
  fs::create_directory(dir / "temp dir");
  fs::path kept;
  {
    Setup::TUniqueFile first(Setup::TempDirectory());
    Setup::TUniqueFile second(Setup::TempDirectory());
    EXPECT_NE(first.FileName(), second.FileName());
    for (const fs::path name : {first.FileName(), second.FileName()}) {
      EXPECT_EQ(name.parent_path(), dir / "temp dir");
      EXPECT_TRUE(std::regex_match(name.filename().string(), std::regex("KVR.{6}\\.tmp"))) << name;
      ASSERT_TRUE(fs::exists(name));
      EXPECT_EQ(fs::file_size(name), 0u);
    }
    first.Release();
    kept = first.FileName();
  }
  EXPECT_EQ(FilesIn(dir / "temp dir"), std::set<fs::path>{kept});
  EXPECT_THROW(Setup::TUniqueFile((dir / "absent").string()), rtl::EFCreateError);
}

TEST(PosixLayer, WindowsDirIsTheSettingWithATrailingSlash) {
  const TEnvironment setting("KVR_WINDOWS_DIR", "/srv/windows");
  EXPECT_EQ(Setup::GetWindowsDir(), "/srv/windows/");
}

// Writes Bytes as a unique file in Directory and places it as Name there.
std::unique_ptr<Setup::TPlacedProgram> PlaceProgram(const fs::path& Directory, const std::string& Name,
                                                    const testing_support::Bytes& Bytes) {
  Setup::TUniqueFile written(Directory.string());
  written.WriteBuffer(Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
  return std::make_unique<Setup::TPlacedProgram>(written, (Directory / Name).string());
}

// The fake engine reports its arguments; the wait returns its exit code. A
// link planted under the final name is replaced, its target left alone.
TEST(PosixLayer, PlacedProgramReplacesALinkStartsWithTheQuotedSwitchesAndGivesTheExitCode) {
  TTempDir dir;
  testing_support::WriteFileBytes(dir / "target", testing_support::BytesOf("precious"));
  fs::create_symlink(dir / "target", dir / "engine with space");
  const TEnvironment record("KVR_FAKE_ENGINE_RECORD", (dir / "record").string());
  const TEnvironment exitCode("KVR_FAKE_ENGINE_EXIT", "42");

  const auto program = PlaceProgram(dir.Path(), "engine with space", testing_support::ReadFileBytes(KVR_FAKE_ENGINE));
  const fs::path engine = dir / "engine with space";
  EXPECT_FALSE(fs::is_symlink(engine));
  EXPECT_EQ(fs::status(engine).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(testing_support::ReadFileBytes(dir / "target"), testing_support::BytesOf("precious"));
  EXPECT_EQ(Setup::WaitForProcess(program->Start("\"/SOURCE=/a b/Setup\" \"/DATA=/t/KVR1.tmp\"", 1)), 42);

  std::ifstream in(dir / "record");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("argc=3\narg0=" + engine.string() + "\narg1=/SOURCE=/a b/Setup\narg2=/DATA=/t/KVR1.tmp\n"),
            std::string::npos)
      << all;
}

// Not a program: the system's reason in the message, and the file removed.
TEST(PosixLayer, PlacedProgramThatCannotStartIsReportedAndRemoved) {
  TTempDir dir;
  {
    const auto program = PlaceProgram(dir.Path(), "KavraInstall.exe", testing_support::BytesOf("MZ not really"));
    try {
      program->Start("\"/SOURCE=x\" \"/DATA=y\"", 1);
      ADD_FAILURE() << "started";
    } catch (const Setup::EExecuteError& e) {
      EXPECT_EQ(e.Message(), "Cannot start " + (dir / "KavraInstall.exe").string() + ": Exec format error");
    }
  }
  EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

}  // namespace
