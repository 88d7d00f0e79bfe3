/*
 * Turns what is wrong with an archive into one-line texts, from header fields and sizes alone
 * where that is enough and from a trial expansion for the launcher's engine. During a walk,
 * WalkAndCheck passes each visited entry through EntryProblem and calls AddWalkEndFindings once
 * the walk is over. The texts gather in the caller's TFindings, and ReportFindings prints them and
 * yields the exit status. The functions keep no state between calls.
 */
#include "tools/kvr/entry_walk.h"

#include <cstdio>
#include <string_view>

#include "launcher/setup.h"
#include "tools/kvr/output.h"

namespace kvr {

using InstCompress::TWalkEnd;

std::string EntryProblem(const InstCompress::TEntryHeader& Entry, std::int64_t DataStart, std::int64_t ArchiveSize) {
  const std::int32_t original = Entry.OriginalSize, compressed = Entry.CompressedSize;
  if (original < 0) return "negative original size " + std::to_string(original);
  // The sum is 64-bit because DataStart is, so a size near 2 GB cannot wrap past the check. With
  // DataStart 100, 50 compressed bytes and an archive of 120, the text says 20 of 50 bytes
  // present.
  if (DataStart + compressed > ArchiveSize) {
    return "data cut short: " + std::to_string(ArchiveSize - DataStart) + " of " + std::to_string(compressed) +
           " bytes present";
  }
  switch (Entry.Method) {
    case InstCompress::cmNone:
      if (compressed != original) {
        return "stored entry of " + std::to_string(original) + " bytes holds " + std::to_string(compressed);
      }
      return {};
    case InstCompress::cmRLE:
    case InstCompress::cmLZH:
    case InstCompress::cmLH5: return {};
    case InstCompress::cmCustom:
      return "method CUS needs the application's own decoder; the launcher writes nothing for it";
    default: return "unknown method " + MethodName(Entry.Method) + "; the launcher writes nothing for it";
  }
}

void AddWalkEndFindings(const TArchiveWalk& Walk, std::int64_t Size, TFindings& Findings) {
  const auto at = std::to_string(Walk.Walk.End);
  switch (Walk.Walk.How) {
    case TWalkEnd::weNegativeSize:
      Findings.push_back("the entry at offset " + at + " has a negative compressed size; the walk ends there");
      break;
    case TWalkEnd::weTotalReached:
      Findings.push_back("the entries from offset " + at + " lie beyond the total size and are never read");
      break;
    case TWalkEnd::weCut:
      // An end beyond the archive follows an entry whose data are cut
      // short, which EntryProblem reports.
      if (Walk.Walk.End < Size) {
        Findings.push_back("an entry header or name cut short at offset " + at + " (" +
                           std::to_string(Size - Walk.Walk.End) + " bytes left)");
      }
      break;
  }
  // Checked however the walk ended, so one archive can get two findings here. The 64-bit total
  // matters: entries adding up to 3000000000 would wrap to -1294967296 in 32 bits and could match
  // a header that wrapped the same way.
  if (Walk.OriginalTotal != Walk.Header.TotalSize) {
    Findings.push_back("the entries add up to " + std::to_string(Walk.OriginalTotal) + " bytes, the total size says " +
                       std::to_string(static_cast<std::int32_t>(Walk.Header.TotalSize)));
  }
}

std::string ExpandFailure(const rtl::Exception& Error, std::int32_t Key) {
  // The reader raises EInvalidKey for every locked entry that does not
  // check out; its message asks for a key, which was given. (The Windows
  // builds have no type information to ask the class by.)
  const bool keyGiven = Key != 0 && std::string_view(Error.ClassName()) == "EInvalidKey";
  return std::string(Error.ClassName()) + ": " + (keyGiven ? "wrong key or damaged data" : Error.Message());
}

std::string LauncherEngineProblem(rtl::TStream& Archive) {
  InstCompress::TKavraInstCompress component(nullptr);
  TNullStream engine;
  try {
    // The archive may have been read before; its position is not put back afterwards.
    Archive.SetPosition(0);
    component.ExtractEntry(Archive, engine, Setup::EngineEntryName);
  } catch (const rtl::Exception& e) {
    return e.Message() + " (" + e.ClassName() + ")";
  }
  // An extraction that raises nothing can still have written nothing, so the size is tested apart
  // from the exceptions.
  if (engine.Size() == 0) return "it expands to no bytes (ENoInstallerEngine)";
  return {};
}

int ReportFindings(const std::string& Label, const TFindings& Findings) {
  if (Findings.empty()) return 0;
  std::fflush(stdout);  // what could be read comes first where both streams meet
  for (const auto& finding : Findings) ErrorLine(Label + ": " + finding);
  return 1;
}

std::string MethodName(std::uint8_t Method) {
  if (Method < InstCompress::CompressIDTable.size()) return InstCompress::CompressIDTable[Method];
  return "#" + std::to_string(Method);
}

std::string FormatDosDateTime(std::uint32_t FileDate, bool Iso) {
  char text[32];
  // Fields are printed unchecked, so 0 gives 1980-00-00 00:00:00. 0x5A8F6C4B gives 2025-04-15
  // 13:34:22: the year is 45 + 1980, and the seconds are stored halved, as 11.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", (FileDate >> 25) + 1980, (FileDate >> 21) & 15,
                (FileDate >> 16) & 31, Iso ? 'T' : ' ', (FileDate >> 11) & 31, (FileDate >> 5) & 63,
                (FileDate & 31) * 2);
  return text;
}

std::optional<std::time_t> DosDateTimeToTime(std::uint32_t FileDate) {
  std::tm t{};
  t.tm_year = static_cast<int>(FileDate >> 25) + 80;
  t.tm_mon = static_cast<int>((FileDate >> 21) & 15) - 1;
  t.tm_mday = static_cast<int>((FileDate >> 16) & 31);
  t.tm_hour = static_cast<int>((FileDate >> 11) & 31);
  t.tm_min = static_cast<int>((FileDate >> 5) & 63);
  t.tm_sec = static_cast<int>(FileDate & 31) * 2;
  // Stored seconds of 30 or 31 double to 60 or 62 and are refused. The day is not held against the
  // month's length: mktime carries 30 February into March.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday == 0 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59) {
    return std::nullopt;
  }
  // Lets mktime work out whether daylight saving applied on that date; the 0 left by the
  // initializer would declare standard time and shift summer times by the daylight saving offset.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace kvr
