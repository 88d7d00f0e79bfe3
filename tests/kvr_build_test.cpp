// The build step in kvr: "create" writes stored entries that the archive
// component reads back; "build" lays out launcher files that the payload
// locator finds, and refuses images it cannot patch safely.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/inst_compress.h"
#include "launcher/payload_locator.h"
#include "rtl/streams.h"
#include "support/archive_writer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::BytesOf;
using testing_support::ReadFileBytes;
using testing_support::TTempDir;
using testing_support::WriteFileBytes;

// ExitCode is -1 when the command did not exit normally, for instance when a signal ended it, so
// it matches neither the 0 nor the 1 that the tests expect.
struct TKvrRun {
  int ExitCode;
  std::string Stderr;
};

// Single quotes make the shell take spaces and the backslashes of entry names literally. The text
// itself must hold no single quote, since that would end the quoting early.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The command goes through std::system, so args is shell text: callers quote each path themselves
// and may add a redirection of standard output, as the redirection of standard error is put behind
// it. Standard error is caught in a file inside dir, which is read back and removed before the
// result is returned.
TKvrRun Kvr(const TTempDir& dir, const std::string& args) {
  const fs::path err = dir / "kvr.err";
  const std::string command = Quoted(KVR_TOOL) + " " + args + " 2>" + Quoted(err.string());
  const int status = std::system(command.c_str());
  const Bytes text = ReadFileBytes(err);
  fs::remove(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(text.begin(), text.end())};
}

// An image of Size filler bytes holding the marker text at each of Markers,
// followed by Placeholder.
Bytes Image(std::size_t Size, std::initializer_list<std::size_t> Markers, char Placeholder = 'X') {
  // The filler byte 0x90 occurs in neither the marker text nor the placeholder, so the marker
  // stands only where it is placed below.
  Bytes image(Size, 0x90);
  for (const std::size_t at : Markers) {
    // Copies the eight letters without the terminating zero. Each position needs at least nine
    // bytes up to the end of the image, as neither this copy nor the placeholder write checks the
    // size.
    std::memcpy(image.data() + at, "KVR_SIZE", 8);
    image[at + 8] = static_cast<std::uint8_t>(Placeholder);
  }
  return image;
}

// Reads four bytes with the lowest first: 2C 01 00 00 gives 0x12C, which is 300. The top byte is
// made unsigned before its shift, because a byte of 0x80 or more would otherwise be shifted into
// the sign bit of an int. The caller must make sure that at + 3 lies inside bytes.
std::uint32_t LE32At(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Reads through the archive component in this process and not through the tool's own extract
// command, so what create wrote is judged by the reader and not by kvr itself.
Bytes Extract(const fs::path& archive, const std::string& entry) {
  rtl::TMemoryStream out;
  InstCompress::ExtractArchiveEntry(archive.string(), out, entry, nullptr);
  return out.Bytes();
}

// An argument of the form path=name sets the entry name; a bare path is stored under its file name
// alone, without the folder. The empty file checks that an entry without data is accepted as well.
TEST(KvrCreate, StoresEachFileUnderItsGivenOrOwnName) {
  TTempDir dir;
  WriteFileBytes(dir / "engine.bin", BytesOf("MZ engine bytes"));
  WriteFileBytes(dir / "notes.txt", BytesOf("notes"));
  WriteFileBytes(dir / "empty", {});
  const fs::path archive = dir / "out.spis";
  ASSERT_EQ(Kvr(dir, "create -m store " + Quoted(archive.string()) + " " + Quoted((dir / "engine.bin").string()) +
                         "='Installer\\KavraInstall.exe' " + Quoted((dir / "notes.txt").string()) + " " +
                         Quoted((dir / "empty").string()))
                .ExitCode,
            0);
  // Asks for the name in lower case although it was stored in mixed case: the lookup must ignore
  // case.
  EXPECT_EQ(Extract(archive, "installer\\kavrainstall.exe"), BytesOf("MZ engine bytes"));
  EXPECT_EQ(Extract(archive, "notes.txt"), BytesOf("notes"));
  // The sum is exact: 21 bytes once, 25 for each of three entries, names of 26, 9 and 5 bytes,
  // then data of 15, 5 and 0 bytes, 156 in all. Any padding or coding of the data would change it.
  EXPECT_EQ(fs::file_size(archive), 21u + 3 * 25 + 26 + 9 + 5 + 15 + 5);
}

// Name also becomes part of the test's name, so it must be unique and made of letters and digits.
// Reason is a piece of the expected message, not the whole of it.
struct TRefusal {
  const char* Name;
  Bytes Image;
  const char* Reason;
};

class KvrBuildRefuses : public ::testing::TestWithParam<TRefusal> {};

// The block given here is just the four letters SPIS and no whole archive, yet the expected reason
// speaks of the image: the image's fault has to be reported even when the block is bad too.
TEST_P(KvrBuildRefuses, ImagesWithoutExactlyOneUnpatchedMarker) {
  TTempDir dir;
  WriteFileBytes(dir / "image", GetParam().Image);
  WriteFileBytes(dir / "a.spis", BytesOf("SPIS"));
  const TKvrRun run = Kvr(dir, "build --image " + Quoted((dir / "image").string()) + " -o " +
                                   Quoted((dir / "out").string()) + " " + Quoted((dir / "a.spis").string()));
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find(GetParam().Reason), std::string::npos) << run.Stderr;
  // A refusal must leave no output at all, not even a partly written one.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the parameter as raw bytes.
void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.Name; }

