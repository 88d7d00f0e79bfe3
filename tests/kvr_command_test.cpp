// The kvr commands as a user meets them: "test" verdicts over damaged and
// crafted files, create round trips and refusals, names that try to reach the
// terminal or leave the output folder, and a signal during an extraction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/archive_reader.h"
#include "support/archive_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using InstCompress::cmLH5;
using InstCompress::cmNone;
using InstCompress::cmRLE;

// The escaped backslash is one character, so the name is 26 bytes long. The archive of 81 bytes
// and the launcher of 3085 bytes further down are counted with it, and so are the messages
// expected to quote those sizes; another name here changes them all.
constexpr char EngineName[] = "Installer\\KavraInstall.exe";

// ExitCode is -1 when the shell that ran the command did not end by an exit of its own. Stdout
// stays empty when the arguments redirected kvr's output elsewhere, because the text is read from
// the helper's own file.
struct TKvrRun {
  int ExitCode;
  std::string Stdout;
  std::string Stderr;
};

// The text must hold no single quote, as nothing is escaped here. Everything else reaches kvr
// untouched: in 'q?.txt', '*.txt' or 'nul\x.txt' the shell expands no pattern and drops no
// backslash.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Goes through bytes rather than a text stream, so a NUL or a line end in the file is compared as
// it stands.
std::string TextOf(const fs::path& file) {
  const Bytes bytes = ReadFileBytes(file);
  return std::string(bytes.begin(), bytes.end());
}

// Runs "kvr ARGS" in Dir through the shell, so ARGS may hold redirections
// (which take the place of the helper's own);
// Feed, a shell command, pipes into kvr's standard input.
TKvrRun Kvr(const TTempDir& Dir, const std::string& Args, const char* Feed = nullptr) {
  const fs::path out = Dir / "kvr.out", err = Dir / "kvr.err";
  // The pipe binds tighter than &&, so "cd DIR && FEED | kvr" runs both ends of the pipe in the
  // test's folder, and "cat a.txt" finds the file the test wrote there. The status of a pipeline
  // is that of its last command, which is kvr.
  const std::string feed = Feed ? std::string(Feed) + " | " : "";
  // The shell applies redirections from left to right. With the helper's own ones before Args, a
  // ">/dev/full" in Args wins, yet kvr.out has been created by then and can still be read below.
  const std::string command = "cd " + Quoted(Dir.Path().string()) + " && " + feed + Quoted(KVR_TOOL) + " >" +
                              Quoted(out.string()) + " 2>" + Quoted(err.string()) + " " + Args;
  const int status = std::system(command.c_str());
  TKvrRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, TextOf(out), TextOf(err)};
  // Both files lie in the folder the tests work in, so they are removed before a test lists that
  // folder or gives kvr another command there.
  fs::remove(out);
  fs::remove(err);
  return run;
}

// The lowest byte goes first: 3000 is 0x0BB8 and becomes B8 0B 00 00. The four bytes must exist
// already, since the function overwrites and never grows the vector. A negative number is given as
// its 32-bit pattern, 0xFFFFFFFB for -5.
void PutLE32(Bytes& Bytes, std::size_t At, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i) Bytes[At + i] = static_cast<std::uint8_t>(Value >> (8 * i));
}

// An image of filler bytes with the marker, then the blocks: the layout that
// "build" writes, made here so that it can be damaged.
constexpr std::size_t ImageSize = 3000;
// The eight bytes of KVR_SIZE therefore start at 100 and the four bytes of the value end at 111.
// Tests overwrite the value at this place to send the launcher to a wrong offset.
constexpr std::size_t PayloadOffsetAt = 108;  // the value behind the marker text
// Each block is a size field of four bytes followed by that many bytes, with nothing between
// blocks and no count of them. For one archive of 81 bytes the size field lies at 3000, the
// archive at 3004, and the file ends at 3085.
Bytes Launcher(const std::vector<Bytes>& Blocks) {
  Bytes file(ImageSize, 0x90);
  std::memcpy(file.data() + PayloadOffsetAt - 8, "KVR_SIZE", 8);
  // The payload starts where the image ends, so the sound value is the image's own size, 3000.
  PutLE32(file, PayloadOffsetAt, ImageSize);
  for (const auto& block : Blocks) {
    // The end of the file is taken before it grows, as this is where the size field goes. The
    // resize must come before PutLE32, which writes in place.
    const std::size_t at = file.size();
    file.resize(at + 4);
    PutLE32(file, at, static_cast<std::uint32_t>(block.size()));
    file.insert(file.end(), block.begin(), block.end());
  }
  return file;
}

// "A", coded by jlha's -lh5-.
Bytes LH5OfA() { return ReadFirstEntry(fs::path(KVR_TEST_DATA) / "lh5/jlha_lh5_one.spis").Data; }

// Data is already in its coded form. Size and Checksum are written as given, not worked out from
// it, so a case can state values that fit, such as 1 and 'A' for the coded "A", or values that do
// not, such as 'B' or -1.
TTestEntry Coded(std::string Name, Bytes Data, std::uint8_t Method, std::int32_t Size, std::int32_t Checksum) {
  TTestEntry entry(std::move(Name), std::move(Data), Method);
  entry.OriginalSize = Size;
  entry.Checksum = Checksum;
  return entry;
}

// The engine is stored and Docs\a.txt is coded, so "test" counts one entry of each kind, one not
// verifiable and one OK. The engine comes with it because a launcher whose archive lacks one is
// reported, which would hide the point of the other cases.
Bytes SoundArchive() {
  return BuildArchive({TTestEntry(EngineName, BytesOf("MZ engine")), Coded("Docs\\a.txt", LH5OfA(), cmLH5, 1, 'A')});
}

// The file is taken by value, so the caller's bytes stay whole. Size has to lie within the file: a
// larger one would append zero bytes instead of cutting.
Bytes Cut(Bytes File, std::size_t Size) {
  File.resize(Size);
  return File;
}

// Works on its own copy like Cut, so damage can be applied to the result of another helper in one
// expression. At + 4 must not pass the end of the file.
Bytes WithLE32(Bytes File, std::size_t At, std::uint32_t Value) {
  PutLE32(File, At, Value);
  return File;
}

// The image alone, its marker not patched.
Bytes BareImage() {
  // The ninth byte, X, falls on offset 108, where Launcher puts the value. The other three bytes
  // of the value keep the filler, and the file ends with the image: 3000 bytes, as the info case
  // expects.
  Bytes image(ImageSize, 0x90);
  std::memcpy(image.data() + PayloadOffsetAt - 8, "KVR_SIZEX", 9);
  return image;
}

// 3085 bytes: the image, a size field and an archive of 81 bytes.
Bytes EngineLauncher() { return Launcher({BuildArchive({TTestEntry(EngineName, BytesOf("MZ engine"))})}); }

// File is a function, so the bytes are built when the test runs and not while the cases are being
// registered at program start; some of them read a data file.
struct TVerdictCase {
  const char* Name;
  std::function<Bytes()> File;
  int ExitCode;
  const char* Says;  // a piece of the report
  const char* Command = "test file";
};

// googletest finds this function by the argument's type and shows a case by its name. Without it a
// failure would print the raw bytes of the struct.
void PrintTo(const TVerdictCase& c, std::ostream* os) { *os << c.Name; }

class KvrTestVerdict : public ::testing::TestWithParam<TVerdictCase> {};

// Both the status and the wording are checked: a case that fails for another reason than the one
// it was built for would still give 1. What "test" and "info" report here is expected on standard
// output, while the damage tests further down look at standard error.
TEST_P(KvrTestVerdict, ExitsZeroOnlyForWhatTheLauncherCanUse) {
  TTempDir dir;
  WriteFileBytes(dir / "file", GetParam().File());
  const TKvrRun run = Kvr(dir, GetParam().Command);
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Stdout << run.Stderr;
  EXPECT_NE(run.Stdout.find(GetParam().Says), std::string::npos) << run.Stdout;
}

// This is 3004, past the size field of block 1. Cutting at FirstArchive + 10 leaves 10 bytes of
// the archive. Cutting at FirstArchive + 30 leaves its 21-byte header and 9 of the 25 fixed bytes
// of the first entry, hence "cut short at offset 21".
const std::size_t FirstArchive = ImageSize + 4;

// The numbers written into the marker or the size field are read as signed: 0xFFFFFFFB is reported
// as -5, and 0x80000000 is where 2 GiB starts, one above the 2147483647 that still gets its own
// message. The function at the end names each test after its case, so the names must be unique and
// hold letters, digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrTestVerdict,
    ::testing::Values(
        TVerdictCase{"SoundLauncher",
                     [] {
                       // Three entries in two blocks: the engine and x are stored and have nothing
                       // to verify, and Docs\a.txt is OK. Stored entries do not spoil the status,
                       // which stays 0.
                       return Launcher({SoundArchive(), BuildArchive({TTestEntry("x", BytesOf("2"))})});
                     },
                     0, "3 entries tested: 1 OK, 2 stored (not verifiable), 0 failed; 0 findings"},
        TVerdictCase{"SoundArchive", [] { return SoundArchive(); }, 0, "0 failed; 0 findings"},
        TVerdictCase{"TextFile", [] { return BytesOf("fourteen bytes"); }, 1, "neither an archive"},
        TVerdictCase{"EmptyFile", [] { return Bytes{}; }, 1, "neither an archive"},
        TVerdictCase{"BareImage", [] { return BareImage(); }, 1,
                     "FINDING file: a launcher image without payload: the launcher exits 1"},
        TVerdictCase{"BareImageInfo", [] { return BareImage(); }, 1,
                     "file: a launcher image without payload, 3000 bytes", "info file"},
        TVerdictCase{"PayloadOffsetBeyondTheFile", [] { return WithLE32(EngineLauncher(), PayloadOffsetAt, 1234567); },
                     1, "FINDING file: the payload offset 1234567 in the marker points outside the file (3085 bytes)"},
        // --block names a block of a payload that is not there: the finding, not an error of the command line.
        TVerdictCase{"PayloadOffsetNegative", [] { return WithLE32(EngineLauncher(), PayloadOffsetAt, 0xFFFFFFFB); }, 1,
                     "FINDING file: the payload offset -5 in the marker points outside the file (3085 bytes)",
                     "test --block 1 file"},
        TVerdictCase{"PayloadOffsetZero", [] { return WithLE32(EngineLauncher(), PayloadOffsetAt, 0); }, 1,
                     "FINDING file: the payload offset 0 in the marker points at the start of the file, not at a "
                     "payload (3085 bytes)"},
        TVerdictCase{"CutAtThePayloadOffset", [] { return Cut(EngineLauncher(), ImageSize); }, 1,
                     "FINDING file: the payload offset 3000 is the end of the file: the payload is missing (the file "
                     "is cut short)"},
        TVerdictCase{"CutInArchiveHeader", [] { return Cut(Launcher({SoundArchive()}), FirstArchive + 10); }, 1,
                     "declared, 10 present"},
        TVerdictCase{"CutInFirstEntryHeader", [] { return Cut(Launcher({SoundArchive()}), FirstArchive + 30); }, 1,
                     "cut short at offset 21"},
        TVerdictCase{"SizeField7FFFFFFF", [] { return WithLE32(Launcher({SoundArchive()}), ImageSize, 0x7FFFFFFF); }, 1,
                     "2147483647 bytes declared"},
        TVerdictCase{"SizeField80000000", [] { return WithLE32(Launcher({SoundArchive()}), ImageSize, 0x80000000); }, 1,
                     "2 GiB or more"},
        TVerdictCase{"SizeField0", [] { return WithLE32(Launcher({SoundArchive()}), ImageSize, 0); }, 1,
                     "stage the whole file"},
        TVerdictCase{"TrailingBytes",
                     [] {
                       Bytes file = Launcher({SoundArchive()});
                       // The extra byte sits where the size field of a second block would begin.
                       // One byte of the four is there, so the finding speaks of a field cut short
                       // and not of stray data.
                       file.push_back('!');
                       return file;
                     },
                     1, "size field is cut short"},
        TVerdictCase{"NoEngine", [] { return Launcher({BuildArchive({TTestEntry("readme", BytesOf("r"))})}); }, 1,
                     "holds no Installer\\KavraInstall.exe"},
        // The launcher reads the engine with no key, whatever key test is given.
        TVerdictCase{"LockedEngine",
                     [] {
                       // The checksum is raised by 0x1234, the same number the command line gives
                       // as the key. The entry could be opened with that key, so the finding shows
                       // that the engine is judged without it.
                       TTestEntry engine = Coded(EngineName, LH5OfA(), cmLH5, 1, 'A' + 0x1234);
                       engine.LockFlag = 1;
                       return Launcher({BuildArchive({engine})});
                     },
                     1, "the launcher cannot start this engine: File locked -- valid key required (EInvalidKey)",
                     "test --key 0x1234 file"},
        TVerdictCase{"StoredShorterThanItsSize",
                     [] {
                       TTestEntry engine(EngineName, BytesOf("MZ"));
                       // The header now claims nine bytes while the two of "MZ" are present. A
                       // stored entry has no checksum to catch this, so the two sizes have to be
                       // compared.
                       engine.OriginalSize = 9;
                       return BuildArchive({engine});
                     },
                     1, "stored entry of 9 bytes holds 2"},
        TVerdictCase{"UnknownMethod", [] { return BuildArchive({Coded("x", BytesOf("abc"), 9, 3, 0)}); }, 1,
                     "unknown method #9"},
        TVerdictCase{"FileAndFolder",
                     [] {
                       // The three spellings of the folder differ in case alone, and the clash is
                       // found all the same. The third entry collides with the file Docs as well,
                       // yet the report is to hold one finding, not two.
                       return BuildArchive({TTestEntry("Docs", BytesOf("1")), TTestEntry("DOCS\\a.txt", BytesOf("2")),
                                            TTestEntry("docs\\b.txt", BytesOf("3"))});
                     },
                     1,
                     "FINDING file: entry name Docs is both a file and a folder of DOCS\\a.txt: extraction cannot "
                     "make both\n3 entries tested: 0 OK, 3 stored (not verifiable), 0 failed; 1 findings"},
        TVerdictCase{"BadChecksum", [] { return BuildArchive({Coded("a", LH5OfA(), cmLH5, 1, 'B')}); }, 1,
                     "EBadChecksum"},
        TVerdictCase{"TotalSizeBelowTheEntries",
                     [] {
                       // The last argument makes the archive header state a total of 1, while the
                       // two entries hold one byte each. A reader that stops once the total is
                       // reached never gets to b.
                       return BuildArchive({TTestEntry("a", BytesOf("1")), TTestEntry("b", BytesOf("2"))}, "NON", 1);
                     },
                     1, "are never read"}),
    [](const auto& param) { return std::string(param.param.Name); });

