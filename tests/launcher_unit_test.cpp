// The launcher's pieces below the whole run: the error report's text, the
// engine command line, and the POSIX layer's calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "launcher/command_tail.h"
#include "launcher/platform.h"
#include "launcher/setup.h"
#include "launcher/signature_check.h"
#include "rtl/system.h"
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
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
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

// The tail of Windows command lines as the system starts programs with them:
// behind the program name and its blanks, the rest exactly as it stands.
TEST(CommandTail, IsTheTextBehindTheProgramNameAndItsBlanks) {
  struct TCase {
    const char* CommandLine;
    const char* Tail;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {"", ""},
           {"Setup.exe", ""},
           {"\"C:\\My Downloads\\Setup.exe\"", ""},
           {"Setup.exe   \t ", ""},
           {"Setup.exe /S \"/D=C:\\Program Files\\App\"", "/S \"/D=C:\\Program Files\\App\""},
           {"\"C:\\My Downloads\\Setup.exe\"  /S  \"\"  x ", "/S  \"\"  x "},
           {"\"C:\\a\\Setup.exe\"/S", "/S"},                     // the closing quote ends the name
           {"C:\\a\"b c\"\\Setup.exe /S", "c\"\\Setup.exe /S"},  // quotes inside an unquoted name do not group
           {"\"C:\\unterminated /S", ""},
           {"Setup.exe\tGrüße", "Grüße"},
       }) {
    EXPECT_STREQ(Setup::CommandTail(c.CommandLine), c.Tail) << c.CommandLine;
  }
  const wchar_t* wide = L"\"C:\\Setup.exe\" /S \"a b\"";
  EXPECT_STREQ(Setup::CommandTail(wide), L"/S \"a b\"");
}

// The line whenever there is a standard error. A box only where someone can
// answer it and no one reads the line instead: not when standard error goes
// to a file or a pipe, else on a visible window station (or one whose flags
// are unknown).
TEST(ErrorReportOutlets, BoxOnlyWhereSomeoneCanAnswerItLineWheneverThereIsStandardError) {
  using Setup::TStandardError;
  struct TCase {
    std::optional<std::uint32_t> StationFlags;
    TStandardError Standard;
    bool Box;
    bool ErrorLine;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {Setup::StationVisible, TStandardError::None, true, false},
           {Setup::StationVisible, TStandardError::Console, true, true},
           {Setup::StationVisible, TStandardError::Redirected, false, true},
           {0x0000, TStandardError::None, false, false},  // a service's station
           {0x0000, TStandardError::Console, false, true},
           {0x0000, TStandardError::Redirected, false, true},
           {0xFFFE, TStandardError::Console, false, true},  // other flags do not make it visible
           {std::nullopt, TStandardError::None, true, false},
           {std::nullopt, TStandardError::Console, true, true},
           {std::nullopt, TStandardError::Redirected, false, true},
       }) {
    const Setup::TReportOutlets outlets = Setup::ChooseReportOutlets(c.StationFlags, c.Standard);
    const auto name = std::to_string(c.StationFlags.value_or(-1)) + " " + std::to_string(static_cast<int>(c.Standard));
    EXPECT_EQ(outlets.Box, c.Box) << name;
    EXPECT_EQ(outlets.ErrorLine, c.ErrorLine) << name;
  }
}

// The message the report has always shown, then the file and the reason.
TEST(FailureText, NamesTheFileAndTheReasonAfterTheUsualMessage) {
  struct TCase {
    std::string Text;
    const char* Expected;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {Setup::WithReason("Cannot create file C:\\Windows\\KavraInstall.exe", "Access is denied"),
            "Cannot create file C:\\Windows\\KavraInstall.exe. Access is denied"},
           {Setup::WithReason("Already ends.", "why"), "Already ends. why"},
           {Setup::WithReason("", "why"), "why"},
           {Setup::FileFailureText("Stream write error", "C:\\Temp\\KVR1A2B.tmp",
                                   "There is not enough space on the disk"),
            "Stream write error. C:\\Temp\\KVR1A2B.tmp: There is not enough space on the disk"},
           {Setup::IncompleteFileText("C:\\Downloads\\Setup.exe", 73728, 144000),
            "Stream read error. C:\\Downloads\\Setup.exe ends at 73,728 bytes; block 1 needs 144,000: the file is "
            "incomplete"},
           {Setup::GroupedNumber(0), "0"},
           {Setup::GroupedNumber(999), "999"},
           {Setup::GroupedNumber(1000), "1,000"},
           {Setup::GroupedNumber(4294967295u), "4,294,967,295"},
       }) {
    EXPECT_EQ(c.Text, c.Expected);
  }
}

// The system's reason for the error codes the launcher meets most.
TEST(FailureText, SystemErrorTextIsTheSystemsOwnWithoutAFullStop) {
  EXPECT_EQ(rtl::SystemErrorText(ENOSPC), "No space left on device");
  EXPECT_EQ(rtl::SystemErrorText(EACCES), "Permission denied");
  EXPECT_EQ(rtl::SystemErrorText(0), "system error 0");
}

