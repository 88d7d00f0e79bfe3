// Run-length encoder for the decoder's marker format, writing the shortest
// coding of its input.
//
// The items: a byte other than the marker stands for itself (1 byte); the
// marker followed by 0 stands for one marker byte (2 bytes); the marker
// followed by c from 1 to 255 repeats the decoder's "previous" byte c - 1
// times (2 bytes). The previous byte is the first byte of the last item, so
// after a literal x it is x and after any marker item it is the marker; it
// starts out as 0.
//
// The input is taken as maximal runs of one byte. A run of a byte x other
// than the marker is coded as groups, each a literal x with a marker item
// after it that repeats x up to 254 times (3 bytes for up to 255 x), and as
// lone literals (1 byte each). How a run ends matters only to a run of
// marker bytes right after it: one that follows a marker item is all marker
// items (2 bytes for up to 254 marker bytes), while one that follows a
// literal first needs "marker 0" for its first byte. Every other run starts
// with a literal whatever came before, so the choice for a run depends on
// the next run alone, and the encoder holds back one run: O(1) memory and a
// coding no longer than any other (the tests compare it with a shortest-path
// search over every item at every position).
#include "codec/encode/rle_encoder.h"

#include <algorithm>

#include "codec/engine.h"
#include "codec/rle.h"

namespace InstCompress {
namespace {

constexpr std::int64_t MaxGroup = 255;   // a literal and up to 254 repeats
constexpr std::int64_t MaxRepeat = 254;  // repeats of one marker item (count 255)
constexpr std::int64_t Unreachable = INT64_MAX / 4;

// How a run of a byte other than the marker is coded: first a marker item
// repeating the previous byte (only when that byte already is the run's,
// which happens at the start of the input), then the groups and lone
// literals, with the literals last when the run is to end on a literal.
struct TRunPlan {
  std::int64_t Lead = 0;  // bytes of the run covered by the leading marker item
  std::int64_t Groups = 0;
  std::int64_t Literals = 0;
  bool EndsOnMarker = false;
  std::int64_t Cost = Unreachable;
};

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The cheapest groups and literals for n (1 or more) bytes of a run whose
// byte is not the previous one, ending on a marker item or on a literal.
TRunPlan PlanGroups(std::int64_t n, bool endsOnMarker) {
  TRunPlan best;
  best.EndsOnMarker = endsOnMarker;
  const std::int64_t minGroups = endsOnMarker ? 1 : 0;
  const std::int64_t minLiterals = endsOnMarker ? 0 : 1;
  // 3g + max(minLiterals, n - 255g) falls until the groups cover the run,
  // then rises: its least value is at one of the two counts around there.
  const std::int64_t around = std::max(minGroups, (n - minLiterals) / MaxGroup);
  for (const std::int64_t g : {around, around + 1}) {
    const std::int64_t literals = std::max(minLiterals, n - MaxGroup * g);
    if (g + literals > n) continue;  // every group holds at least its literal
    if (3 * g + literals < best.Cost) {
      best.Groups = g;
      best.Literals = literals;
      best.Cost = 3 * g + literals;
    }
  }
  return best;
}

TRunPlan PlanRun(std::uint8_t byte, std::int64_t n, std::uint8_t previous, bool endsOnMarker) {
  TRunPlan best = PlanGroups(n, endsOnMarker);
  if (previous != byte) return best;
  // The previous byte is already the run's: a marker item can repeat it at once.
  const std::int64_t lead = std::min(n, MaxRepeat);
  TRunPlan led;
  if (lead < n) {
    led = PlanGroups(n - lead, endsOnMarker);
  } else if (endsOnMarker) {
    led.EndsOnMarker = true;
    led.Cost = 0;
  }
  led.Lead = lead;
  led.Cost += 2;
  return led.Cost < best.Cost ? led : best;
}

std::int64_t MarkerRunCost(std::int64_t m, bool afterMarkerItem) {
  if (m == 0) return 0;
  return afterMarkerItem ? 2 * CeilDiv(m, MaxRepeat) : 2 + 2 * CeilDiv(m - 1, MaxRepeat);
}

class TRLEWriter {
 public:
  // Codes a run of a byte other than the marker, followed by m marker bytes.
  void PutRun(std::uint8_t byte, std::int64_t n, std::int64_t m) {
    if (n <= 2 && m == 0 && FPrevious != byte) {  // the common case, and literals are shortest there
      for (; n > 0; --n) PutLiteral(byte);
      return;
    }
    const TRunPlan onLiteral = PlanRun(byte, n, FPrevious, false);
    const TRunPlan onMarker = PlanRun(byte, n, FPrevious, true);
    const bool marker = onMarker.Cost + MarkerRunCost(m, true) < onLiteral.Cost + MarkerRunCost(m, false);
    PutPlan(byte, n, marker ? onMarker : onLiteral);
    PutMarkerRun(m);
  }

  void PutMarkerRun(std::int64_t m) {
    if (m == 0) return;
    if (FPrevious != RLEMarker) {
      PutItem(RLEMarker, 0);
      --m;
    }
    for (; m > 0; m -= std::min(m, MaxRepeat)) {
      PutItem(RLEMarker, static_cast<std::uint8_t>(std::min(m, MaxRepeat) + 1));
    }
  }

 private:
  void PutLiteral(std::uint8_t byte) {
    WriteCodecByte(byte);
    FPrevious = byte;
  }
  void PutItem(std::uint8_t first, std::uint8_t second) {
    WriteCodecByte(first);
    WriteCodecByte(second);
    FPrevious = RLEMarker;
  }

  void PutGroups(std::uint8_t byte, std::int64_t groups, std::int64_t bytes) {
    for (; groups > 0; --groups) {
      const std::int64_t size = std::min(MaxGroup, bytes - (groups - 1));  // leaves one for each group after
      PutLiteral(byte);
      PutItem(RLEMarker, static_cast<std::uint8_t>(size));
      bytes -= size;
    }
  }

  void PutPlan(std::uint8_t byte, std::int64_t n, const TRunPlan& plan) {
    if (plan.Lead > 0) PutItem(RLEMarker, static_cast<std::uint8_t>(plan.Lead + 1));
    const std::int64_t grouped = n - plan.Lead - plan.Literals;
    if (!plan.EndsOnMarker) PutGroups(byte, plan.Groups, grouped);
    for (std::int64_t i = 0; i < plan.Literals; ++i) PutLiteral(byte);
    if (plan.EndsOnMarker) PutGroups(byte, plan.Groups, grouped);
  }

  std::uint8_t FPrevious = 0;  // the decoder's previous byte
};

}  // namespace

void CompressRLE(std::int32_t /*Level*/) {
  TRLEWriter writer;
  // The run held back: a byte other than the marker and its length, until
  // the run after it shows whether marker bytes follow.
  std::uint8_t held = 0;
  std::int64_t heldLength = 0;
  std::int64_t markers = 0;  // marker bytes after the held run
  for (;;) {
    const std::uint8_t b = ReadCodecByte();
    if (Codec.CodecInputEnded) break;
    if (b == RLEMarker) {
      ++markers;
    } else if (b == held && markers == 0 && heldLength > 0) {
      ++heldLength;
    } else {
      if (heldLength > 0) {
        writer.PutRun(held, heldLength, markers);
      } else {
        writer.PutMarkerRun(markers);
      }
      held = b;
      heldLength = 1;
      markers = 0;
    }
  }
  if (heldLength > 0) {
    writer.PutRun(held, heldLength, markers);
  } else {
    writer.PutMarkerRun(markers);
  }
}

}  // namespace InstCompress