// Damaged files through the commands that read without expanding (list,
// info) and extract: each says what is wrong on standard error and exits 1;
// extract writes the entries that expand whole, no file for the others, and
// with -o no file at all.
struct TDamageCase {
  const char* Name;
  std::function<Bytes()> File;
  const char* Says;                  // a piece of the findings
  std::vector<std::string> Written;  // what extract leaves below out/, each holding "whole"
  // The value 0 is for damage that shows up on expanding alone. In that case the test demands no
  // message of list and info, while extract must still fail.
  int ListExit = 1;                  // list and info see no damage they would have to expand to find
};

void PrintTo(const TDamageCase& c, std::ostream* os) { *os << c.Name; }

class KvrDamaged : public ::testing::TestWithParam<TDamageCase> {};

// The same file goes through every command in one folder, first the three that leave it packed and
// then extract, twice. The list of files found afterwards has to equal Written exactly, so a stray
// or partial file fails the test as surely as a missing one.
TEST_P(KvrDamaged, ListInfoAndExtractReportItAndWriteOnlyWholeEntries) {
  const TDamageCase& c = GetParam();
  TTempDir dir;
  WriteFileBytes(dir / "file", c.File());
  for (const char* command : {"list file", "list --json file", "info file"}) {
    const TKvrRun run = Kvr(dir, command);
    EXPECT_EQ(run.ExitCode, c.ListExit) << command << "\n" << run.Stderr;
    if (c.ListExit == 1) {
      EXPECT_NE(run.Stderr.find(c.Says), std::string::npos) << command << "\n" << run.Stderr;
    }
  }
  // The folder is made beforehand because walking a folder that does not exist throws, and several
  // cases expect extract to write nothing at all.
  fs::create_directory(dir / "out");
  const TKvrRun extract = Kvr(dir, "extract file -C out");
  // The status is 1 even where whole entries were written, so a caller can tell a partial
  // extraction from a complete one.
  EXPECT_EQ(extract.ExitCode, 1);
  EXPECT_NE(extract.Stderr.find(c.Says), std::string::npos) << extract.Stderr;
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
    if (!entry.is_regular_file()) continue;
    written.push_back(fs::relative(entry.path(), dir / "out").string());
    // The entries meant to survive hold "whole" and the damaged ones hold something else, so this
    // also catches a damaged entry written under an expected name.
    EXPECT_EQ(TextOf(entry.path()), "whole") << entry.path();
  }
  // A folder is walked in no particular order. Written must therefore be listed in sorted order in
  // each case.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, c.Written);
  // The quotes keep the shell from expanding the star, so kvr gets it as a pattern that takes
  // every entry. With one output file for all of them, a single damaged entry is enough to leave
  // no file behind.
  EXPECT_EQ(Kvr(dir, "extract file '*' -o one.bin").ExitCode, 1);
  EXPECT_FALSE(fs::exists(dir / "one.bin"));
}

TTestEntry Whole(std::string Name) { return TTestEntry(std::move(Name), BytesOf("whole")); }

Bytes ThreeEntries() {
  // The sizes are 21 for the header, 35 for a.txt (25 fixed bytes, 5 of name, 5 of data), 130 for
  // b.txt and 35 for c.txt, 221 together. Taking 60 bytes off the end removes c.txt and the last
  // 25 bytes of b.txt, which leaves the "75 of 100 bytes" the first case expects.
  return BuildArchive({Whole("a.txt"), TTestEntry("b.txt", Bytes(100, 'b')), Whole("c.txt")}, "NON");
}

// The order of the entries matters in these cases. Extraction can go on past an entry with an
// unknown method or a wrong original size, because its compressed size still tells where the next
// one starts. Once the compressed size itself is wrong, nothing behind it can be found.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrDamaged,
    ::testing::Values(
        TDamageCase{"CutInHalf",
                    [] { return Cut(ThreeEntries(), ThreeEntries().size() - 60); },
                    "b.txt: data cut short: 75 of 100 bytes present",
                    {"a.txt"}},
        TDamageCase{"LauncherCutInsideBlock1",
                    [] { return Cut(Launcher({SoundArchive()}), FirstArchive + 30); },
                    "payload block 1 at offset 3000",
                    {}},
        TDamageCase{"PayloadOffsetBeyondTheFile",
                    [] { return WithLE32(EngineLauncher(), PayloadOffsetAt, 1234567); },
                    "kvr: file: the payload offset 1234567 in the marker points outside the file (3085 bytes)\n",
                    {}},
        TDamageCase{"PayloadOffsetZero",
                    [] { return WithLE32(EngineLauncher(), PayloadOffsetAt, 0); },
                    "kvr: file: the payload offset 0 in the marker points at the start of the file, not at a payload "
                    "(3085 bytes)\n",
                    {}},
        TDamageCase{"CutAtThePayloadOffset",
                    [] { return Cut(EngineLauncher(), ImageSize); },
                    "kvr: file: the payload offset 3000 is the end of the file: the payload is missing (the file is "
                    "cut short)\n",
                    {}},
        TDamageCase{"OnlyTheArchiveMagic",
                    [] { return BytesOf(std::string("SPIS\x1aLH5", 8)); },
                    "shorter than an archive header (8 bytes)",
                    {}},
        TDamageCase{"UnknownMethod",
                    [] {
                      return BuildArchive({Whole("ok.txt"), Coded("x.txt", BytesOf("abc"), 9, 3, 0)});
                    },
                    "x.txt: unknown method #9",
                    {"ok.txt"}},
        TDamageCase{"DecodesShorterThanItsSize",
                    [] {
                      // The checksum 266 is right for the four letters and the headers agree with
                      // the file, so nothing but the expanded length of 4 against 50000 gives the
                      // damage away. This is why list and info are expected to exit 0 here.
                      return BuildArchive(
                          {Coded("r.txt", BytesOf("ABCD"), cmRLE, 50000, 'A' + 'B' + 'C' + 'D'), Whole("ok.txt")});
                    },
                    "r.txt: expanded to 4 bytes, the header says 50000",
                    {"ok.txt"},
                    0},
        TDamageCase{"NegativeOriginalSize",
                    [] {
                      // The total of 5 covers the five bytes of ok.txt and takes no account of the
                      // -1, so ok.txt is still reached and written.
                      return BuildArchive({Coded("n.txt", LH5OfA(), cmLH5, -1, 'A'), Whole("ok.txt")}, "LH5", 5);
                    },
                    "n.txt: negative original size -1",
                    {"ok.txt"}},
        TDamageCase{
            "NegativeCompressedSize",
            [] {
              // This archive is built for its size alone: 21 + 25 + 6 + 5 = 57, the offset at
              // which neg.txt starts in the archive on the next line.
              const Bytes good = BuildArchive({Whole("ok.txt")}, "NON", 10);
              // The compressed size lies 12 bytes into an entry, here at 57 + 12 = 69, and becomes
              // -5. The entry before it is intact and must still be extracted.
              return WithLE32(BuildArchive({Whole("ok.txt"), Whole("neg.txt")}, "NON"), good.size() + 12, 0xFFFFFFFB);
            },
            "has a negative compressed size",
            {"ok.txt"}},
        TDamageCase{"SizeBeyondTheFile",
                    [] {
                      // The first entry starts at 21, so its compressed size is at 33. The value
                      // reaches far past the end of the file, which makes everything behind it
                      // part of big.txt: ok.txt is whole in the file but cannot be found, and
                      // nothing is written.
                      return WithLE32(BuildArchive({Whole("big.txt"), Whole("ok.txt")}, "NON"), 21 + 12, 0x7FFFFFFF);
                    },
                    "big.txt: data cut short",
                    {}}),
    [](const auto& param) { return std::string(param.param.Name); });

// extract -o keeps its file only when the block it read is sound, its size
// field as well as its archive; damage in another block leaves it be.
struct TOutputCase {
  const char* Name;
  std::function<Bytes()> File;
  int Block;
  // Kept and ExitCode are separate because they can disagree: a file that was read from a sound
  // block is kept although the damage elsewhere makes the status 1.
  bool Kept;
  int ExitCode;
};

void PrintTo(const TOutputCase& c, std::ostream* os) { *os << c.Name; }

class KvrExtractOutput : public ::testing::TestWithParam<TOutputCase> {};

// The pattern is written with / although the entry is Docs\a.txt, since kvr takes both separators.
// Both blocks hold an entry of that name, so --block alone decides which copy is read.
TEST_P(KvrExtractOutput, KeepsTheFileOnlyWhenTheBlockItReadIsSound) {
  const TOutputCase& c = GetParam();
  TTempDir dir;
  WriteFileBytes(dir / "file", c.File());
  const TKvrRun run = Kvr(dir, "extract file 'Docs/a.txt' -o one.bin --block " + std::to_string(c.Block));
  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Stderr;
  EXPECT_EQ(fs::exists(dir / "one.bin"), c.Kept) << run.Stderr;
  if (c.Kept) {
    EXPECT_EQ(TextOf(dir / "one.bin"), "A");
  }
}