// Every sequence of UTF-16 code units, paired or not, comes back unchanged;
// valid UTF-8 reads as UTF-8; a stray byte becomes U+FFFD.
TEST(CommandTail, Wtf8CarriesEveryCodeUnitOfTheTail) {
  for (const std::u16string& units : std::initializer_list<std::u16string>{
           u"", u"/S \"/D=C:\\Program Files\\App\"", u"Grüße インストール", u"\U0001F600 pair",
           std::u16string{u'a', 0xD800, u'b'},      // a high surrogate alone
           std::u16string{0xDC00},                  // a low surrogate alone
           std::u16string{0xDBFF, 0xDBFF, 0xDFFF},  // a lone high before a pair
           std::u16string{0xDFFF, 0xD800},          // the pair's halves in the wrong order
       }) {
    const std::string text = Setup::Wtf8FromUtf16(units.data(), units.size());
    EXPECT_EQ(Setup::Utf16FromWtf8<char16_t>(text), units);
  }
  EXPECT_EQ(Setup::Wtf8FromUtf16(u"Grüße \U0001F600", 8), "Grüße \U0001F600");
  EXPECT_EQ(Setup::Utf16FromWtf8<char16_t>("a\xFF\xC3"), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(Setup::Utf16FromWtf8<char16_t>("\xE0\x80\x80\xF4\x90\x80\x80"),  // overlong, beyond U+10FFFF
            std::u16string(7, 0xFFFD));
}

// Only a digest that does not match, or a signature that cannot be read,
// stops the launcher; trust in the certificate is not its business.
TEST(SignatureCheck, StopsOnDamageOnlyNotOnTrust) {
  struct TCase {
    std::uint32_t Status;
    Setup::TSignatureVerdict Verdict;
  };
  using Setup::TSignatureVerdict;
  for (const TCase& c : std::initializer_list<TCase>{
           {0x00000000, TSignatureVerdict::Proceed},  // trusted
           {0x800B0109, TSignatureVerdict::Proceed},  // CERT_E_UNTRUSTEDROOT
           {0x800B0101, TSignatureVerdict::Proceed},  // CERT_E_EXPIRED
           {0x800B010C, TSignatureVerdict::Proceed},  // CERT_E_REVOKED
           {0x800B010A, TSignatureVerdict::Proceed},  // CERT_E_CHAINING
           {0x80092013, TSignatureVerdict::Proceed},  // CRYPT_E_REVOCATION_OFFLINE
           {0x800B0003, TSignatureVerdict::Proceed},  // TRUST_E_SUBJECT_FORM_UNKNOWN
           {0x800B0001, TSignatureVerdict::Proceed},  // TRUST_E_PROVIDER_UNKNOWN
           {0x80096010, TSignatureVerdict::Damaged},  // TRUST_E_BAD_DIGEST
           {0x800B0100, TSignatureVerdict::Damaged},  // TRUST_E_NOSIGNATURE
           {0x80090006, TSignatureVerdict::Damaged},  // NTE_BAD_SIGNATURE
           {0x8009310B, TSignatureVerdict::Damaged},  // CRYPT_E_ASN1_BADTAG
       }) {
    EXPECT_EQ(Setup::JudgeSignature(c.Status), c.Verdict) << std::hex << c.Status;
  }
}

TEST(ErrorReportLine, IsTheCaptionAndTheTextOnOneLine) {
  EXPECT_EQ(Setup::ErrorReportLine("Application Error",
                                   "Exception EReadError in module a b.exe at 0000A552.\nStream read error."),
            "Application Error: Exception EReadError in module a b.exe at 0000A552. Stream read error.");
  EXPECT_EQ(
      Setup::ErrorReportLine("Application Error", "Exception E in module a at 00000000.\nCannot start x: No\r\nway."),
      "Application Error: Exception E in module a at 00000000. Cannot start x: No way.");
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
  try {
    Setup::TUniqueFile absent((dir / "absent").string());
    ADD_FAILURE() << "made in a folder that does not exist";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_EQ(e.SystemError(), static_cast<std::uint32_t>(ENOENT));
  }
}

// A folder of its own for a program, which a later one never shares; removed
// when not released and empty, kept otherwise.
TEST(PosixLayer, UniqueFoldersAreNewAndRemovedUnlessReleased) {
  TTempDir dir;
  fs::path kept;
  {
    Setup::TUniqueFolder first(dir.Path().string());
    Setup::TUniqueFolder second(dir.Path().string());
    EXPECT_NE(first.Name(), second.Name());
    EXPECT_TRUE(first.Name().ends_with("/"));
    EXPECT_TRUE(fs::is_directory(first.Name()) && fs::is_empty(first.Name()));
    EXPECT_EQ(fs::path(first.Name()).parent_path().parent_path(), dir.Path());
    first.Release();
    kept = fs::path(first.Name()).parent_path();
  }
  EXPECT_EQ(FilesIn(dir.Path()), std::set<fs::path>{kept});
  EXPECT_THROW(Setup::TUniqueFolder((dir / "absent").string()), rtl::EFCreateError);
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
  EXPECT_EQ(Setup::WaitForProcess(
                program->Start("\"/SOURCE=/a b/Setup\" \"/DATA=/t/KVR1.tmp\"", {"/D=/opt/my app", "\"", ""}, 1)),
            42);

  std::ifstream in(dir / "record");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("argc=6\narg0=" + engine.string() +
                     "\narg1=/SOURCE=/a b/Setup\narg2=/DATA=/t/KVR1.tmp\narg3=/D=/opt/my app\narg4=\"\narg5=\n"),
            std::string::npos)
      << all;
}

// Not a program: the system's reason in the message, and the file removed.
TEST(PosixLayer, PlacedProgramThatCannotStartIsReportedAndRemoved) {
  TTempDir dir;
  {
    const auto program = PlaceProgram(dir.Path(), "KavraInstall.exe", testing_support::BytesOf("MZ not really"));
    try {
      program->Start("\"/SOURCE=x\" \"/DATA=y\"", {}, 1);
      ADD_FAILURE() << "started";
    } catch (const Setup::EExecuteError& e) {
      EXPECT_EQ(e.Message(), "Cannot start " + (dir / "KavraInstall.exe").string() + ": Exec format error");
    }
  }
  EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

}  // namespace
