// Archives whose headers lie: negative sizes, sizes far beyond the file, a
// running sum that wraps, an expanded size far beyond a tiny stream. The
// reader must end each one soundly, and the kvr tool must not leave a partial
// output file behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "archive/inst_compress.h"
#include "support/archive_reader.h"
#include "support/archive_writer.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

// The coded data of the first entry of one of the independent fixtures.
Bytes FixtureStream(const char* path) { return ReadFirstEntry(std::filesystem::path(KVR_TEST_DATA) / path).Data; }

// "A" as written by jlha's -lh5- and by the LZHUF program.
Bytes LH5OfA() { return FixtureStream("lh5/jlha_lh5_one.spis"); }
Bytes LZHOfA() { return FixtureStream("lh1/lzhuf_one.spis"); }

TTestEntry Entry(std::string name, Bytes data, std::uint8_t method, std::int32_t originalSize, std::int32_t checksum) {
  TTestEntry e(std::move(name), std::move(data), method);
  e.OriginalSize = originalSize;
  e.Checksum = checksum;
  return e;
}

TTestEntry Stored(std::string name, std::string_view content) { return {std::move(name), BytesOf(content)}; }

void SetInt32(Bytes& archive, std::size_t at, std::int32_t value) {
  for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
}

// Offsets in the first entry header of an archive.
constexpr std::size_t FirstEntry = sizeof(TArchiveHeader);
constexpr std::size_t NameLengthAt = FirstEntry + 0;
constexpr std::size_t OriginalSizeAt = FirstEntry + 8;
constexpr std::size_t CompressedSizeAt = FirstEntry + 12;

struct THostileCase {
  const char* Name;
  std::function<Bytes()> Archive;
  const char* Raises;  // class name of the expected exception, or nullptr
  Bytes Written;
};

TEST(HostileHeaders, EachEndsSoundly) {
  const THostileCase cases[] = {
      {"negative OriginalSize of LH5 and LZH entries: nothing written, walk goes on",
       [] {
         return BuildArchive(
             {Entry("a", LH5OfA(), cmLH5, -1, 0), Entry("a", LZHOfA(), cmLZH, -5, 0), Stored("a", "ok")}, "LH5", 10);
       },
       nullptr, BytesOf("ok")},
      {"negative OriginalSize with a stored checksum: the empty output fails it",
       [] { return BuildArchive({Entry("a", LH5OfA(), cmLH5, -1, 'A')}, "LH5", 10); },
       "EBadChecksum",
       {}},
      {"negative TotalSize: no entry is visited",
       [] { return BuildArchive({Stored("a", "never")}, "NON", -1); },
       nullptr,
       {}},
      {"running sum wrapping past 2^31 keeps walking",
       [] {
         Bytes archive = BuildArchive({Entry("x", {}, 9, 0, 0), Entry("x", {}, 9, 2, 0), Stored("a", "after wrap")},
                                      "NON", 0x7FFFFFFF);
         SetInt32(archive, OriginalSizeAt, 0x7FFFFFFE);
         return archive;
       },
       nullptr, BytesOf("after wrap")},
      {"stored entry claiming 2 GiB beyond the file: read error, nothing written",
       [] {
         Bytes archive = BuildArchive({Stored("a", "abc")});
         SetInt32(archive, CompressedSizeAt, 0x7FFFFFFF);
         return archive;
       },
       "EReadError",
       {}},
      {"coded entry claiming 2 GiB beyond the file: what is there is decoded, then the walk ends",
       [] {
         Bytes archive = BuildArchive({Entry("a", BytesOf("abc"), cmRLE, 3, 'a' + 'b' + 'c')}, "RLE", 100);
         SetInt32(archive, CompressedSizeAt, 0x7FFFFFFF);
         return archive;
       },
       nullptr, BytesOf("abc")},
      {"NameLength running past the file: the walk ends quietly",
       [] {
         Bytes archive = BuildArchive({Stored("a", "abc")});
         archive[NameLengthAt] = 0xFF;
         archive[NameLengthAt + 1] = 0x7F;
         return archive;
       },
       nullptr,
       {}},
      {"OriginalSize far beyond a tiny LH5 stream: zero bytes up to it, then the checksum fails",
       [] { return BuildArchive({Entry("a", LH5OfA(), cmLH5, 200000, 'A' + 1)}); }, "EBadChecksum",
       [] {
         Bytes out(200000, 0);
         out[0] = 'A';
         return out;
       }()},
  };
  for (const THostileCase& c : cases) {
    TKavraInstCompress component(nullptr);
    rtl::TMemoryStream source(c.Archive()), dest;
    std::string raised;
    try {
      component.ExtractEntry(source, dest, "a");
    } catch (const rtl::Exception& e) {
      raised = e.ClassName();
    }
    EXPECT_EQ(raised, c.Raises ? c.Raises : "") << c.Name;
    EXPECT_EQ(dest.Bytes(), c.Written) << c.Name;
  }
}

// Runs the kvr tool; returns its exit status.
int RunKvr(const std::string& arguments, const std::filesystem::path& errors) {
  const std::string command = std::string(KVR_TOOL) + " " + arguments + " 2>" + errors.string();
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 16 MiB of zero bits behind one real byte: kvr writes them through a
// temporary file that must go when the checksum fails, and an existing
// output file must stay as it was.
TEST(HostileHeaders, KvrExtractLeavesNoPartialOutputOnAChecksumFailure) {
  TTempDir dir;
  WriteFileBytes(dir / "huge.spis", BuildArchive({Entry("a", LH5OfA(), cmLH5, 16 << 20, 'A' + 1)}));
  for (const bool existing : {false, true}) {
    if (existing) WriteFileBytes(dir / "out.bin", BytesOf("old"));
    const auto out = dir / "out.bin";
    EXPECT_EQ(RunKvr("extract " + (dir / "huge.spis").string() + " a -o " + out.string(), dir / "errors.txt"), 1);
    const Bytes errors = ReadFileBytes(dir / "errors.txt");
    EXPECT_NE(std::string(errors.begin(), errors.end()).find("EBadChecksum"), std::string::npos);
    if (existing) {
      EXPECT_EQ(ReadFileBytes(out), BytesOf("old"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(out));
    }
    int files = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.Path())) files += f.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, existing ? 3 : 2) << "a temporary file was left behind";
  }
}

}  // namespace