// Block 2 says it is 50 bytes longer than the file holds.
Bytes Block2TooLong() {
  const Bytes file = Launcher({SoundArchive(), SoundArchive()});
  // Block 1 takes 3004 bytes of image and size field plus the archive itself, so the size field of
  // block 2 starts right behind that. It then declares 50 bytes more than the archive that
  // follows, which runs to the end of the file.
  return WithLE32(file, FirstArchive + SoundArchive().size(), static_cast<std::uint32_t>(SoundArchive().size() + 50));
}

Bytes Block2BadChecksum() {
  // The data expands to "A", whose checksum is 'A', so the 'B' in the header fails. The sizes are
  // all correct, and the damage stays unseen until that entry is expanded.
  return Launcher({SoundArchive(), BuildArchive({Coded("Docs\\a.txt", LH5OfA(), cmLH5, 1, 'B')})});
}

// A wrong size field is noticed while the blocks are being located, so it makes the status 1 even
// when the other block is read. A wrong checksum in the other block is never reached by this
// command, and the status is 0.
INSTANTIATE_TEST_SUITE_P(Kvr, KvrExtractOutput,
                         ::testing::Values(TOutputCase{"SizeFieldOfTheBlockRead", Block2TooLong, 2, false, 1},
                                           TOutputCase{"SizeFieldOfAnotherBlock", Block2TooLong, 1, true, 1},
                                           TOutputCase{"OnlyBlockTooLong",
                                                       [] {
                                                         return WithLE32(Launcher({SoundArchive()}), ImageSize,
                                                                         SoundArchive().size() + 50);
                                                       },
                                                       1, false, 1},
                                           TOutputCase{"ChecksumInTheBlockRead", Block2BadChecksum, 2, false, 1},
                                           TOutputCase{"ChecksumInAnotherBlock", Block2BadChecksum, 1, true, 0}),
                         [](const auto& param) { return std::string(param.param.Name); });

// On Linux every write to /dev/full fails with "No space left on device". Output is usually
// buffered, so the error may show up no sooner than at the last flush; a command that does not
// check that would print nothing and still report success.
TEST(KvrOutput, AFailedWriteOfStandardOutputFails) {
  TTempDir dir;
  WriteFileBytes(dir / "a.spis", SoundArchive());
  for (const char* command :
       {"list a.spis", "list --json a.spis", "test a.spis", "info a.spis", "extract a.spis 'Docs\\a.txt' -o -"}) {
    // This redirection comes after the helper's own one and replaces it, while standard error is
    // still captured for the check below.
    const TKvrRun run = Kvr(dir, std::string(command) + " >/dev/full");
    EXPECT_EQ(run.ExitCode, 1) << command;
    EXPECT_NE(run.Stderr.find("No space left on device"), std::string::npos) << command << ": " << run.Stderr;
  }
}

// Create, then what list and extract see of it.
struct TCreateCase {
  const char* Name;
  // Runs after the test has written a.txt, empty.txt and keep.spis, so it can add to them or link
  // to them.
  std::function<void(const TTempDir&)> Prepare;
  const char* Args;
  int ExitCode;
  // Paths are written with / because they are looked up on disk after extraction. The list is
  // complete: its length is compared with the number of files found.
  std::vector<std::pair<std::string, std::string>> Extracted;  // path below out/, content ("*": any)
  const char* Says;                                            // a piece of stderr
  const char* Feed = nullptr;                                  // piped into kvr
};

void PrintTo(const TCreateCase& c, std::ostream* os) { *os << c.Name; }

class KvrCreate : public ::testing::TestWithParam<TCreateCase> {};

// Failing cases name either keep.spis, which exists already, or new.spis, which does not. One
// shows that an old archive survives a refused create, the other that no new one is left.
// Successful cases write new.spis, and the archive is then extracted and tested.
TEST_P(KvrCreate, EveryInputComesBackOrTheOutputStaysAsItWas) {
  TTempDir dir;
  WriteFileBytes(dir / "a.txt", BytesOf("hello"));
  WriteFileBytes(dir / "empty.txt", {});
  // The content is no archive at all, so the slightest write to the file shows when it is compared
  // with "old".
  WriteFileBytes(dir / "keep.spis", BytesOf("old"));
  GetParam().Prepare(dir);
  const TKvrRun run = Kvr(dir, GetParam().Args, GetParam().Feed);
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Stderr;
  EXPECT_NE(run.Stderr.find(GetParam().Says), std::string::npos) << run.Stderr;
  EXPECT_EQ(TextOf(dir / "keep.spis"), "old");
  // Nothing was created in this case, so there is nothing to extract. An unexpected status has
  // been recorded above.
  if (run.ExitCode != 0) {
    EXPECT_FALSE(fs::exists(dir / "new.spis"));
    return;
  }
  fs::create_directory(dir / "out");
  ASSERT_EQ(Kvr(dir, "extract new.spis -C out").ExitCode, 0);
  // The files are counted first, as the loop below looks up the expected ones alone and would pass
  // over an extra one.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, GetParam().Extracted.size());
  for (const auto& [path, content] : GetParam().Extracted) {
    if (content == "*") {
      // The file came from /proc/self/stat, whose content differs from run to run. Files in /proc
      // report a size of 0, so a create that trusted the reported size would store nothing, and
      // this check would fail.
      EXPECT_GT(fs::file_size(dir / "out" / path), 0u) << path;  // whatever it held, read to its end
    } else {
      EXPECT_EQ(TextOf(dir / "out" / path), content) << path;
    }
  }
  EXPECT_EQ(Kvr(dir, "test new.spis").ExitCode, 0);
}

const auto NoPreparation = [](const TTempDir&) {};

