// The archive component: header checks and their order, method recognition,
// the walk over the entries, the lock and checksum rules, and its settings.
#include <dirent.h>
#include <gtest/gtest.h>

#include "archive/inst_compress.h"
#include "support/archive_writer.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

// Small enough that adding the byte sum of a short text stays within a signed 32-bit value.
constexpr std::int32_t TheKey = 0x12345678;

// Runs one extraction from a fresh memory stream and hands back what was written. When
// ExtractEntry throws, the output is lost with dest, so a test of partial output has to own its
// streams.
Bytes Extract(TKavraInstCompress& component, const Bytes& archive, const std::string& name) {
  rtl::TMemoryStream source(archive), dest;
  component.ExtractEntry(source, dest, name);
  return dest.Bytes();
}

// Uses a new component each time, so no key or handler from another extraction plays a part.
Bytes Extract(const Bytes& archive, const std::string& name) {
  TKavraInstCompress component(nullptr);
  return Extract(component, archive, name);
}

TTestEntry Stored(std::string name, std::string_view content) { return {std::move(name), BytesOf(content)}; }

// An RLE entry whose data hold no marker byte expands to the same bytes, which
// makes the coded path easy to drive.
TTestEntry Coded(std::string name, std::string_view content, std::int32_t lockFlag, std::int32_t checksum) {
  TTestEntry e{std::move(name), BytesOf(content), cmRLE};
  e.Checksum = checksum;
  e.LockFlag = lockFlag;
  return e;
}

std::int32_t SumOf(std::string_view content) { return static_cast<std::int32_t>(ByteSum(BytesOf(content))); }

// Counts ".", ".." and the descriptor that opendir itself holds as well. These extras are the same
// on each call, so it is the difference between two counts that means something.
int OpenFileCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Each case spoils one byte of a valid archive and names the exception class it must lead to.
// Offsets 0 to 4 hold the magic, 5 to 7 the method identifier and 12 the archive type. The last
// case shows that upper and lower case differ in the identifier.
TEST(ArchiveHeader, ChecksRunInOrderMagicThenTypeThenMethod) {
  struct Case {
    const char* what;
    std::size_t offset;
    char value;
    const char* expectedClass;
  };
  const Case cases[] = {
      {"S changed", 0, 's', "EInvalidHeader"},        {"I changed", 2, 'i', "EInvalidHeader"},
      {"0x1A changed", 4, '\x1B', "EInvalidHeader"},  {"type 0", 12, 0, "EInvalidHeaderArchiveType"},
      {"type 2", 12, 2, "EInvalidHeaderArchiveType"}, {"method lh5", 5, 'l', "EUnrecognizedCompressionMethod"},
  };
  for (const Case& c : cases) {
    Bytes archive = BuildArchive({Stored("a", "x")}, "LH5");
    archive[c.offset] = static_cast<std::uint8_t>(c.value);
    // Spoiling the fields checked later must not change which check fails.
    const bool magic = c.offset < 5;
    // A spoiled magic byte comes with a wrong type and a wrong method, and a wrong type with a
    // wrong method. If the checks ran in another order, the class of a later one would arrive
    // below instead.
    if (magic) archive[12] = 7;
    if (magic || c.offset == 12) archive[5] = '?';
    try {
      Extract(archive, "a");
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.expectedClass) << c.what;
    }
  }
}

// The damage builds up in one archive: first the method is wrong, then the type too, then the
// magic too. Each message must displace the one before, because the check behind it runs earlier.
TEST(ArchiveHeader, FixedMessages) {
  Bytes archive = BuildArchive({}, "lh5");
  try {
    Extract(archive, "a");
    FAIL();
  } catch (const EUnrecognizedCompressionMethod& e) {
    EXPECT_EQ(e.Message(), "Unrecognized compression method: \"lh5\" in header");
  }
  archive[12] = 0;
  try {
    Extract(archive, "a");
    FAIL();
  } catch (const EInvalidHeaderArchiveType& e) {
    EXPECT_EQ(e.Message(), "Archive type must be caMulti");
  }
  archive[0] = 'X';
  try {
    Extract(archive, "a");
    FAIL();
  } catch (const EInvalidHeader& e) {
    EXPECT_EQ(e.Message(), "Can't recognize compressed file header");
  }
}

