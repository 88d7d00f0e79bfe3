// The run-time layer: streams, file open modes, the component base and its
// published properties, and the ASCII-only comparison.
#include <gtest/gtest.h>

#include "rtl/component.h"
#include "rtl/exceptions.h"
#include "rtl/streams.h"
#include "rtl/system.h"
#include "support/archive_writer.h"

namespace {

using namespace rtl;
using testing_support::Bytes;
using testing_support::TTempDir;

TEST(Streams, ReadBufferAndCopyFromRaiseOnShortSource) {
  TMemoryStream source(Bytes{1, 2, 3});
  std::uint8_t buffer[4];
  // Read reports a short count (3 of 4), while ReadBuffer raises when it can't deliver everything:
  // from position 1 only two of the three bytes asked for are left.
  EXPECT_EQ(source.Read(buffer, 4), 3);
  source.SetPosition(1);
  EXPECT_THROW(source.ReadBuffer(buffer, 3), EReadError);

  TMemoryStream dest;
  // The failed ReadBuffer may have moved the position, so it is set again before the next check.
  source.SetPosition(1);
  EXPECT_THROW(dest.CopyFrom(source, 5), EReadError);
}

TEST(Streams, CopyFromWithCountZeroCopiesTheWholeSourceFromItsStart) {
  TMemoryStream source(Bytes{7, 8, 9});
  // Position 2 would leave one byte to copy; the expected 3 shows that count 0 rewinds the source
  // first.
  source.SetPosition(2);
  TMemoryStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 0), 3);
  EXPECT_EQ(dest.Bytes(), (Bytes{7, 8, 9}));
}

TEST(Streams, SeekOriginsAndSize) {
  TMemoryStream s(Bytes(10));
  // From the end, 10 - 3 gives 7; from there, 7 + 2 gives 9. Size must not depend on the position.
  EXPECT_EQ(s.Seek(-3, TSeekOrigin::soEnd), 7);
  EXPECT_EQ(s.Seek(2, TSeekOrigin::soCurrent), 9);
  EXPECT_EQ(s.Size(), 10);
}

TEST(FileStream, OpenAndCreateFailuresNameThePath) {
  TTempDir dir;
  const std::string missing = (dir / "missing.bin").string();
  try {
    TFileStream f(missing, fmOpenRead | fmShareDenyNone);
    // FAIL returns from the test instead of throwing, so the handler sees only what the
    // constructor raised. An exception of another type passes the handler and fails the test.
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + missing);
    EXPECT_STREQ(e.ClassName(), "EFOpenError");
  }
  const std::string inMissingDir = (dir / "no" / "such.bin").string();
  try {
    TFileStream f(inMissingDir, fmCreate);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + inMissingDir);
  }
}

TEST(FileStream, CreateReplacesAndReadsBack) {
  TTempDir dir;
  const std::string name = (dir / "f.bin").string();
  // The old content is longer than the new, so the size of 3 checked below proves that fmCreate
  // cut the file and did not just overwrite its start.
  testing_support::WriteFileBytes(name, Bytes(100, 0xEE));
  {
    // The inner scope closes the writer, which flushes and releases the file before it is opened
    // again with exclusive sharing.
    TFileStream f(name, fmCreate);
    f.WriteBuffer("abc", 3);
  }
  TFileStream f(name, fmOpenRead | fmShareExclusive);
  EXPECT_EQ(f.Size(), 3);
  char text[3];
  f.ReadBuffer(text, 3);
  EXPECT_EQ(std::string(text, 3), "abc");
}

TEST(SameText, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(SameText("Installer\\KavraInstall.exe", "INSTALLER\\kavrainstall.EXE"));
  EXPECT_FALSE(SameText("a/b", "a\\b"));
  EXPECT_FALSE(SameText("\xE9", "\xC9"));  // é and É in Latin-1
  EXPECT_FALSE(SameText("[", "{"));        // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(SameText("ab", "abc"));
}

class TTestComponent : public TComponent {
 public:
  using TComponent::TComponent;
  // Counts destructions through a pointer to the test's own counter, which must outlive the
  // component. The inherited constructors leave the pointer null, and then nothing is counted.
  explicit TTestComponent(TComponent* owner, int* freed) : TComponent(owner), FFreed(freed) {}
  ~TTestComponent() override {
    if (FFreed != nullptr) ++*FFreed;
  }

 private:
  int* FFreed = nullptr;
};

TEST(Component, OwnerFreesWhatItOwnsButNotWhatWasFreedBefore) {
  int freed = 0;
  auto* owner = new TComponent(nullptr);
  new TTestComponent(owner, &freed);
  auto* early = new TTestComponent(owner, &freed);
  // Deleting a component must take it off its owner's list. Otherwise the owner would delete it a
  // second time below; the final count of 2 stands for one early and one owned component.
  delete early;
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(owner->Components().size(), 1u);
  delete owner;
  EXPECT_EQ(freed, 2);
}

TEST(Component, NameAndTagByNameAndTextForm) {
  TComponent c(nullptr);
  // Property names are matched without regard to case: "name" and "TAG" reach Name and Tag.
  SetPropValue(c, "name", std::string("Reader1"));
  SetPropValue(c, "TAG", 42);
  EXPECT_EQ(c.Name, "Reader1");
  EXPECT_EQ(std::get<std::int32_t>(GetPropValue(c, "Tag")), 42);
  EXPECT_THROW(SetPropValue(c, "Tag", std::string("x")), EPropertyError);
  EXPECT_THROW(GetPropValue(c, "Missing"), EPropertyError);

  const std::string text = SaveComponentToText(c);
  // The name stands in the object line and is not repeated as a property; loading has to restore
  // it from there.
  EXPECT_EQ(text, "object Reader1: TComponent\n  Tag = 42\nend\n");
  TComponent loaded(nullptr);
  LoadComponentFromText(loaded, text);
  EXPECT_EQ(loaded.Name, "Reader1");
  EXPECT_EQ(loaded.Tag, 42);
}

TEST(Component, MalformedTextRaisesParserErrors) {
  // In order: empty text, a lone keyword, a class that does not match the component, a missing
  // value, a number beyond 32 bits, a missing end, and text after the end.
  const char* cases[] = {"",
                         "object",
                         "object X: TOther\nend",
                         "object X: TComponent\n Tag = \nend",
                         "object X: TComponent\n Tag = 99999999999\nend",
                         "object X: TComponent\n Tag = 1\n",
                         "object X: TComponent\nend trailing"};
  for (const char* text : cases) {
    // A fresh component for each text keeps whatever a failed load has already set out of the next
    // case.
    TComponent c(nullptr);
    EXPECT_THROW(LoadComponentFromText(c, text), EParserError) << text;
  }
}

}  // namespace