// The arguments pass through C++ and then the shell, so four backslashes in an unquoted argument
// here arrive as one: a.txt=Docs\\\\a.txt names the entry Docs\a.txt. Status 2 stands for an error
// in the command line, and 1 for inputs that were understood but cannot be stored.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrCreate,
    ::testing::Values(
        TCreateCase{"EmptyLast",
                    NoPreparation,
                    "create new.spis a.txt empty.txt",
                    0,
                    {{"a.txt", "hello"}, {"empty.txt", ""}},
                    "empty entry empty.txt placed before a.txt"},
        TCreateCase{"OnlyEmpty", NoPreparation, "create new.spis empty.txt", 1, {}, "empty files alone"},
        TCreateCase{"Directory",
                    [](const TTempDir& d) {
                      // The files are expected as g and sub/f, so a folder given as INPUT lends
                      // its content and not its own name. A name after = puts one in front, as
                      // tree=T does in the Exclude case.
                      fs::create_directories(d / "tree" / "sub");
                      WriteFileBytes(d / "tree" / "sub" / "f", BytesOf("f"));
                      WriteFileBytes(d / "tree" / "g", BytesOf("g"));
                    },
                    "create new.spis tree a.txt=Docs\\\\a.txt",
                    0,
                    {{"g", "g"}, {"sub/f", "f"}, {"Docs/a.txt", "hello"}},
                    ""},
        // --exclude takes entry names as extract's patterns do; a folder's name leaves out its files.
        TCreateCase{"Exclude",
                    [](const TTempDir& d) {
                      // The pattern *.txt reaches into folders and ignores case, so it drops
                      // T/doc/n.TXT as well as a.txt. The pattern t/OBJ/ drops T/obj/deep/o two
                      // levels down. The options stand before, between and after the inputs and
                      // apply to all of them.
                      fs::create_directories(d / "tree" / "obj" / "deep");
                      fs::create_directories(d / "tree" / "doc");
                      WriteFileBytes(d / "tree" / "obj" / "deep" / "o", BytesOf("o"));
                      WriteFileBytes(d / "tree" / "doc" / "n.TXT", BytesOf("n"));
                      WriteFileBytes(d / "tree" / "doc" / "k.md", BytesOf("k"));
                      // This name begins like the excluded folder obj but is a file beside it, so
                      // it must stay.
                      WriteFileBytes(d / "tree" / "objx", BytesOf("x"));
                    },
                    "create new.spis --exclude '*.txt' tree=T --exclude 't/OBJ/' a.txt --exclude empty.txt",
                    0,
                    {{"T/doc/k.md", "k"}, {"T/objx", "x"}},
                    ""},
        TCreateCase{
            "ExcludeEverything", NoPreparation, "create new.spis a.txt --exclude '?.*'", 1, {}, "nothing to store"},
        // --files-from: one INPUT a line, blank lines and a Windows line end skipped, after the INPUTs given.
        TCreateCase{"FilesFrom",
                    [](const TTempDir& d) { WriteFileBytes(d / "list", BytesOf("a.txt=x/a.txt\r\n\n\nempty.txt\n")); },
                    "create new.spis --files-from list a.txt",
                    0,
                    {{"a.txt", "hello"}, {"x/a.txt", "hello"}, {"empty.txt", ""}},
                    ""},
        TCreateCase{"FilesFromStandardInput",
                    NoPreparation,
                    "create new.spis --files-from -",
                    0,
                    {{"a.txt", "hello"}},
                    "",
                    "echo a.txt"},
        TCreateCase{"FilesFromStandardInputTwice",
                    NoPreparation,
                    "create keep.spis --files-from - -- -=x",
                    2,
                    {},
                    "standard input (-) is named twice",
                    "echo a.txt"},
        TCreateCase{"NoInputAtAll", NoPreparation, "create keep.spis", 2, {}, "INPUT is required"},
        TCreateCase{"PipeAndProcFile",
                    NoPreparation,
                    "create new.spis /dev/stdin=piped.txt /proc/self/stat",
                    0,
                    {{"piped.txt", "hello"}, {"stat", "*"}},
                    "",
                    "cat a.txt"},
        TCreateCase{"StandardInput",
                    NoPreparation,
                    "create new.spis -- -=in/piped.txt",
                    0,
                    {{"in/piped.txt", "hello"}},
                    "",
                    "cat a.txt"},
        TCreateCase{
            "StandardInputTwice", NoPreparation, "create keep.spis -- -=one -=two", 2, {}, "named twice", "cat a.txt"},
        TCreateCase{"EqualsInPaths",
                    [](const TTempDir& d) {
                      // An argument that names something on disk is taken as that path before any
                      // = is read as FILE=NAME. So d=x is the folder and a=b.txt is the file,
                      // while d=x=P/ and a=b.txt=c/b.txt are split at their last = and give the
                      // content a second name.
                      fs::create_directories(d / "d=x");
                      WriteFileBytes(d / "d=x" / "f", BytesOf("f"));
                      WriteFileBytes(d / "a=b.txt", BytesOf("ab"));
                    },
                    "create new.spis d=x d=x=P/ a=b.txt a=b.txt=c/b.txt",
                    0,
                    {{"f", "f"}, {"P/f", "f"}, {"a=b.txt", "ab"}, {"c/b.txt", "ab"}},
                    ""},
        TCreateCase{"BackslashInFileName",
                    [](const TTempDir& d) {
                      fs::create_directories(d / "tree");
                      // Here the backslash is an ordinary character of a file name, but in an
                      // archive it separates folders. Stored as it is, the file would come back as
                      // slash.txt in a folder back, so create refuses the whole run.
                      WriteFileBytes(d / "tree" / "back\\slash.txt", BytesOf("b"));
                    },
                    "create keep.spis tree a.txt",
                    1,
                    {},
                    "tree/back\\slash.txt: the file name holds \\"},
        TCreateCase{"OutputIsInput", NoPreparation, "create keep.spis a.txt keep.spis", 1, {}, "is also an input"},
        TCreateCase{"LateUsageError", NoPreparation, "create keep.spis a.txt a.txt=", 2, {}, "empty name"},
        TCreateCase{"DuplicateName", NoPreparation, "create keep.spis a.txt empty.txt=A.TXT", 1, {}, "duplicate"},
        // Every clash is named, not only the first.
        TCreateCase{"EveryDuplicateNamed",
                    NoPreparation,
                    "create keep.spis a.txt empty.txt=A.TXT a.txt=b/c empty.txt=B\\\\C",
                    1,
                    {},
                    "kvr: duplicate entry name B\\C (from a.txt and empty.txt)\nkvr: 2 name clashes, named above"},
        TCreateCase{"FileAndFolder",
                    NoPreparation,
                    "create keep.spis a.txt=a empty.txt=A/b",
                    1,
                    {},
                    "kvr: entry name a is both a file and a folder of A\\b (from a.txt and empty.txt)\n"},
        TCreateCase{"FolderBeforeFile",
                    NoPreparation,
                    "create keep.spis a.txt=d/e/f empty.txt=D/E",
                    1,
                    {},
                    "kvr: entry name D\\E is both a file and a folder of d\\e\\f (from empty.txt and a.txt)\n"},
        TCreateCase{"SlashInName", NoPreparation, "create new.spis a.txt=docs/a.txt", 0, {{"docs/a.txt", "hello"}}, ""},
        TCreateCase{"DanglingLinkInFolder",
                    [](const TTempDir& d) {
                      fs::create_directories(d / "tree");
                      WriteFileBytes(d / "tree" / "f", BytesOf("f"));
                      // The target is looked up beside the link and does not exist. The rest of
                      // the tree is still stored: 21 bytes of header, 25 fixed bytes, one of name
                      // and one of data are the "1 bytes in 48" of the expected message.
                      fs::create_symlink("missing", d / "tree" / "gone");
                    },
                    "create new.spis tree",
                    0,
                    {{"f", "f"}},
                    "kvr: warning: tree/gone: skipped: a symbolic link to nothing\n"
                    "kvr: new.spis: 1 entry, 1 bytes in 48; 1 dangling symbolic link skipped\n"},
        TCreateCase{"DanglingLinkNamed",
                    [](const TTempDir& d) { fs::create_symlink("missing", d / "gone"); },
                    "create new.spis a.txt gone=x.txt",
                    0,
                    {{"a.txt", "hello"}},
                    "kvr: warning: gone: skipped: a symbolic link to nothing\n"},
        TCreateCase{"LinkBackToAFolderAbove",
                    [](const TTempDir& d) {
                      fs::create_directories(d / "tree" / "sub");
                      WriteFileBytes(d / "tree" / "sub" / "f", BytesOf("f"));
                      // The link is resolved from its own folder, tree/sub, so .. is tree and
                      // following it would visit the same files for ever. The loop is an error and
                      // not a warning, and keep.spis has to stay as it was.
                      fs::create_directory_symlink("..", d / "tree" / "sub" / "up");
                    },
                    "create keep.spis tree",
                    1,
                    {},
                    "kvr: tree/sub/up: a symbolic link loop: it leads back to tree, a folder that holds it\n"},
        TCreateCase{"LinksInALoop",
                    [](const TTempDir& d) {
                      // The two links point at each other, so neither leads to a file. This
                      // differs from a dangling link, which is skipped with a warning.
                      fs::create_symlink("y", d / "x");
                      fs::create_symlink("x", d / "y");
                    },
                    "create keep.spis a.txt x",
                    1,
                    {},
                    "kvr: x: a symbolic link loop: following it never ends\n"}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(KvrNames, ControlBytesAreEscapedAndJsonIsUtf8) {
  TTempDir dir;
  // The names hold an escape sequence that would change the terminal's colour, a line end that
  // would fake a second line of the list, and two bytes above ASCII. In code page 1252 the byte
  // 0xE9 is é, and 0x81 stands for no character.
  WriteFileBytes(dir / "names.spis",
                 BuildArchive({TTestEntry("red\x1b[31m", BytesOf("1")), TTestEntry("line\nforged", BytesOf("2")),
                               TTestEntry("caf\xe9\x81", BytesOf("3"))}));
  // Success is required here: such names are shown in escaped form and are no reason for list to
  // fail.
  const TKvrRun list = Kvr(dir, "list names.spis");
  ASSERT_EQ(list.ExitCode, 0) << list.Stderr;
  EXPECT_EQ(list.Stdout.find('\x1b'), std::string::npos);
  EXPECT_NE(list.Stdout.find("red\\033[31m\n"), std::string::npos) << list.Stdout;
  EXPECT_NE(list.Stdout.find("line\\nforged\n"), std::string::npos);
  // The byte 0x81 becomes the control character U+0081, whose UTF-8 bytes C2 81 are printed as the
  // octal escapes \302\201. The é is printable and appears as plain UTF-8.
  EXPECT_NE(list.Stdout.find("caf\xc3\xa9\\302\\201\n"), std::string::npos);  // é, then the undefined 0x81

  const TKvrRun json = Kvr(dir, "list --json names.spis");
  ASSERT_EQ(json.ExitCode, 0) << json.Stderr;
  const auto entries = nlohmann::json::parse(json.Stdout);
  ASSERT_EQ(entries.size(), 3u);
  // The parser has already undone JSON's own escapes, so the names are compared with their real
  // characters and not with the form list prints.
  EXPECT_EQ(entries[0]["name"], "red\x1b[31m");
  EXPECT_EQ(entries[1]["name"], "line\nforged");
  EXPECT_EQ(entries[2]["name"], "caf\xc3\xa9\xc2\x81");
  // This is where the third entry's header starts: 21 bytes of archive header, then two entries of
  // 25 fixed bytes each, with names of 8 and 11 bytes and one byte of data apiece, 92 in all.
  EXPECT_EQ(entries[2]["offset"], 21 + 2 * 25 + 8 + 1 + 11 + 1);
  EXPECT_EQ(entries[0]["method"], "NON");
}

// Names and words of the command line that hold ESC, in every kind of
// message: none reaches the terminal raw.
class KvrMessages : public ::testing::TestWithParam<const char*> {};

// Two checks are needed together. No raw ESC may appear on either stream, and the escaped form
// must appear in the message, so simply dropping the character from the text would not pass.
TEST_P(KvrMessages, EscapeControlCharacters) {
  TTempDir dir;
  WriteFileBytes(dir / "a.spis", SoundArchive());
  const TKvrRun run = Kvr(dir, GetParam());
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ((run.Stdout + run.Stderr).find('\x1b'), std::string::npos) << run.Stderr;
  EXPECT_NE(run.Stderr.find("\\033"), std::string::npos) << run.Stderr;
}

// The single quotes carry the ESC byte through the shell unchanged. No naming function is given,
// so the tests get numbers for names; these arguments hold characters that a test name may not
// have.
INSTANTIATE_TEST_SUITE_P(Kvr, KvrMessages,
                         ::testing::Values("list 'no\x1b[31m.spis'", "create new.spis 'no\x1b[31m.txt'",
                                           "extract a.spis 'no\x1b[31m'", "'list\x1b[31m' a.spis",
                                           "list a.spis '--no\x1b[31m'", "list a.spis --codepage 'cp\x1b[31m'",
                                           "test a.spis --key 'k\x1b[31m'",
                                           "build -o new.exe a.spis --image 'no\x1b[31m.exe'"));

// The files of Root (relative path in UTF-8, contents).
std::map<std::string, std::string> TreeOf(const fs::path& Root) {
  // A map keeps its keys sorted, so two trees compare equal whatever order their folders were
  // walked in. Folders are not recorded themselves: an empty one makes no difference.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(Root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), Root).string()] = TextOf(entry.path());
  }
  return files;
}

struct TCodePageCase {
  const char* Name;
  const char* CodePage;
  std::vector<std::string> Files;  // relative paths, UTF-8
};

void PrintTo(const TCodePageCase& c, std::ostream* os) { *os << c.Name; }

class KvrNameRoundTrip : public ::testing::TestWithParam<TCodePageCase> {};

// A tree made into an archive in a code page and extracted again is the
// same tree, its names in UTF-8 as they went in. In code page 932 the
// second byte of many characters is the byte of \, which is no folder
// separator there.
TEST_P(KvrNameRoundTrip, ExtractGivesBackTheNamesCreateRead) {
  const TCodePageCase& c = GetParam();
  TTempDir dir;
  for (const std::string& file : c.Files) {
    fs::create_directories((dir / "src" / file).parent_path());
    // Each file's content is its own path, so two files whose names were swapped on the way would
    // be noticed.
    WriteFileBytes(dir / "src" / file, BytesOf("contents of " + file));
  }
  const std::string codePage = std::string(" --codepage ") + c.CodePage;
  const TKvrRun create = Kvr(dir, "create -m store names.spis src" + codePage);
  ASSERT_EQ(create.ExitCode, 0) << create.Stderr;
  const TKvrRun test = Kvr(dir, "test names.spis" + codePage);
  EXPECT_EQ(test.ExitCode, 0) << test.Stdout << test.Stderr;
  const TKvrRun list = Kvr(dir, "list names.spis" + codePage);
  for (std::string file : c.Files) {
    std::replace(file.begin(), file.end(), '/', '\\');
    EXPECT_NE(list.Stdout.find(file), std::string::npos) << file << " in " << list.Stdout;
  }

  fs::create_directory(dir / "out");
  const TKvrRun extract = Kvr(dir, "extract names.spis -C out" + codePage);

  ASSERT_EQ(extract.ExitCode, 0) << extract.Stderr;
  EXPECT_EQ(TreeOf(dir / "out"), TreeOf(dir / "src"));
}

// In the Japanese names, ソ is coded 83 5C and 表 is coded 95 5C, and 5C is the code of the
// backslash. Code that looked for the separator byte by byte would split these names in the
// middle. The last file mixes a plain ASCII folder with such a name.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrNameRoundTrip,
    ::testing::Values(TCodePageCase{"Latin1", "1252", {"Ünï/café.txt", "Grüße/naïve résumé.txt", "plain/a.txt"}},
                      TCodePageCase{"Japanese",
                                    "932",
                                    {"ソフト/表示.txt", "能力/予定/構造.txt", "ダウンロード/十.txt", "ascii/表.txt"}},
                      TCodePageCase{"Cyrillic", "1251", {"Установка/файл.txt", "Программы/Ёлка.txt"}}),
    [](const auto& param) { return std::string(param.param.Name); });

// A name that is no text in the archive's code page (a lead byte of 932
// with nothing behind it) is a finding naming the entry, and no file.
TEST(KvrNames, ANameTheCodePageCannotReadIsAFinding) {
  TTempDir dir;
  WriteFileBytes(dir / "bad.spis",
                 BuildArchive({TTestEntry("ok.txt", BytesOf("1")), TTestEntry("cut\x83", BytesOf("2"))}));

  // Both commands run on the same archive before anything is checked, so a failure of one does not
  // hide what the other said.
  fs::create_directory(dir / "out");
  const TKvrRun extract = Kvr(dir, "extract bad.spis -C out --codepage 932");
  const TKvrRun test = Kvr(dir, "test bad.spis --codepage 932");

  EXPECT_EQ(extract.ExitCode, 1);
  EXPECT_NE(extract.Stderr.find("not a name in code page CP932, not extracted"), std::string::npos) << extract.Stderr;
  // The sound entry is still written and the unreadable one leaves no file under any other name
  // either, as the whole tree is compared.
  EXPECT_EQ(TreeOf(dir / "out"), (std::map<std::string, std::string>{{"ok.txt", "1"}}));
  EXPECT_EQ(test.ExitCode, 1);
  EXPECT_NE(test.Stdout.find("not a name in code page CP932"), std::string::npos) << test.Stdout;
}