// The third image has one marker like a good one, but the byte behind it is 0x10 in place of X,
// which is how a field that already holds an offset is told from an unpatched one.
INSTANTIATE_TEST_SUITE_P(Build, KvrBuildRefuses,
                         ::testing::Values(TRefusal{"NoMarker", Image(4000, {}), "no payload marker"},
                                           TRefusal{"TwoMarkers", Image(4000, {100, 3000}), "marker twice"},
                                           TRefusal{"AlreadyPatched", Image(4000, {100}, '\x10'), "already patched"}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Payload blocks that build refuses: --force takes a first archive whose
// engine the launcher cannot start, never a block that is no whole archive.
struct TBlockRefusal {
  const char* Name;
  // Written in this order to files named block0, block1 and so on, which is what lets a Reason
  // name the block at fault.
  std::vector<Bytes> Blocks;
  bool Force;
  const char* Reason;
};

void PrintTo(const TBlockRefusal& c, std::ostream* os) { *os << c.Name; }

class KvrBuildBlocks : public ::testing::TestWithParam<TBlockRefusal> {};

// The image is a sound one with a single unpatched marker, so a refusal can only come from the
// blocks.
TEST_P(KvrBuildBlocks, RefusesBlocksTheLauncherCannotUse) {
  TTempDir dir;
  WriteFileBytes(dir / "image", Image(3000, {100}));
  std::string args = GetParam().Force ? "build --force" : "build";
  args += " --image " + Quoted((dir / "image").string()) + " -o " + Quoted((dir / "out").string());
  for (std::size_t i = 0; i < GetParam().Blocks.size(); ++i) {
    const fs::path block = dir / ("block" + std::to_string(i));
    WriteFileBytes(block, GetParam().Blocks[i]);
    args += " " + Quoted(block.string());
  }
  const TKvrRun run = Kvr(dir, args);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find(GetParam().Reason), std::string::npos) << run.Stderr;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// The lock flag is what makes this engine unusable: the case expects the key error, not a decoding
// error, so the data need not be a real LH5 stream.
testing_support::TTestEntry LockedEngine() {
  testing_support::TTestEntry engine("Installer\\KavraInstall.exe", BytesOf("xx"), InstCompress::cmLH5);
  engine.LockFlag = 1;
  return engine;
}

// Serves as a good first block, so that in the cases using it the fault lies in the second block.
Bytes EngineArchive() { return testing_support::BuildArchive({{"Installer\\KavraInstall.exe", BytesOf("MZ")}}); }

// Only the locked engine is tried without --force; the other cases show that --force does not let
// a bad block through. The names a and A\b differ in case on purpose, since the clash between file
// and folder has to be found without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Build, KvrBuildBlocks,
    ::testing::Values(
        TBlockRefusal{"LockedEngine",
                      {testing_support::BuildArchive({LockedEngine()})},
                      false,
                      "the launcher cannot start this engine: File locked -- valid key required (EInvalidKey)"},
        TBlockRefusal{"FileAndFolderWithForce",
                      {EngineArchive(),
                       testing_support::BuildArchive({{"a", BytesOf("file")}, {"A\\b", BytesOf("in a folder")}})},
                      true,
                      "block1: entry name a is both a file and a folder of A\\b"},
        TBlockRefusal{"SourceFileWithForce",
                      {EngineArchive(), BytesOf("int main() { return 0; }\n")},
                      true,
                      "not an archive that ends on whole entries: EInvalidHeader"},
        TBlockRefusal{"ProgramWithForce", {Image(3000, {100})}, true, "not an archive that ends on whole entries"},
        TBlockRefusal{"CutArchiveWithForce",
                      {EngineArchive(),
                       [] {
                         Bytes cut = testing_support::BuildArchive({{"a.txt", BytesOf("cut short")}});
                         // The stored data, nine bytes, come last in the archive. Dropping three
                         // leaves six and keeps the entry's header and name whole, so the message
                         // can still name a.txt.
                         cut.resize(cut.size() - 3);
                         return cut;
                       }()},
                      true,
                      "a.txt: data cut short"}),
    [](const auto& param) { return std::string(param.param.Name); });

// Image sizes whose lowest byte is and is not "X": the first block must follow
// at an offset the locator does not take for the placeholder.
class KvrBuildLayout : public ::testing::TestWithParam<std::size_t> {};

// Builds a launcher from two blocks and checks the file byte by byte: the image, the four-byte
// offset behind the marker, then each block behind its own four-byte length.
TEST_P(KvrBuildLayout, AppendsBlocksAndPatchesTheOffset) {
  TTempDir dir;
  const std::size_t imageSize = GetParam();
  const Bytes image = Image(imageSize, {200});
  WriteFileBytes(dir / "image", image);
  // This first archive holds no engine entry, which is why the command below needs --force.
  const Bytes first = testing_support::BuildArchive({{"notes.txt", BytesOf("no engine: --force takes it")}});
  const Bytes second = testing_support::BuildArchive({{"data.txt", BytesOf("second")}});
  WriteFileBytes(dir / "a.spis", first);
  WriteFileBytes(dir / "b.spis", second);
  const fs::path out = dir / "out";
  ASSERT_EQ(Kvr(dir, "build --force --image " + Quoted((dir / "image").string()) + " -o " + Quoted(out.string()) + " " +
                         Quoted((dir / "a.spis").string()) + " " + Quoted((dir / "b.spis").string()))
                .ExitCode,
            0);

  const Bytes file = ReadFileBytes(out);
  // The offset is read by the launcher's own locator, so the patched field and the code that uses
  // it are tested together.
  const std::int32_t offset = Setup::FindPayloadOffset(out.string());
  // A low byte equal to X would look like the unpatched placeholder. The output may therefore
  // start its first block one byte after the image's end, and the bounds below allow just that one
  // byte.
  EXPECT_NE(offset & 0xFF, 'X');
  ASSERT_GE(offset, static_cast<std::int32_t>(imageSize));
  EXPECT_LE(offset, static_cast<std::int32_t>(imageSize) + 1);
  // The marker stands at 200 to 207 and the offset field at 208 to 211. Every other byte of the
  // image must come through unchanged, so the two comparisons leave out only those four.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 208, file.begin()));
  EXPECT_TRUE(std::equal(image.begin() + 212, image.end(), file.begin() + 212));
  const auto p = static_cast<std::size_t>(offset);
  // The file must end with the last byte of the second block; nothing may follow it.
  ASSERT_EQ(file.size(), p + 4 + first.size() + 4 + second.size());
  EXPECT_EQ(LE32At(file, p), first.size());
  EXPECT_EQ(Bytes(file.begin() + p + 4, file.begin() + p + 4 + first.size()), first);
  EXPECT_EQ(LE32At(file, p + 4 + first.size()), second.size());
  EXPECT_EQ(Bytes(file.end() - second.size(), file.end()), second);
}

// Takes one launcher file through extract, test, info and list. The engine is stored under the
// name the launcher looks for, so build accepts it here without --force.
TEST(KvrLauncherInput, CommandsReadEveryBlockOfALauncherFile) {
  TTempDir dir;
  WriteFileBytes(dir / "image", Image(3000, {100}));
  WriteFileBytes(dir / "engine", BytesOf("engine bytes"));
  WriteFileBytes(dir / "other", BytesOf("in the second block"));
  const std::string launcher = Quoted((dir / "setup").string());
  const std::string out = Quoted((dir / "out").string());
  ASSERT_EQ(Kvr(dir, "create " + Quoted((dir / "a.spis").string()) + " " + Quoted((dir / "engine").string()) +
                         "='Installer\\KavraInstall.exe'")
                .ExitCode,
            0);
  ASSERT_EQ(Kvr(dir, "create " + Quoted((dir / "b.spis").string()) + " " + Quoted((dir / "other").string())).ExitCode,
            0);
  ASSERT_EQ(Kvr(dir, "build --image " + Quoted((dir / "image").string()) + " -o " + launcher + " " +
                         Quoted((dir / "a.spis").string()) + " " + Quoted((dir / "b.spis").string()))
                .ExitCode,
            0);

  EXPECT_EQ(Kvr(dir, "extract " + launcher + " 'installer\\kavrainstall.exe' -o " + out).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(dir / "out"), BytesOf("engine bytes"));
  EXPECT_EQ(Kvr(dir, "test " + launcher).ExitCode, 0);
  // The redirection in the command works because Kvr hands its arguments to the shell. The check
  // inside is EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that
  // returns a value.
  const auto stdoutOf = [&](const std::string& command) {
    const fs::path text = dir / "stdout.txt";
    EXPECT_EQ(Kvr(dir, command + " " + launcher + " >" + Quoted(text.string())).ExitCode, 0);
    const Bytes bytes = ReadFileBytes(text);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string info = stdoutOf("info");
  EXPECT_NE(info.find("launcher file"), std::string::npos);
  EXPECT_NE(info.find("payload block 2 at offset"), std::string::npos) << info;
  // The bare image has a marker but no payload, so info must refuse it.
  EXPECT_EQ(Kvr(dir, "info " + Quoted((dir / "image").string()) + " >/dev/null").ExitCode, 1);
  // Blocks are counted from 1, and the entry named other is stored only in the second one, so list
  // has to go past the first block.
  const std::string list = stdoutOf("list");
  EXPECT_NE(list.find("Installer\\KavraInstall.exe"), std::string::npos);
  EXPECT_NE(list.find("payload block 2"), std::string::npos);
  EXPECT_NE(list.find("other"), std::string::npos);
}

// 0x158 and 0x1058 end in 0x58, the code of X, so their first block has to move to 0x159 and
// 0x1059. 1000 is 0x3E8 and 0x1059 ends in 0x59, so neither needs the shift. A size must be at
// least 212 to hold the marker at 200 and its field.
INSTANTIATE_TEST_SUITE_P(Build, KvrBuildLayout, ::testing::Values(1000, 0x158, 0x1058, 0x1059));

// Installed as bin/kvr with share/kavra/launcher/i686/Setup.exe beside it
// (and no x86_64 image): build and pack take that image unless --image
// names another, and say which with -v.
TEST(KvrInstalledImages, BuildAndPackTakeTheImageInstalledBesideKvr) {
  TTempDir dir;
  fs::create_directories(dir / "bin");
  // The tool is copied because it looks for images relative to its own place; run from here, it
  // finds the share folder made below.
  fs::copy_file(KVR_TOOL, dir / "bin" / "kvr");
  const fs::path installed = dir / "share" / "kavra" / "launcher" / "i686" / "Setup.exe";
  fs::create_directories(installed.parent_path());
  WriteFileBytes(installed, Image(3000, {700}));
  // The two images differ in size so that the payload offset tells which one was used: 3000 for
  // the installed one, 5000 for this one. Neither size ends in the byte X, so the offset equals
  // the size exactly.
  WriteFileBytes(dir / "other.exe", Image(5000, {900}));
  WriteFileBytes(dir / "engine", BytesOf("MZ engine"));
  const std::string kvr = Quoted((dir / "bin" / "kvr").string());
  const std::string engine = " --engine " + Quoted((dir / "engine").string());
  // Does the work of Kvr for the copied tool, as Kvr starts the one at KVR_TOOL.
  const auto run = [&](const std::string& args) {
    const fs::path err = dir / "err";
    const int status = std::system((kvr + " " + args + " 2>" + Quoted(err.string())).c_str());
    const Bytes text = ReadFileBytes(err);
    return TKvrRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(text.begin(), text.end())};
  };
  const std::string out = Quoted((dir / "setup.exe").string());

  const TKvrRun packed = run("pack -v -o " + out + engine);
  ASSERT_EQ(packed.ExitCode, 0) << packed.Stderr;
  EXPECT_NE(
      packed.Stderr.find("kvr: launcher image " + (dir / "bin").string() + "/../share/kavra/launcher/i686/Setup.exe\n"),
      std::string::npos)
      << packed.Stderr;
  EXPECT_EQ(Setup::FindPayloadOffset((dir / "setup.exe").string()), 3000);

  ASSERT_EQ(run("create " + Quoted((dir / "a.spis").string()) + " " + Quoted((dir / "engine").string()) +
                "='Installer\\KavraInstall.exe'")
                .ExitCode,
            0);
  EXPECT_EQ(run("build -o " + out + " " + Quoted((dir / "a.spis").string())).ExitCode, 0);
  EXPECT_EQ(Setup::FindPayloadOffset((dir / "setup.exe").string()), 3000);
  // No x86_64 image is installed, so success here shows that --image wins over --arch.
  const TKvrRun chosen = run("build -v --image " + Quoted((dir / "other.exe").string()) + " --arch x86_64 -o " + out +
                             " " + Quoted((dir / "a.spis").string()));
  EXPECT_EQ(chosen.ExitCode, 0);
  EXPECT_NE(chosen.Stderr.find("launcher image " + (dir / "other.exe").string()), std::string::npos) << chosen.Stderr;
  EXPECT_EQ(Setup::FindPayloadOffset((dir / "setup.exe").string()), 5000);

  // Only the i686 image is there, and pack must fail rather than fall back to it; a fallback would
  // bring the offset back to 3000.
  const TKvrRun missing = run("pack --arch x86_64 -o " + out + engine);
  EXPECT_EQ(missing.ExitCode, 1);
  // Compares the whole of standard error, so the message must be this single line with the path as
  // kvr joins it, the /../ left in.
  EXPECT_EQ(missing.Stderr, "kvr: " + (dir / "bin").string() +
                                "/../share/kavra/launcher/x86_64/Setup.exe: no x86_64 launcher image installed beside "
                                "kvr; name one with --image (EFOpenError)\n");
  EXPECT_EQ(Setup::FindPayloadOffset((dir / "setup.exe").string()), 5000);  // the last output stays as it was
}

}  // namespace
