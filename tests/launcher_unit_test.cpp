// The launcher's pieces below the whole run: the error report's text, the
// engine command line, and the POSIX layer's calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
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

TEST(PosixLayer, TempFileIsNewEmptyAndNamedKvrTmpInTmpdir) {
  TTempDir dir;
  const TEnvironment tmpdir("TMPDIR", (dir / "temp dir").string());
  fs::create_directory(dir / "temp dir");
  const fs::path first = Setup::MakeTempFileName();
  const fs::path second = Setup::MakeTempFileName();
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    EXPECT_EQ(name.parent_path(), dir / "temp dir");
    EXPECT_TRUE(std::regex_match(name.filename().string(), std::regex("KVR.{6}\\.tmp"))) << name;
    ASSERT_TRUE(fs::exists(name));
    EXPECT_EQ(fs::file_size(name), 0u);
  }
}

TEST(PosixLayer, WindowsDirIsTheSettingWithATrailingSlash) {
  const TEnvironment setting("KVR_WINDOWS_DIR", "/srv/windows");
  EXPECT_EQ(Setup::GetWindowsDir(), "/srv/windows/");
}

// The fake engine reports its arguments; ExecuteAndWait returns its exit code.
TEST(PosixLayer, ExecuteAndWaitSplitsTheQuotedSwitchesAndReturnsTheExitCode) {
  TTempDir dir;
  const fs::path engine = dir / "engine with space";
  fs::copy_file(KVR_FAKE_ENGINE, engine);
  fs::permissions(engine, fs::perms::owner_read | fs::perms::owner_write);  // the launcher makes it executable
  const TEnvironment record("KVR_FAKE_ENGINE_RECORD", (dir / "record").string());
  const TEnvironment exitCode("KVR_FAKE_ENGINE_EXIT", "42");

  EXPECT_EQ(Setup::ExecuteAndWait(engine.c_str(), "\"/SOURCE=/a b/Setup\" \"/DATA=/t/KVR1.tmp\"", 1, true), 42);

  std::ifstream in(dir / "record");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("argc=3\narg0=" + engine.string() + "\narg1=/SOURCE=/a b/Setup\narg2=/DATA=/t/KVR1.tmp\n"),
            std::string::npos)
      << all;
}

TEST(PosixLayer, ExecuteAndWaitGivesMinusOneWhenTheStartFails) {
  TTempDir dir;
  const fs::path empty = dir / "KavraInstall.exe";
  testing_support::WriteFileBytes(empty, {});
  EXPECT_EQ(Setup::ExecuteAndWait(empty.c_str(), "\"/SOURCE=x\" \"/DATA=y\"", 1, true), -1);
  EXPECT_EQ(Setup::ExecuteAndWait((dir / "absent").c_str(), "", 1, true), -1);
}

}  // namespace