TEST(KvrExtract, HostileNamesAreRefusedAndNothingLeavesTheFolder) {
  TTempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "outside");
  // The link lies inside the output folder and leads out of it. The entry link\planted has an
  // ordinary looking name, so checking names is not enough: the folders on disk have to be looked
  // at as well.
  fs::create_directory_symlink(dir / "outside", dir / "out" / "link");
  WriteFileBytes(dir / "out" / "kept.txt", BytesOf("mine"));
  // Seven of the names must not be written: one climbs up, one is absolute, one names a drive, one
  // has an empty segment, one a segment of a single dot, one a /, and one goes through the link.
  // The last two entries are ordinary, and they show that the bad ones do not stop the rest.
  WriteFileBytes(dir / "h.spis",
                 BuildArchive({TTestEntry("..\\up", BytesOf("x")), TTestEntry("\\abs", BytesOf("x")),
                               TTestEntry("C:drive", BytesOf("x")), TTestEntry("a\\\\b", BytesOf("x")),
                               TTestEntry("a\\.\\b", BytesOf("x")), TTestEntry("a/b", BytesOf("x")),
                               TTestEntry("link\\planted", BytesOf("x")), TTestEntry("Ok\\File.txt", BytesOf("fine")),
                               TTestEntry("kept.txt", BytesOf("theirs"))}));
  // The option -k protects the file that is already there: kept.txt keeps "mine" although the
  // archive has an entry of that name. The status is 1 because of the refused names.
  const TKvrRun run = Kvr(dir, "extract -k h.spis -C out");
  EXPECT_EQ(run.ExitCode, 1);
  for (const char* reason : {"\"..\" segment", "absolute name", "drive letter", "empty path segment", "slash"}) {
    EXPECT_NE(run.Stderr.find(reason), std::string::npos) << reason << "\n" << run.Stderr;
  }
  // The folder behind the link is still empty, which shows that link\planted was not written
  // through it.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(TextOf(dir / "out" / "Ok" / "File.txt"), "fine");
  EXPECT_EQ(TextOf(dir / "out" / "kept.txt"), "mine");

  // Patterns: ASCII case ignored, a folder takes its entries; one that takes
  // nothing fails the run.
  fs::remove_all(dir / "out" / "Ok");
  // The status is 0 although the archive still holds the bad names, because the pattern does not
  // select them.
  EXPECT_EQ(Kvr(dir, "extract h.spis -C out 'ok'").ExitCode, 0);
  EXPECT_EQ(TextOf(dir / "out" / "Ok" / "File.txt"), "fine");
  fs::remove_all(dir / "out" / "Ok");
  EXPECT_EQ(Kvr(dir, "extract h.spis -C out 'OK/*.txt'").ExitCode, 0);
  EXPECT_EQ(TextOf(dir / "out" / "Ok" / "File.txt"), "fine");
  // The first pattern takes Ok\File.txt and the second takes nothing. The message must name the
  // second, and one pattern that found its entry does not make up for it.
  const TKvrRun none = Kvr(dir, "extract h.spis -C out -- 'o?\\*.txt' nothing");
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_NE(none.Stderr.find("nothing: no entry matches"), std::string::npos) << none.Stderr;
}

// An RLE entry of 512 MiB from a few MiB of runs: a SIGTERM while it is
// written must remove the temporary file and end kvr by the signal.
TEST(KvrSignals, TermDuringExtractRemovesTheTemporaryFile) {
  TTempDir dir;
  Bytes runs;
  // 512 << 20 is 536870912, which still fits the signed 32 bits of the header field. Writing that
  // much takes long enough for the signal to arrive in the middle.
  const std::int32_t size = 512 << 20;
  // Each group of three bytes stands for 255 bytes of output, so 2105377 groups, about 6 MB, cover
  // the size. The last group goes past the end by 223 bytes.
  for (std::int64_t left = size; left > 0; left -= 255) runs.insert(runs.end(), {'A', 148, 255});
  WriteFileBytes(dir / "big.spis", BuildArchive({Coded("big", runs, cmRLE, size, 0)}));

  // The Kvr helper would wait for the end of the command and has a shell in between. The signal
  // needs the process id of kvr itself, so the test starts it directly.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test. If exec fails it leaves through _exit, which runs no
  // exit handlers and flushes no buffers inherited from the test program; 127 is then a plain exit
  // and fails the signal check below.
  if (child == 0) {
    ::chdir(dir.Path().c_str());
    ::execl(KVR_TOOL, KVR_TOOL, "extract", "big.spis", "big", "-o", "big.bin", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool seen = false;
  // The signal is held back until the temporary file exists, as before that there would be nothing
  // to clean up. The wait is at most 20000 rounds of 200 microseconds or more, so some four
  // seconds at the least before the test gives up.
  for (int i = 0; i < 20000 && !seen; ++i) {
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      // rfind with position 0 tests for the beginning of the name. The temporary file is known by
      // the output's name followed by .kvr- and an ending the test does not depend on.
      seen = seen || entry.path().filename().string().rfind("big.bin.kvr-", 0) == 0;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGTERM);
  // The child is ended and waited for before the assertion on seen, which would leave the function
  // and could otherwise leave kvr running. After waitpid, nothing can write to the folder any
  // more.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  // kvr must clean up and then die of the signal itself. A plain exit, even with a failing status,
  // would hide from a calling shell that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    // Searching for big.bin finds the finished output as well as its temporary file, and neither
    // may be there. The archive big.spis does not match.
    EXPECT_EQ(entry.path().filename().string().find("big.bin"), std::string::npos) << entry.path();
  }
}

// "kvr create ... -v | head -1": the reader of standard error is gone
// before the first line, which ends kvr by SIGPIPE while the archive is
// being written; the old archive stays and no temporary file is left.
TEST(KvrSignals, ClosedPipeDuringCreateRemovesTheTemporaryFile) {
  TTempDir dir;
  WriteFileBytes(dir / "a.txt", BytesOf("hello"));
  WriteFileBytes(dir / "new.spis", BytesOf("old"));
  // The read end is closed before the fork, so no process can ever read from the pipe. The first
  // write to it fails for certain, without the timing that a real "head -1" would bring in.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[0]);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Standard error becomes the broken pipe, and the option -v makes create write a line to it.
  // SIGPIPE is set to its default because an ignored signal stays ignored through exec, and the
  // write would then merely return an error.
  if (child == 0) {
    ::chdir(dir.Path().c_str());
    ::dup2(pipeEnds[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(KVR_TOOL, KVR_TOOL, "create", "new.spis", "a.txt", "-v", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The old archive is checked next: new.spis existed before and must still hold "old", so the new
  // one may not take its place until it is complete.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_EQ(TextOf(dir / "new.spis"), "old");
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".kvr-"), std::string::npos) << entry.path();
  }
}

// Text that codes well, and random bytes that do not: stored instead.
Bytes TextBytes() {
  std::string text;
  // The lines repeat every 17, which gives each coding method long matches to work with.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 17) + " of the installer's read-me\n";
  return BytesOf(text);
}

Bytes RandomBytes() {
  Bytes bytes(50000);
  // The seed is fixed, so every call returns the same bytes. The test below relies on this when it
  // compares the extracted file with a fresh call.
  std::uint32_t x = 12345;
  // Bits 23 to 30 of the state are used. The low bits of such a generator repeat after short
  // periods, and bytes made of them could be compressed after all.
  for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 23);
  return bytes;
}

class KvrCreateMethod : public ::testing::TestWithParam<const char*> {};

// For each method a plain and a locked archive are made from the same two files. The text gets
// smaller and is coded, while the noise does not and is stored, so both kinds of entry pass
// through create, test and extract together.
TEST_P(KvrCreateMethod, CodedEntriesCheckOutAndLockedOnesNeedTheirKey) {
  TTempDir dir;
  WriteFileBytes(dir / "text.txt", TextBytes());
  WriteFileBytes(dir / "noise.bin", RandomBytes());
  const std::string method = GetParam();
  const TKvrRun plain = Kvr(dir, "create -v -m " + method + " plain.spis text.txt noise.bin");
  ASSERT_EQ(plain.ExitCode, 0) << plain.Stderr;
  EXPECT_NE(plain.Stderr.find("noise.bin: 50000 bytes, stored"), std::string::npos) << plain.Stderr;
  const TKvrRun test = Kvr(dir, "test plain.spis");
  EXPECT_EQ(test.ExitCode, 0) << test.Stdout;
  // With the method "store" the text is stored as well, and the verdict is STORED in place of OK.
  // The status is 0 in both cases.
  EXPECT_NE(test.Stdout.find(method == "store" ? "STORED  text.txt" : "OK      text.txt"), std::string::npos)
      << test.Stdout;

  ASSERT_EQ(Kvr(dir, "create -m " + method + " --key 0x5EC2E7 locked.spis text.txt noise.bin").ExitCode, 0);
  fs::create_directory(dir / "out");
  ASSERT_EQ(Kvr(dir, "extract --key 0x5EC2E7 locked.spis -C out").ExitCode, 0);
  // The whole content is compared, not just the verdict, so locking and unlocking are shown to
  // undo each other.
  EXPECT_EQ(ReadFileBytes(dir / "out" / "text.txt"), TextBytes());
  EXPECT_EQ(ReadFileBytes(dir / "out" / "noise.bin"), RandomBytes());
  EXPECT_EQ(Kvr(dir, "test --key 0x5EC2E7 locked.spis").ExitCode, 0);
  // A stored entry is not locked, so an archive made with "store" reads without a key and there is
  // no failure to look for.
  if (method != "store") {
    const TKvrRun keyless = Kvr(dir, "test locked.spis");
    EXPECT_EQ(keyless.ExitCode, 1);
    EXPECT_NE(keyless.Stdout.find("EInvalidKey"), std::string::npos) << keyless.Stdout;
  }
}

INSTANTIATE_TEST_SUITE_P(Kvr, KvrCreateMethod, ::testing::Values("lh5", "lh1", "rle", "store"));

// Random bytes do not get smaller: they are stored, which the format gives
// no checksum, unless --no-store codes them anyway. Then a byte changed in
// the archive is found.
class KvrNoStore : public ::testing::TestWithParam<const char*> {};

TEST_P(KvrNoStore, EveryEntryCarriesAChecksum) {
  TTempDir dir;
  Bytes noise(20000);
  std::uint32_t state = 12345;
  for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  WriteFileBytes(dir / "noise.bin", noise);
  const std::string method = std::string(" -m ") + GetParam();

  // The first archive is made without the option, to show the default: the entry is stored, and
  // the report of "test" points to --no-store as the remedy.
  ASSERT_EQ(Kvr(dir, "create stored.spis noise.bin" + method).ExitCode, 0);
  const TKvrRun stored = Kvr(dir, "test stored.spis");
  EXPECT_NE(stored.Stdout.find("STORED"), std::string::npos) << stored.Stdout;
  EXPECT_NE(stored.Stdout.find("--no-store"), std::string::npos) << stored.Stdout;

  // The same input is now coded although that saves nothing. The report changes from one stored
  // entry to one that is OK, which means it has a checksum.
  const TKvrRun create = Kvr(dir, "create coded.spis noise.bin --no-store" + method);
  ASSERT_EQ(create.ExitCode, 0) << create.Stderr;
  const TKvrRun coded = Kvr(dir, "test coded.spis");
  EXPECT_EQ(coded.ExitCode, 0) << coded.Stdout;
  EXPECT_NE(coded.Stdout.find("1 entries tested: 1 OK, 0 stored (not verifiable), 0 failed"), std::string::npos)
      << coded.Stdout;
  Bytes archive = ReadFileBytes(dir / "coded.spis");
  // The archive ends with the data of its single entry, which is far longer than 100 bytes, so
  // this byte belongs to the coded data and not to a header. Flipping one bit always changes the
  // byte, whatever it was.
  archive[archive.size() - 100] ^= 0x10;
  WriteFileBytes(dir / "coded.spis", archive);
  const TKvrRun damaged = Kvr(dir, "test coded.spis");
  EXPECT_EQ(damaged.ExitCode, 1);
  EXPECT_NE(damaged.Stdout.find("FAILED"), std::string::npos) << damaged.Stdout;
}

INSTANTIATE_TEST_SUITE_P(Kvr, KvrNoStore, ::testing::Values("lh5", "lh1", "rle"));

// A locked entry that does not check out: without a key kvr asks for one;
// with a key it cannot tell a wrong key from damaged data, and says both.
struct TLockedCase {
  const char* Name;
  const char* Args;
  const char* Says;  // a piece of standard output and standard error
};

void PrintTo(const TLockedCase& c, std::ostream* os) { *os << c.Name; }

class KvrLockedEntry : public ::testing::TestWithParam<TLockedCase> {};

// Every case runs against the same three things: locked.spis, a damaged copy of it, and an empty
// folder out. The piece of text is looked for in both streams, because "test" reports on one and
// extract on the other.
TEST_P(KvrLockedEntry, SaysWhatAFailureWithAKeyCanMean) {
  TTempDir dir;
  WriteFileBytes(dir / "text.txt", TextBytes());
  ASSERT_EQ(Kvr(dir, "create --key 0x5EC2E7 locked.spis text.txt").ExitCode, 0);
  Bytes damaged = ReadFileBytes(dir / "locked.spis");
  // The data starts at 21 + 25 + 8 = 54, behind the archive header, the fixed part of the entry
  // and the eight letters of its name. The change is made 20 bytes further on, at offset 74.
  damaged[21 + 25 + 8 + 20] ^= 0x10;  // inside the data of text.txt
  WriteFileBytes(dir / "damaged.spis", damaged);
  fs::create_directory(dir / "out");
  const TKvrRun run = Kvr(dir, GetParam().Args);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE((run.Stdout + run.Stderr).find(GetParam().Says), std::string::npos) << run.Stdout << run.Stderr;
  // Data that failed its check must not be left on disk, as nothing in the file itself would show
  // that it is wrong.
  EXPECT_FALSE(fs::exists(dir / "out" / "text.txt"));
}

// A wrong key and damaged data get the same words, while a missing key gets its own message. The
// wrong keys are the right one plus one, and a negative number, which is a key like any other.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrLockedEntry,
    ::testing::Values(
        TLockedCase{"NoKey", "test locked.spis", "FAILED  text.txt: EInvalidKey: File locked -- valid key required\n"},
        TLockedCase{"WrongKey", "test --key 0x5EC2E8 locked.spis",
                    "FAILED  text.txt: EInvalidKey: wrong key or damaged data\n"},
        TLockedCase{"DamagedWithItsKey", "test --key 0x5EC2E7 damaged.spis",
                    "FAILED  text.txt: EInvalidKey: wrong key or damaged data\n"},
        TLockedCase{"ExtractDamagedWithItsKey", "extract --key 0x5EC2E7 damaged.spis -C out",
                    "kvr: damaged.spis: text.txt: EInvalidKey: wrong key or damaged data, not extracted\n"},
        TLockedCase{"ExtractWithWrongKey", "extract --key -5 locked.spis -C out",
                    "text.txt: EInvalidKey: wrong key or damaged data, not extracted\n"}),
    [](const auto& param) { return std::string(param.param.Name); });