// The header takes 21 bytes, so 20 is the longest incomplete one. The cut archive raises nothing,
// and the output is empty although the entry was there before the cut.
TEST(ArchiveHeader, FewerThan21BytesReadAsAnEmptyArchive) {
  for (std::size_t size : {0u, 1u, 20u}) {
    Bytes archive = BuildArchive({Stored("a", "x")});
    archive.resize(size);
    EXPECT_TRUE(Extract(archive, "a").empty());
  }
}

TEST(ArchiveHeader, DefaultHeaderCarriesLockFlagForPositiveKeysOnly) {
  for (const auto& [key, lock] : {std::pair{0, 0}, std::pair{5, 2}, std::pair{-5, 0}}) {
    TKavraInstCompress c(nullptr);
    c.Key = key;
    rtl::TMemoryStream empty;
    // The stream is empty, so the component has to make up the header itself: the zeroed struct
    // gains the magic and the type, and a lock flag of 2 for key 5, while keys 0 and -5 leave the
    // flag 0.
    TArchiveHeader header{};
    std::string id;
    c.ReadArchiveHeader(empty, header, id);
    EXPECT_EQ(header.Magic, ArchiveMagic);
    EXPECT_EQ(header.TotalSize, 0);
    EXPECT_EQ(header.ArchiveType, caMulti);
    EXPECT_EQ(header.LockFlag, lock) << key;
    EXPECT_EQ(id.size(), 3u);
  }
}