// Files with other modification times give the same archive when
// SOURCE_DATE_EPOCH is set; "pack" makes a launcher file that checks out.
TEST(KvrPack, SameInputsGiveTheSameBytesAndALauncherThatChecksOut) {
  TTempDir dir;
  for (const char* tree : {"one", "two"}) {
    fs::create_directories(dir / tree / "docs");
    WriteFileBytes(dir / tree / "docs" / "readme.txt", TextBytes());
    WriteFileBytes(dir / tree / "setup.ini", BytesOf("[setup]\n"));
  }
  // The two trees hold the same files with the same content. This one date, 50 hours earlier, is
  // what makes the first pair of archives differ; without the difference the comparison after
  // SOURCE_DATE_EPOCH is set would prove little.
  fs::last_write_time(dir / "two" / "setup.ini", fs::file_time_type::clock::now() - std::chrono::hours(50));
  ASSERT_EQ(Kvr(dir, "create one.spis one").ExitCode, 0);
  ASSERT_EQ(Kvr(dir, "create two.spis two").ExitCode, 0);
  EXPECT_NE(ReadFileBytes(dir / "one.spis"), ReadFileBytes(dir / "two.spis"));
  // The variable stands in front of each command and so applies to that command alone. The Kvr
  // helper puts its own text there, so this line calls the shell itself.
  ASSERT_EQ(system(("cd " + Quoted(dir.Path().string()) + " && SOURCE_DATE_EPOCH=1700000000 " + Quoted(KVR_TOOL) +
                    " create one.spis one && SOURCE_DATE_EPOCH=1700000000 " + Quoted(KVR_TOOL) + " create two.spis two")
                       .c_str()),
            0);
  EXPECT_EQ(ReadFileBytes(dir / "one.spis"), ReadFileBytes(dir / "two.spis"));
  // A value that is no number is an error of the command line, status 2. It is not quietly
  // ignored, which would bring the files' own dates back into the archive.
  EXPECT_EQ(WEXITSTATUS(system(("cd " + Quoted(dir.Path().string()) + " && SOURCE_DATE_EPOCH=soon " + Quoted(KVR_TOOL) +
                                " create -q one.spis one 2>/dev/null")
                                   .c_str())),
            2);

  Bytes image(5000, 0x90);
  // The marker is the unpatched one with X at its end, as in BareImage, but at another offset in
  // an image of another size, so pack has to search for it.
  std::memcpy(image.data() + 300, "KVR_SIZEX", 9);
  // Setup.exe is the image and setup.exe, written by pack below, is the result. They are two files
  // here because the file system tells the cases apart.
  WriteFileBytes(dir / "Setup.exe", image);
  WriteFileBytes(dir / "engine.exe", TextBytes());
  const TKvrRun pack = Kvr(dir, "pack --image Setup.exe --engine engine.exe -o setup.exe one --data two");
  ASSERT_EQ(pack.ExitCode, 0) << pack.Stderr;
  const TKvrRun test = Kvr(dir, "test setup.exe");
  EXPECT_EQ(test.ExitCode, 0) << test.Stdout;
  // The first block holds the engine and the two files of one, the second the two files of two.
  // The engine and both readme.txt are coded and OK. Both setup.ini have eight bytes, too few to
  // get smaller, and are stored.
  EXPECT_NE(test.Stdout.find("5 entries tested: 3 OK, 2 stored (not verifiable), 0 failed; 0 findings"),
            std::string::npos)
      << test.Stdout;
  const TKvrRun json = Kvr(dir, "list --json setup.exe");
  const auto entries = nlohmann::json::parse(json.Stdout);
  EXPECT_EQ(entries[0]["name"], EngineName);
  EXPECT_EQ(entries[0]["method"], "LH5");
  // Blocks are numbered from 1, and the entries of all blocks form one list. The fifth entry is
  // the last one of the second block.
  EXPECT_EQ(entries[4]["block"], 2);
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".kvr-"), std::string::npos) << entry.path();
  }
}

// Entry names: create refuses what Windows cannot create or would read as
// something else (given as FILE=NAME, with \ between folders), build refuses
// an archive made by other means that holds it, test reports it, and all
// three take the rest.
struct TNameCase {
  const char* Label;
  std::string Name;
  const char* Says;  // a piece of the reason; null for a name both take
  // TestOnly: no FILE=NAME gives it; CreateOnly: a length, which test does not judge
  enum { Both, TestOnly, CreateOnly } Where = Both;
};

void PrintTo(const TNameCase& c, std::ostream* os) { *os << c.Label; }

class KvrEntryNames : public ::testing::TestWithParam<TNameCase> {};

// Create gets the name through the command line, build and "test" through an archive made by the
// test's own writer, which puts any name in. All of them have to agree on the verdict, except
// where the case says otherwise.
TEST_P(KvrEntryNames, CreateRefusesAndTestReportsWhatWindowsCannotCreate) {
  const TNameCase& c = GetParam();
  TTempDir dir;
  WriteFileBytes(dir / "a.txt", BytesOf("hello"));
  if (c.Where != TNameCase::TestOnly) {
    const TKvrRun create = Kvr(dir, "create new.spis " + Quoted("a.txt=" + c.Name));
    EXPECT_EQ(create.ExitCode, c.Says ? 1 : 0) << create.Stderr;
    if (c.Says) {
      // The message starts with the input file, so a user who gave many inputs can see which one
      // has the bad name.
      EXPECT_NE(create.Stderr.find("a.txt: entry name"), std::string::npos) << create.Stderr;
      EXPECT_NE(create.Stderr.find(c.Says), std::string::npos) << create.Stderr;
      EXPECT_FALSE(fs::exists(dir / "new.spis"));
    }
  }
  WriteFileBytes(dir / "made.spis", BuildArchive({TTestEntry(c.Name, BytesOf("x"))}));
  Bytes image(3000, 0x90);
  std::memcpy(image.data() + 100, "KVR_SIZEX", 9);
  WriteFileBytes(dir / "image", image);
  // This archive goes first and brings the engine, so that a refusal by build comes from the name
  // in made.spis and not from a missing engine.
  WriteFileBytes(dir / "first.spis", SoundArchive());
  const TKvrRun build = Kvr(dir, "build --image image -o setup.exe first.spis made.spis");
  EXPECT_EQ(build.ExitCode, c.Says ? 1 : 0) << build.Stderr;
  // For a name that is accepted the text searched for is empty. An empty text is found at position
  // 0 in any string, so the check passes.
  EXPECT_NE(build.Stderr.find(c.Says ? c.Says : ""), std::string::npos) << build.Stderr;
  // A name that is too long is refused by create and build, but "test" has nothing to say about
  // it, so its run is left out.
  if (c.Where == TNameCase::CreateOnly) return;
  const TKvrRun test = Kvr(dir, "test made.spis");
  EXPECT_EQ(test.ExitCode, c.Says ? 1 : 0) << test.Stdout;
  if (c.Says) {
    EXPECT_NE(test.Stdout.find("FINDING made.spis: "), std::string::npos) << test.Stdout;
    EXPECT_NE(test.Stdout.find(c.Says), std::string::npos) << test.Stdout;
  }
}

// Device names are matched by the part before the dot, in any case and in any folder: aux.txt,
// Lpt9.log and the folder nul are reserved, while CONSOLE.txt, com10 and icon.png are ordinary.
// The length limit is tried from both sides, with 180 characters and with 100 + 1 + 80 = 181.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrEntryNames,
    ::testing::Values(
        TNameCase{"Con", "CON", "reserved device name"}, TNameCase{"AuxTxt", "aux.txt", "reserved device name"},
        TNameCase{"Lpt9InAFolder", "Logs\\Lpt9.log", "\"Lpt9.log\" is a reserved device name"},
        TNameCase{"NulAsFolder", "nul\\x.txt", "reserved device name"},
        TNameCase{"Question", "q?.txt", "the character ?"}, TNameCase{"Less", "a<b.txt", "the character <"},
        TNameCase{"Colon", "colon:x.txt", "the character :"}, TNameCase{"Pipe", "a|b", "the character |"},
        TNameCase{"Quote", "say\"hi\"", "the character \""}, TNameCase{"Star", "*.txt", "the character *"},
        TNameCase{"Tab", "tab\there", "control character"},
        TNameCase{"TrailingDot", "dot.", "ends in a dot or a space"},
        TNameCase{"TrailingSpaceOnFolder", "dir \\f", "ends in a dot or a space"},
        TNameCase{"DotDot", "..\\evil.txt", "\"..\" segment", TNameCase::TestOnly},
        TNameCase{"Drive", "C:\\evil.txt", "drive letter", TNameCase::TestOnly},
        TNameCase{"Absolute", "\\evil.txt", "absolute name", TNameCase::TestOnly},
        TNameCase{"Console", "CONSOLE.txt", nullptr}, TNameCase{"Com10", "com10", nullptr},
        TNameCase{"ConInside", "icon.png", nullptr}, TNameCase{"Nested", "Docs\\v1.2\\read me.txt", nullptr},
        TNameCase{"Longest", std::string(180, 'n'), nullptr},
        TNameCase{"TooLong", std::string(100, 'n') + "\\" + std::string(80, 'n'), "181 characters, more than the 180",
                  TNameCase::CreateOnly}),
    [](const auto& param) { return std::string(param.param.Label); });

// Each thing create cannot keep is named once and counted; -q keeps quiet
// about all of it.
TEST(KvrCreateWarnings, WarnsOfWhatTheArchiveCannotHold) {
  TTempDir dir;
  fs::create_directories(dir / "tree" / "empty");
  WriteFileBytes(dir / "tree" / "text.txt", TextBytes());
  WriteFileBytes(dir / "tree" / "noise.bin", RandomBytes());
  // Opening a pipe like this for reading waits until somebody writes to it, so a create that did
  // not look at the type of the file would hang here.
  ASSERT_EQ(::mkfifo((dir / "tree" / "fifo").c_str(), 0600), 0);
  // A key is given so that noise.bin, which is stored for being incompressible, also counts as an
  // entry that was not locked.
  const TKvrRun run = Kvr(dir, "create --key 7 new.spis tree");
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  // The pieces cover a warning for each thing and then the summary with its counts. None of it is
  // a failure: the status above is 0.
  for (const char* said : {"warning: tree/empty: empty folder not stored", "warning: tree/fifo: skipped",
                           "warning: noise.bin: stored: not locked, not checksummed", "new.spis: 2 entries, ",
                           "; 1 empty folder not stored, 1 special file skipped, 1 entry "
                           "stored in the clear\n"}) {
    EXPECT_NE(run.Stderr.find(said), std::string::npos) << said << "\n" << run.Stderr;
  }
  // This file was coded and locked without any loss, so no warning may mention it.
  EXPECT_EQ(run.Stderr.find("text.txt"), std::string::npos) << run.Stderr;
  // The second run replaces the archive of the first. It meets the same four things to warn about,
  // or counts them, and must stay completely silent.
  const TKvrRun quiet = Kvr(dir, "create new.spis tree -q --key 7");
  EXPECT_EQ(quiet.ExitCode, 0);
  EXPECT_EQ(quiet.Stderr, "");
}

// A winter and a summer date, at even seconds (the format keeps two-second
// steps): extract gives the files these times again, also through -o.
TEST(KvrExtract, FilesGetTheirEntriesDates) {
  TTempDir dir;
  fs::create_directories(dir / "tree" / "sub");
  // The fields run from seconds up to years, with months counted from 0 and years from 1900: the
  // first is 3 January 2001, 04:05:06. The -1 leaves it to mktime whether summer time applies,
  // which is why one date is taken from each half of the year.
  const std::pair<const char*, std::tm> files[] = {{"winter.txt", {6, 5, 4, 3, 0, 101, 0, 0, -1, 0, nullptr}},
                                                   {"sub/summer.txt", {58, 59, 23, 30, 6, 124, 0, 0, -1, 0, nullptr}}};
  // The pair is copied because mktime may adjust the structure it is given, and the array is
  // const.
  for (auto [name, when] : files) {
    WriteFileBytes(dir / "tree" / name, BytesOf(name));
    const struct timespec times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "tree" / name).c_str(), times, 0), 0);
  }
  ASSERT_EQ(Kvr(dir, "create new.spis tree").ExitCode, 0);
  const auto entries = nlohmann::json::parse(Kvr(dir, "list --json new.spis").Stdout);
  // The entries are listed in the order create stored them, and sub\summer.txt comes before
  // winter.txt although it is second in the array above.
  EXPECT_EQ(entries[0]["date"], "2024-07-30T23:59:58");
  EXPECT_EQ(entries[1]["date"], "2001-01-03T04:05:06");
  fs::create_directory(dir / "out");
  ASSERT_EQ(Kvr(dir, "extract new.spis -C out").ExitCode, 0);
  for (const auto& [name, when] : files) {
    // The keyword struct is needed, because stat is also the name of the function called on the
    // next lines.
    struct stat made {
    }, extracted{};
    ASSERT_EQ(::stat((dir / "tree" / name).c_str(), &made), 0);
    ASSERT_EQ(::stat((dir / "out" / name).c_str(), &extracted), 0);
    EXPECT_EQ(extracted.st_mtime, made.st_mtime) << name;
  }
  ASSERT_EQ(Kvr(dir, "extract new.spis winter.txt -o one.txt").ExitCode, 0);
  struct stat made {
  }, one{};
  ASSERT_EQ(::stat((dir / "tree" / "winter.txt").c_str(), &made), 0);
  ASSERT_EQ(::stat((dir / "one.txt").c_str(), &one), 0);
  EXPECT_EQ(one.st_mtime, made.st_mtime);
}

// Dates the DOS date of an entry cannot hold (before 1980, after 2107) are
// clamped whole, never a year alone, with a warning naming the file or
// SOURCE_DATE_EPOCH; the first and the last it holds are kept.
struct TDateCase {
  const char* Name;
  std::tm When;            // the file's local modification time
  const char* Stored;      // the entry's date, as list --json shows it
  const char* Says;        // the warning, or null for none
  // The empty text is put into the environment as well, so the cases without a value also show
  // that an empty SOURCE_DATE_EPOCH counts as none and the file's own date is used.
  const char* Epoch = "";  // SOURCE_DATE_EPOCH, when set
};

void PrintTo(const TDateCase& c, std::ostream* os) { *os << c.Name; }

class KvrCreateDates : public ::testing::TestWithParam<TDateCase> {};

// Takes a date as it is written and turns it into the C form: the year 1975 and month 6 become 75
// and 5. The -1 lets mktime find out about summer time.
std::tm LocalTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  return {Second, Minute, Hour, Day, Month - 1, Year - 1900, 0, 0, -1, 0, nullptr};
}

// The file gets the case's date, create runs with the case's SOURCE_DATE_EPOCH, and the stored
// date is read back through list --json.
TEST_P(KvrCreateDates, DatesOutsideTheFormatAreClampedWhole) {
  const TDateCase& c = GetParam();
  TTempDir dir;
  WriteFileBytes(dir / "f.txt", BytesOf("dated"));
  // A copy, since the parameter is const and mktime may write to its argument.
  std::tm when = c.When;
  const struct timespec times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0), 0);
  ::setenv("SOURCE_DATE_EPOCH", c.Epoch, 1);
  // The variable is set in the test program itself and reaches kvr through the shell. It is
  // removed right after the run, before the assertion that could leave the test, so that no later
  // test inherits it.
  const TKvrRun create = Kvr(dir, "create new.spis f.txt");
  ::unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(create.ExitCode, 0) << create.Stderr;
  const auto entries = nlohmann::json::parse(Kvr(dir, "list --json new.spis").Stdout);
  EXPECT_EQ(entries[0]["date"], c.Stored);
  if (c.Says) {
    EXPECT_NE(create.Stderr.find(std::string("kvr: warning: ") + c.Says), std::string::npos) << create.Stderr;
  } else {
    // A date within the range must bring no warning, even when it loses a second as the last one
    // does.
    EXPECT_EQ(create.Stderr.find("warning"), std::string::npos) << create.Stderr;
  }
}

// The last date loses its odd second, 59 becoming 58, because of the two-second steps. 1975
// becomes the first moment of 1980 with month, day and time replaced too; keeping them would give
// a date that is neither the file's nor the limit. The two epoch cases give the file a date in
// range, so the warning must come from the variable.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrCreateDates,
    ::testing::Values(
        TDateCase{"First", LocalTime(1980, 1, 1, 0, 0, 0), "1980-01-01T00:00:00", nullptr},
        TDateCase{"Last", LocalTime(2107, 12, 31, 23, 59, 59), "2107-12-31T23:59:58", nullptr},
        TDateCase{"Before1980", LocalTime(1975, 6, 7, 8, 9, 10), "1980-01-01T00:00:00",
                  "f.txt: dated 1975-06-07 08:09:10, outside the years 1980 to 2107 that an entry's date holds: "
                  "stored as 1980-01-01 00:00:00"},
        TDateCase{"After2107", LocalTime(2150, 3, 4, 5, 6, 7), "2107-12-31T23:59:58",
                  "f.txt: dated 2150-03-04 05:06:07, outside the years 1980 to 2107 that an entry's date holds: "
                  "stored as 2107-12-31 23:59:58"},
        TDateCase{"EpochBefore1980", LocalTime(2001, 2, 3, 4, 5, 6), "1980-01-01T00:00:00",
                  "SOURCE_DATE_EPOCH=0: dated 1970-01-01 00:00:00", "0"},
        TDateCase{"EpochAfter2107", LocalTime(2001, 2, 3, 4, 5, 6), "2107-12-31T23:59:58",
                  "SOURCE_DATE_EPOCH=5000000000: dated 2128-06-11 08:53:20", "5000000000"}),
    [](const auto& param) { return std::string(param.param.Name); });

// Command lines: errors of the command line exit 2 and say what is wrong;
// code pages come in their usual spellings.
struct TCommandLineCase {
  const char* Args;
  int ExitCode;
  const char* Says;            // a piece of stderr
  const char* Feed = nullptr;  // piped into kvr
};

// Shows the case's command line in test listings, which would otherwise show its bytes.
void PrintTo(const TCommandLineCase& c, std::ostream* os) { *os << c.Args; }

class KvrCommandLine : public ::testing::TestWithParam<TCommandLineCase> {};