TEST(ArchiveHeader, ExampleBytesFromTheFormat) {
  const Bytes archive = BuildArchive({Stored("a.txt", "abc")}, "LH5");
  const Bytes header(archive.begin(), archive.begin() + 21);
  // Five magic bytes, the identifier "LH5", the total size 3 for "abc" in four bytes with the
  // lowest first, the type 1, and eight zero bytes. The first entry follows at 21 with its name
  // length, 5 for "a.txt", in two bytes.
  EXPECT_EQ(header,
            (Bytes{0x53, 0x50, 0x49, 0x53, 0x1A, 0x4C, 0x48, 0x35, 0x03, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(archive.begin() + 21, archive.begin() + 23), (Bytes{0x05, 0x00}));
}

TEST(RecognizeMethod, OnRecognizeDecidesUnknownIdentifiers) {
  TKavraInstCompress c(nullptr);
  // An identifier's place in the table is its method code, so reordering the table would change
  // the codes.
  for (std::size_t code = 0; code < CompressIDTable.size(); ++code) {
    EXPECT_EQ(c.RecognizeMethod(CompressIDTable[code]), code);
  }
  std::string asked;
  c.OnRecognize = [&](const std::string& id, bool& recognized) {
    asked = id;
    recognized = id == "ZIP";
  };
  EXPECT_EQ(c.RecognizeMethod("ZIP"), cmCustom);
  EXPECT_THROW(c.RecognizeMethod("ARJ"), EUnrecognizedCompressionMethod);
  EXPECT_EQ(asked, "ARJ");
  // The handler gets the archive's identifier accepted, yet the entry is copied as stored: its own
  // method byte decides how it is expanded, not the identifier in the header.
  EXPECT_EQ(Extract(c, BuildArchive({Stored("a", "hi")}, "ZIP"), "a"), BytesOf("hi"));
}

// 0xC9 and 0xE9 differ by 0x20, just as ASCII upper and lower case do, but lie outside the ASCII
// letters and so stay different. A slash does not match a backslash either, and a name that is not
// found gives empty output, not an exception.
TEST(Walk, NamesMatchWithAsciiCaseFoldingOnly) {
  const Bytes archive =
      BuildArchive({Stored("Installer\\KavraInstall.exe", "E"), Stored("caf\xC9", "C"), Stored("dir/file", "D")});
  EXPECT_EQ(Extract(archive, "INSTALLER\\kavrainstall.EXE"), BytesOf("E"));
  EXPECT_TRUE(Extract(archive, "caf\xE9").empty());
  EXPECT_TRUE(Extract(archive, "dir\\file").empty());
  EXPECT_TRUE(Extract(archive, "missing").empty());
}

// The walk does not stop at the first match: "a" and "A" both fit the name, and "b" between them
// is passed over.
TEST(Walk, DuplicateNamesAreAppendedInArchiveOrder) {
  const Bytes archive = BuildArchive({Stored("a", "one"), Stored("b", "--"), Stored("A", "two")});
  EXPECT_EQ(Extract(archive, "a"), BytesOf("onetwo"));
}

// The last argument of BuildArchive sets the total size in the header. With 2, the two bytes of
// "a" use it up, so "b" is out of reach though its bytes are in the archive. With 0 not even "a"
// is extracted.
TEST(Walk, TotalSizeBoundsTheEntriesVisited) {
  const std::vector<TTestEntry> entries = {Stored("a", "12"), Stored("b", "34"), Stored("z", "")};
  EXPECT_TRUE(Extract(BuildArchive(entries, "NON", 0), "a").empty());
  EXPECT_EQ(Extract(BuildArchive(entries, "NON", 2), "a"), BytesOf("12"));
  EXPECT_TRUE(Extract(BuildArchive(entries, "NON", 2), "b").empty());
  // A last entry of size 0 is never visited when TotalSize is exact: a
  // method-1 entry with a wrong checksum there raises nothing.
  TTestEntry last = Coded("z", "", 0, 99);
  EXPECT_NO_THROW(Extract(BuildArchive({Stored("a", "12"), last}), "z"));
}

TEST(Walk, EndsQuietlyAtAShortHeaderOrNameKeepingWhatWasWritten) {
  // The stated total of 100 is more than the entries hold, so it is the cut that ends the walk and
  // not the size.
  Bytes archive = BuildArchive({Stored("a", "1"), Stored("a", "2")}, "NON", 100);
  // The archive has 75 bytes and its second entry starts at 48. The cut at 73 leaves the 25-byte
  // entry header whole and takes the name; the cut at 50 leaves two bytes of that header.
  for (std::size_t cut : {archive.size() - 2, archive.size() - 1 - 24}) {
    Bytes shortened(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(Extract(shortened, "a"), BytesOf("1"));
  }
}

TEST(Walk, NegativeNameLengthOrCompressedSizeEndsTheWalkAtThatEntry) {
  for (std::size_t field : {0u, 12u}) {  // offsets of NameLength and CompressedSize
    Bytes archive = BuildArchive({Stored("a", "1"), Stored("a", "2"), Stored("a", "3")});
    // The archive header, then the first entry with 25 bytes of header, one of name and one of
    // data, which puts the second entry at 48.
    const std::size_t second = 21 + 25 + 1 + 1;
    // Both fields hold 1 with the lowest byte first. NameLength becomes 0xFF01, which is -255 in
    // 16 bits. CompressedSize would still be positive at 65281, so its top byte is set as well,
    // which makes it 0xFF00FF01.
    archive[second + field + 1] = 0xFF;  // top byte of a 16-bit field or second byte of a 32-bit one
    if (field == 12) archive[second + field + 3] = 0xFF;
    EXPECT_EQ(Extract(archive, "a"), BytesOf("1")) << field;
  }
}

// Entries are found by their stated sizes, not by where the last reader stopped: the handler
// leaves eight of its ten bytes unread, yet the stored entry after it is still reached.
TEST(Walk, ContinuesAfterEntriesWhoseDataWereNotReadToTheEnd) {
  TTestEntry unknownMethod{"a", BytesOf("junk that is not a header"), 9};
  TTestEntry custom{"a", BytesOf("CUSTOMDATA"), cmCustom};
  // The checksum has to match the two bytes the handler reports, not the ten that are stored.
  custom.Checksum = SumOf("CU");
  TKavraInstCompress c(nullptr);
  c.OnExpand = [](rtl::TStream& dest, rtl::TStream& source, std::int32_t, std::int32_t, const std::string&,
                  std::int32_t& checksum) {
    std::uint8_t two[2];
    source.ReadBuffer(two, 2);  // reads less than the entry holds
    dest.WriteBuffer(two, 2);
    checksum = two[0] + two[1];
  };
  const Bytes archive = BuildArchive({unknownMethod, custom, Stored("a", "tail")});
  EXPECT_EQ(Extract(c, archive, "a"), BytesOf("CUtail"));
}

TEST(Walk, StoredEntryCutShortRaisesReadError) {
  Bytes archive = BuildArchive({Stored("a", "first"), Stored("a", "second")});
  // Three of the six bytes of "second" remain. Unlike a short header this is an error, and none of
  // the three reaches dest.
  archive.resize(archive.size() - 3);
  TKavraInstCompress c(nullptr);
  rtl::TMemoryStream source(archive), dest;
  EXPECT_THROW(c.ExtractEntry(source, dest, "a"), rtl::EReadError);
  EXPECT_EQ(dest.Bytes(), BytesOf("first"));
}

TEST(ExpandEntry, DecisionTable) {
  enum Outcome { Passes, BadChecksum, InvalidKey };
  struct Row {
    const char* what;
    std::uint8_t method;
    std::int32_t lockFlag;
    std::int32_t key;
    std::int32_t checksum;  // as stored
    Outcome outcome;
  };
  const std::int32_t s = SumOf("data");
  // "data" sums to 410, so the keyed checksum is 0x12345678 + 0x19A = 0x12345812.
  const std::int32_t keyed = s + TheKey;
  // Stored entries pass whatever their checksum and lock flag say. An unlocked coded entry must
  // carry the plain sum and otherwise fails with EBadChecksum. A locked one needs a key, may carry
  // the sum with or without the key added, and otherwise fails with EInvalidKey.
  const Row rows[] = {
      {"stored, any checksum", cmNone, 0, 0, 12345, Passes},
      {"stored, locked and scrambled, no key", cmNone, 2, 0, 0, Passes},
      {"unlocked, sum", cmRLE, 0, 0, s, Passes},
      {"unlocked, wrong sum", cmRLE, 0, 0, s + 1, BadChecksum},
      {"unlocked, key plus sum", cmRLE, 0, TheKey, keyed, BadChecksum},
      {"negative lock flag counts as unlocked", cmRLE, -1, TheKey, keyed, BadChecksum},
      {"locked, no key", cmRLE, 1, 0, s, InvalidKey},
      {"locked, plain sum", cmRLE, 1, TheKey, s, Passes},
      {"locked, key plus sum", cmRLE, 1, TheKey, keyed, Passes},
      {"locked, wrong sum", cmRLE, 1, TheKey, keyed + 1, InvalidKey},
      {"lock flag 3 does not scramble", cmRLE, 3, TheKey, keyed, Passes},
      {"method above 4 writes nothing, sum 0", 7, 0, 0, 0, Passes},
      {"method above 4 with a checksum", 7, 0, 0, 5, BadChecksum},
      {"custom without handler", cmCustom, 0, 0, 1, BadChecksum},
  };
  for (const Row& row : rows) {
    TKavraInstCompress c(nullptr);
    c.Key = row.key;
    TTestEntry entry = Coded("e", "data", row.lockFlag, row.checksum);
    entry.Method = row.method;
    const Bytes archive = BuildArchive({entry});
    try {
      const Bytes out = Extract(c, archive, "e");
      // Reached when nothing was thrown, so a row that should fail shows up here; the handlers
      // below find the opposite mistake.
      EXPECT_EQ(row.outcome, Passes) << row.what;
      // The remaining passing row has method 7, which writes nothing and therefore sums to 0.
      const bool writes = row.method == cmNone || row.method == cmRLE;
      EXPECT_EQ(out, writes ? BytesOf("data") : Bytes{}) << row.what;
    } catch (const EBadChecksum& e) {
      EXPECT_EQ(row.outcome, BadChecksum) << row.what;
      EXPECT_EQ(e.Message(), "Bad checksum during expansion -- data may be invalid");
    } catch (const EInvalidKey& e) {
      EXPECT_EQ(row.outcome, InvalidKey) << row.what;
      EXPECT_EQ(e.Message(), "File locked -- valid key required");
    }
  }
}

TEST(ExpandEntry, ScrambledEntryIsDescrambledWithTheKey) {
  // Built with empty data because the real data go in scrambled; the original size is then set by
  // hand to the 11 bytes of the text. The checksum is the sum of the plain text plus the key.
  TTestEntry entry = Coded("e", "", 2, SumOf("secret data") + TheKey);
  entry.Data = Scramble(BytesOf("secret data"), TheKey);
  entry.OriginalSize = 11;
  TKavraInstCompress c(nullptr);
  c.Key = TheKey;
  EXPECT_EQ(Extract(c, BuildArchive({entry}), "e"), BytesOf("secret data"));
  c.Key = TheKey + 1;
  // A key off by one must not pass; as the entry is locked, the failure counts as a wrong key and
  // not as bad data.
  EXPECT_THROW(Extract(c, BuildArchive({entry}), "e"), EInvalidKey);
}

TEST(ExpandEntry, KeyPreCheckReadsAndWritesNothing) {
  TKavraInstCompress c(nullptr);
  bool called = false;
  c.OnExpand = [&](rtl::TStream&, rtl::TStream&, std::int32_t, std::int32_t, const std::string&, std::int32_t&) {
    called = true;
  };
  rtl::TMemoryStream source(BytesOf("abc")), dest;
  // The last argument is a lock flag of 1 and the component's key is 0, so the call has to fail
  // before the handler runs and before a byte moves.
  EXPECT_THROW(c.ExpandEntry(dest, source, 3, 3, 0, cmCustom, "CUS", 1), EInvalidKey);
  EXPECT_FALSE(called);
  EXPECT_EQ(source.Position(), 0);
  EXPECT_EQ(dest.Size(), 0);
}

// The handler doubles each byte, so "ab" becomes "aabb" and the two sizes differ: 2 coded bytes, 4
// expanded ones. The sum it leaves in checksum is what the entry's own checksum has to match.
TEST(ExpandEntry, OnExpandReceivesTheEntryAndReturnsTheSum) {
  TKavraInstCompress c(nullptr);
  std::string gotId;
  std::int32_t gotSource = 0, gotDest = 0;
  c.OnExpand = [&](rtl::TStream& dest, rtl::TStream& source, std::int32_t Sourcesize, std::int32_t Destsize,
                   const std::string& CompressID, std::int32_t& checksum) {
    gotId = CompressID;
    gotSource = Sourcesize;
    gotDest = Destsize;
    EXPECT_EQ(checksum, 0);
    Bytes in(static_cast<std::size_t>(Sourcesize));
    source.ReadBuffer(in.data(), Sourcesize);
    Bytes out;
    for (auto b : in) out.insert(out.end(), 2, b);
    dest.WriteBuffer(out.data(), static_cast<std::int32_t>(out.size()));
    checksum = static_cast<std::int32_t>(ByteSum(out));
  };
  TTestEntry entry{"x", BytesOf("ab"), cmCustom};
  entry.OriginalSize = 4;
  entry.Checksum = SumOf("aabb");
  EXPECT_EQ(Extract(c, BuildArchive({entry}, "CUS"), "x"), BytesOf("aabb"));
  EXPECT_EQ(gotId, "CUS");
  EXPECT_EQ(gotSource, 2);
  EXPECT_EQ(gotDest, 4);
}

TEST(ExtractArchiveEntry, OpensByNameAndClosesTheFileOnEveryWayOut) {
  TTempDir dir;
  const std::string good = (dir / "good.spis").string();
  const std::string bad = (dir / "bad.spis").string();
  WriteFileBytes(good, BuildArchive({Stored("Installer\\KavraInstall.exe", "MZ engine")}));
  Bytes broken = BuildArchive({});
  broken[0] = 'X';
  WriteFileBytes(bad, broken);
  // Counted once both files are written. The three calls below then leave in three ways: normally,
  // by an exception after the file was opened, and by a failure to open it.
  const int before = OpenFileCount();

  rtl::TMemoryStream dest;
  ExtractArchiveEntry(good, dest, "Installer\\KavraInstall.exe", nullptr);
  EXPECT_EQ(dest.Bytes(), BytesOf("MZ engine"));
  EXPECT_THROW(ExtractArchiveEntry(bad, dest, "x", nullptr), EInvalidHeader);
  try {
    ExtractArchiveEntry((dir / "none.spis").string(), dest, "x", nullptr);
    FAIL();
  } catch (const rtl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + (dir / "none.spis").string());
  }
  EXPECT_EQ(OpenFileCount(), before);
}

// A forward slash does not count as the trailing separator, so "C:/Target/" gets a backslash after
// it. An empty path stays empty instead of turning into the root.
TEST(Settings, TargetPathGetsOneTrailingBackslash) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Target", "C:\\Target\\"}, {"C:\\Target\\", "C:\\Target\\"}, {"", ""}, {"C:/Target/", "C:/Target/\\"}};
  for (const auto& [value, stored] : cases) {
    TKavraInstCompress c(nullptr);
    c.SetTargetPath(value);
    EXPECT_EQ(c.TargetPath(), stored);
  }
}

TEST(Settings, PublishedPropertiesInOrderReadAndWrittenByName) {
  TKavraInstCompress c(nullptr);
  std::vector<std::string_view> names;
  for (const auto& info : c.PublishedProperties()) names.push_back(info.Name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Name", "Tag", "OnCompress", "OnExpand", "OnCheckFile", "OnRecognize",
                                                  "OnShowProgress", "TargetPath", "MakeDirectories",
                                                  "ExceptionOnFileError", "Key", "CheckSpaceBeforeExpand"}));
  // Lower-case "key" finds the property Key, so the lookup by name ignores case.
  rtl::SetPropValue(c, "key", -7);
  rtl::SetPropValue(c, "TargetPath", std::string("D:\\x"));
  rtl::SetPropValue(c, "MakeDirectories", true);
  EXPECT_EQ(c.Key, -7);
  EXPECT_EQ(c.TargetPath(), "D:\\x\\");
  // A handler property reads as a bool that tells whether one is assigned. It cannot be written by
  // name, not even with false to clear it.
  EXPECT_FALSE(std::get<bool>(rtl::GetPropValue(c, "OnExpand")));
  c.OnExpand = [](rtl::TStream&, rtl::TStream&, std::int32_t, std::int32_t, const std::string&, std::int32_t&) {};
  EXPECT_TRUE(std::get<bool>(rtl::GetPropValue(c, "OnExpand")));
  EXPECT_THROW(rtl::SetPropValue(c, "OnExpand", false), rtl::EPropertyError);

  c.Name = "Reader";
  // OnExpand is assigned at this point, yet the text holds no handler property, so a loaded
  // component needs its handlers set again.
  const std::string text = rtl::SaveComponentToText(c);
  EXPECT_EQ(text,
            "object Reader: TKavraInstCompress\n  Tag = 0\n  TargetPath = 'D:\\x\\'\n  MakeDirectories = True\n"
            "  ExceptionOnFileError = False\n  Key = -7\n  CheckSpaceBeforeExpand = False\nend\n");
  TKavraInstCompress loaded(nullptr);
  rtl::LoadComponentFromText(loaded, text);
  EXPECT_EQ(rtl::SaveComponentToText(loaded), text);
}

// Other tests lean on these start values; the key pre-check test, for one, relies on key 0 without
// setting it.
TEST(Settings, NewComponentStartsZeroed) {
  TKavraInstCompress c(nullptr);
  EXPECT_EQ(c.Key, 0);
  EXPECT_EQ(c.CompressMargin, 0);
  EXPECT_EQ(c.ExpandTime, 0u);
  EXPECT_TRUE(c.TargetPath().empty());
  EXPECT_FALSE(c.MakeDirectories || c.ExceptionOnFileError || c.CheckSpaceBeforeExpand);
  EXPECT_FALSE(c.OnExpand || c.OnRecognize || c.OnShowProgress || c.OnCompress || c.OnCheckFile);
}

}  // namespace