// A test name made of the case's number and its command line, each character
// that a test name cannot hold turned into '_'.
std::string CaseName(std::size_t Index, const std::string& Args) {
  // The number in front keeps the names unique even when two command lines differ in signs alone.
  // Case 0, "bogus a.spis", becomes 0_bogus_a_spis.
  std::string name = std::to_string(Index) + "_";
  // The cast is needed because isalnum must not be given a negative value, and the bytes of é in
  // some command lines are negative where char is signed.
  for (const char c : Args) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

TEST_P(KvrCommandLine, SaysWhatIsWrongWithTheCommandLine) {
  TTempDir dir;
  WriteFileBytes(dir / "a.spis", SoundArchive());
  WriteFileBytes(dir / "a.txt", BytesOf("hello"));
  const TKvrRun run = Kvr(dir, GetParam().Args, GetParam().Feed);
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << GetParam().Args << "\n" << run.Stderr;
  EXPECT_NE(run.Stderr.find(GetParam().Says), std::string::npos) << GetParam().Args << "\n" << run.Stderr;
  // A single dash stands for standard input or output. If a command took it for an ordinary name,
  // a file called - would appear in the folder.
  EXPECT_FALSE(fs::exists(dir / "-"));
}

// Status 2 is for a command line that cannot be carried out as written, such as a key out of range
// or a code page not offered. Status 1 is for a valid one that fails on its data: a pattern
// without a match, a folder that cannot be made, an é that code page 1251 lacks. Keys that lock
// nothing, 0x0 and -0, are accepted with a warning, but an empty key is refused.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrCommandLine,
    ::testing::Values(
        TCommandLineCase{"bogus a.spis", 2, "unknown command 'bogus'"},
        TCommandLineCase{"-q bogus", 2, "unknown command 'bogus'"},
        TCommandLineCase{"help bogus", 2, "unknown command 'bogus'\nRun 'kvr --help' for the commands."},
        // --version belongs to kvr, not to its commands; -q to both.
        TCommandLineCase{"--version list a.spis", 0, ""},
        TCommandLineCase{"pack --image a.txt --engine a.txt -o out.exe --version x", 2, "not expected: --version"},
        TCommandLineCase{"list a.spis --version", 2, "not expected: --version"},
        TCommandLineCase{"list a.spis nope 'docs/*'", 1, "kvr: a.spis: nope: no entry matches"},
        TCommandLineCase{"list a.spis -q --quiet", 0, ""}, TCommandLineCase{"test -", 0, "", "cat a.spis"},
        TCommandLineCase{"extract - 'docs/a.txt' -o -", 0, "", "cat a.spis"},
        TCommandLineCase{"extract a.spis -C -", 2, "-C cannot be standard input or output (-)"},
        // -C makes its folder and those above it; a file in the way fails with the reason.
        TCommandLineCase{"extract a.spis -C new/deep -v", 0, "x new/deep/Docs/a.txt"},
        TCommandLineCase{"extract a.spis -C a.txt/sub", 1, "kvr: a.txt/sub: "},  // the system's reason follows
        TCommandLineCase{"create - a.txt", 2, "ARCHIVE cannot be standard input or output (-)"},
        TCommandLineCase{"create new.spis -- -", 2, "standard input needs a name: -=NAME"},
        TCommandLineCase{"build --image a.txt -o - a.spis", 2, "-o cannot be standard input or output (-)"},
        TCommandLineCase{"pack --image - --engine a.txt -o x.exe", 2, "--image cannot be standard input"},
        TCommandLineCase{"pack --image a.txt --engine - -o x.exe --files-from -", 2,
                         "standard input (-) is named twice", "cat a.txt"},
        TCommandLineCase{"create -m store --level 3 new.spis a.txt", 2, "--level applies to -m lh5 and lh1"},
        TCommandLineCase{"create --level 10 new.spis a.txt", 2, "not in range 1 to 9"},
        TCommandLineCase{"list --block 0 a.spis", 2, "not in range 1 to 2147483647"},
        TCommandLineCase{"test --key 0x100000000 a.spis", 2, "out of range: -2147483648 to 2147483647, or 0x0 to"},
        TCommandLineCase{"test --key 12ab a.spis", 2, "invalid key 12ab"},
        // An empty key, as a variable that expanded to nothing gives, never means no key.
        TCommandLineCase{"create --key '' new.spis a.txt", 2, "kvr: --key is empty: give the key, or leave --key out"},
        TCommandLineCase{"extract --key= a.spis -C .", 2, "kvr: --key is empty"},
        TCommandLineCase{"pack --image a.txt --engine a.txt -o x.exe --key ''", 2, "kvr: --key is empty"},
        TCommandLineCase{"create --key 0x0 new.spis a.txt", 0,
                         "kvr: warning: --key 0x0 locks nothing: the entries stay unlocked\nkvr: new.spis: 1 entry"},
        TCommandLineCase{"test --key -0 a.spis", 0,
                         "kvr: warning: --key -0 is no key: locked entries cannot be read with it\n"},
        TCommandLineCase{"list --codepage latin-9000 a.spis", 2, "code pages: 1252 (default)"},
        TCommandLineCase{"list --codepage 932 a.spis", 0, ""}, TCommandLineCase{"list --codepage cp1251 a.spis", 0, ""},
        TCommandLineCase{"list --codepage CP932 a.spis", 0, ""},
        TCommandLineCase{"test --codepage Windows-874 a.spis", 0, ""},
        // Only the code pages the help names; UTF-8 is refused with the reason, on reading and on writing.
        TCommandLineCase{"list --codepage ascii a.spis", 2, "unknown code page ascii; code pages: 1252 (default)"},
        TCommandLineCase{"list --codepage 437 a.spis", 2, "unknown code page 437"},
        TCommandLineCase{"extract --codepage koi8-r a.spis", 2, "unknown code page koi8-r"},
        TCommandLineCase{"list --codepage utf8 a.spis", 2, "a Windows ANSI code page, which UTF-8 is not"},
        TCommandLineCase{"test --codepage cp65001 a.spis", 2, "which UTF-8 is not"},
        TCommandLineCase{"create --codepage UTF-8 new.spis a.txt", 2, "which UTF-8 is not"},
        TCommandLineCase{"create --codepage windows-1252 new.spis a.txt=caf\xc3\xa9.txt", 0, "new.spis: 1 entry"},
        TCommandLineCase{"create --codepage 1251 new.spis a.txt=caf\xc3\xa9.txt", 1, "code page 1251 lacks"},
        TCommandLineCase{"pack --image a.txt --engine a.txt -o x.exe a.txt=installer", 1,
                         "kvr: entry name installer is both a file and a folder of Installer\\KavraInstall.exe (from "
                         "a.txt and a.txt)"}),
    [](const ::testing::TestParamInfo<TCommandLineCase>& param) { return CaseName(param.index, param.param.Args); });

// "kvr help COMMAND" prints what "kvr COMMAND --help" prints; "kvr help" kvr's own help.
// Placeholders say what a value is.
class KvrHelp : public ::testing::TestWithParam<const char*> {};

TEST_P(KvrHelp, SaysWhatCommandHelpSays) {
  TTempDir dir;
  const std::string command = GetParam();
  const TKvrRun help = Kvr(dir, "help " + command);
  // The two ways of asking are compared with each other as a whole, so a help text changed in one
  // place alone is noticed.
  const TKvrRun asked = Kvr(dir, command + " --help");
  EXPECT_EQ(help.ExitCode, 0) << help.Stderr;
  EXPECT_EQ(help.Stdout, asked.Stdout);
  EXPECT_NE(help.Stdout.find("Usage: kvr " + command), std::string::npos) << help.Stdout;
  // Each value is shown as what it is (DIR, N, ...), never as the parser's type.
  for (const char* type : {" TEXT", " INT", ":{", " in ["}) {
    EXPECT_EQ(help.Stdout.find(type), std::string::npos) << type << "\n" << help.Stdout;
  }
}

INSTANTIATE_TEST_SUITE_P(Kvr, KvrHelp,
                         ::testing::Values("", "list", "info", "test", "extract", "create", "build", "pack", "help"),
                         [](const auto& param) {
                           // A test name must not be empty, so the case for kvr's own help, whose
                           // command is "", gets a name of its own.
                           return *param.param ? std::string(param.param) : std::string("kvr");
                         });

// Which entries extract's patterns take: a folder's name takes its entries,
// with or without a separator after it, and one with a separator takes no
// file of that name.
struct TPatternCase {
  const char* Patterns;
  int ExitCode;
  std::vector<std::string> Written;  // below out/
};

void PrintTo(const TPatternCase& c, std::ostream* os) { *os << c.Patterns; }

class KvrExtractPatterns : public ::testing::TestWithParam<TPatternCase> {};

TEST_P(KvrExtractPatterns, TakeTheEntriesTheyName) {
  TTempDir dir;
  // Two entries are there to be told apart from the folder doc\git: doc\gitx.txt begins with the
  // same letters, and the file git at the top has the folder's last name.
  WriteFileBytes(dir / "p.spis", BuildArchive({Whole("doc\\git\\a.txt"), Whole("doc\\git\\b\\c.txt"),
                                               Whole("doc\\gitx.txt"), Whole("git"), Whole("other.txt")}));
  fs::create_directory(dir / "out");
  // The -- ends the options. The patterns follow as the case wrote them, so each case does its own
  // quoting.
  const TKvrRun run = Kvr(dir, std::string("extract p.spis -C out -- ") + GetParam().Patterns);
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Stderr;
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
    if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), dir / "out").string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, GetParam().Written);
}

// A pattern is held against the entry's whole name from its start, so git takes the file at the
// top and not doc\git. In the last case git/ asks for a folder and finds none, which makes the
// status 1, while other.txt is still extracted.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrExtractPatterns,
    ::testing::Values(TPatternCase{"doc/git/", 0, {"doc/git/a.txt", "doc/git/b/c.txt"}},
                      TPatternCase{"'DOC\\GIT\\'", 0, {"doc/git/a.txt", "doc/git/b/c.txt"}},
                      TPatternCase{"doc/git", 0, {"doc/git/a.txt", "doc/git/b/c.txt"}},
                      TPatternCase{"'doc/git*/'", 0, {"doc/git/a.txt", "doc/git/b/c.txt"}},
                      TPatternCase{"'doc/git*'", 0, {"doc/git/a.txt", "doc/git/b/c.txt", "doc/gitx.txt"}},
                      TPatternCase{"'*/b/'", 0, {"doc/git/b/c.txt"}}, TPatternCase{"git", 0, {"git"}},
                      TPatternCase{"git/ other.txt", 1, {"other.txt"}}),
    [](const ::testing::TestParamInfo<TPatternCase>& param) { return CaseName(param.index, param.param.Patterns); });

// list and info take extract's patterns: list shows only the entries they
// name, info where they lie; a pattern that takes nothing makes the status 1.
struct TShowPatternCase {
  const char* Args;
  int ExitCode;
  std::vector<std::string> Names;  // the entries shown
};

void PrintTo(const TShowPatternCase& c, std::ostream* os) { *os << c.Args; }

class KvrShowPatterns : public ::testing::TestWithParam<TShowPatternCase> {};

// The names of list --json's entries, or of info's "entry NAME: ..." lines.
std::vector<std::string> ShownEntries(const std::string& Stdout) {
  std::vector<std::string> names;
  // JSON output starts with the bracket of its list, and info's text does not, so the first
  // character tells the two apart. Empty output gives no names.
  if (!Stdout.empty() && Stdout[0] == '[') {
    for (const auto& entry : nlohmann::json::parse(Stdout)) names.push_back(entry["name"]);
    return names;
  }
  std::istringstream lines(Stdout);
  for (std::string line; std::getline(lines, line);) {
    // The six characters of "entry " are skipped, and the name runs up to the first colon followed
    // by a space: "entry other.txt: ..." gives other.txt. A name with such a pair inside would be
    // cut short, and the archive used here has none.
    if (line.rfind("entry ", 0) == 0) names.push_back(line.substr(6, line.find(": ") - 6));
  }
  return names;
}

TEST_P(KvrShowPatterns, ShowTheEntriesTheyName) {
  TTempDir dir;
  WriteFileBytes(dir / "p.spis", BuildArchive({Whole("doc\\git\\a.txt"), Whole("doc\\gitx.txt"), Whole("other.txt")}));
  const TKvrRun run = Kvr(dir, GetParam().Args);
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Stderr;
  // The names are compared unsorted, so the entries also have to come in the order they have in
  // the archive.
  EXPECT_EQ(ShownEntries(run.Stdout), GetParam().Names) << run.Stdout;
}

// Without patterns info exits 0 and prints no entry lines at all, so the empty list is the right
// result there. With git it is empty for another reason: the pattern takes nothing, as the folder
// is doc\git, and the status is 1. In the case with *.TXT and none the entries found are shown in
// spite of the status.
INSTANTIATE_TEST_SUITE_P(
    Kvr, KvrShowPatterns,
    ::testing::Values(
        TShowPatternCase{"list --json p.spis", 0, {"doc\\git\\a.txt", "doc\\gitx.txt", "other.txt"}},
        TShowPatternCase{"list --json p.spis DOC/GIT/", 0, {"doc\\git\\a.txt"}},
        TShowPatternCase{
            "list --json p.spis 'doc/git*' other.txt", 0, {"doc\\git\\a.txt", "doc\\gitx.txt", "other.txt"}},
        TShowPatternCase{"list --json p.spis '*.TXT' none", 1, {"doc\\git\\a.txt", "doc\\gitx.txt", "other.txt"}},
        TShowPatternCase{"info p.spis", 0, {}},
        TShowPatternCase{"info p.spis 'doc\\git' 'o?her.txt'", 0, {"doc\\git\\a.txt", "other.txt"}},
        TShowPatternCase{"info p.spis git", 1, {}}),
    [](const ::testing::TestParamInfo<TShowPatternCase>& param) { return CaseName(param.index, param.param.Args); });

}  // namespace
