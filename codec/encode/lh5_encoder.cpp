#include "codec/encode/lh5_encoder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/encode/bit_writer.h"
#include "codec/encode/lh5_blocks.h"
#include "codec/engine.h"

namespace InstCompress {

namespace {

struct TSegmentJob {
  std::vector<std::uint8_t> Data;
  std::size_t PrimeSize = 0;
  int Level = DefaultLevel;
  TBitString Result;
  std::exception_ptr Error;
  bool Done = false;

  void Run() {
    try {
      Result = EncodeLH5Segment(Data.data(), PrimeSize, Data.size(), Level);
    } catch (...) {
      Error = std::current_exception();
    }
    Data = {};
  }
};

class TCodecOutput : public TEncodedSink {
 public:
  void Put(const std::uint8_t* Data, std::size_t Size) override { GiveCodedOutput(Data, Data + Size); }
};

}  // namespace

// The segments in flight, oldest first, and the threads that code them. The
// caller's thread takes finished segments off the front in order and joins
// their bits into the stream; at most one segment more than there are threads
// is held, so memory does not grow with the input. With one thread the
// segments are coded on the caller's thread.
class TLH5Encoder::TWorkers {
 public:
  TWorkers(unsigned Threads, TEncodedSink& Sink) : FThreads(Threads), FSink(Sink) {}

  ~TWorkers() {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    FWork.notify_all();
    for (auto& thread : FPool) thread.join();
  }

  // Last: no segment follows. A last segment with none before it (an input of
  // one segment) is coded on the caller's thread: starting threads for it
  // cost more than it gains on a small input.
  void Submit(std::unique_ptr<TSegmentJob> Job, bool Last) {
    if (FThreads <= 1 || (Last && FInFlight.empty())) {
      Job->Run();
      Job->Done = true;
      FInFlight.push_back(std::move(Job));
      TakeFinished(true);
      return;
    }
    if (FPool.empty())
      for (unsigned i = 0; i < FThreads; ++i) FPool.emplace_back([this] { Work(); });
    {
      std::lock_guard lock(FMutex);
      FQueue.push_back(Job.get());
      FInFlight.push_back(std::move(Job));
    }
    FWork.notify_one();
    TakeFinished(FInFlight.size() > FThreads);
  }

  // Joins every segment and the last partial byte into the stream.
  void Finish() {
    while (!FInFlight.empty()) TakeFinished(true);
    FStream.Put(0, static_cast<unsigned>((8 - FStream.BitCount() % 8) % 8));
    GiveWholeBytes();
  }

 private:
  // Joins the finished segments at the front; with Wait, waits for the first.
  void TakeFinished(bool Wait) {
    while (!FInFlight.empty()) {
      TSegmentJob& front = *FInFlight.front();
      {
        std::unique_lock lock(FMutex);
        if (Wait)
          FDone.wait(lock, [&] { return front.Done; });
        else if (!front.Done)
          break;
      }
      Wait = false;
      if (front.Error) std::rethrow_exception(front.Error);
      FStream.Append(front.Result);
      FInFlight.pop_front();
      GiveWholeBytes();
    }
  }

  void GiveWholeBytes() {
    const std::vector<std::uint8_t> bytes = FStream.TakeWholeBytes();
    if (!bytes.empty()) FSink.Put(bytes.data(), bytes.size());
  }

  void Work() {
    for (;;) {
      TSegmentJob* job;
      {
        std::unique_lock lock(FMutex);
        FWork.wait(lock, [&] { return FStopping || !FQueue.empty(); });
        if (FStopping) return;
        job = FQueue.front();
        FQueue.pop_front();
      }
      job->Run();
      {
        std::lock_guard lock(FMutex);
        job->Done = true;
      }
      FDone.notify_all();
    }
  }

  const unsigned FThreads;
  TEncodedSink& FSink;
  TBitWriter FStream;
  std::deque<std::unique_ptr<TSegmentJob>> FInFlight;
  std::vector<std::thread> FPool;
  std::mutex FMutex;
  std::condition_variable FWork;
  std::condition_variable FDone;
  std::deque<TSegmentJob*> FQueue;  // jobs no thread has taken yet
  bool FStopping = false;
};

TLH5Encoder::TLH5Encoder(int Level, TEncodedSink& Sink, unsigned Threads) : FLevel(ClampLevel(Level)), FSink(Sink) {
  if (Threads == 0) Threads = std::max(1u, std::thread::hardware_concurrency());
  FWorkers = std::make_unique<TWorkers>(Threads, FSink);
}

TLH5Encoder::~TLH5Encoder() = default;

void TLH5Encoder::Write(const std::uint8_t* Data, std::size_t Size) {
  while (Size != 0) {
    const std::size_t room = FPrimeSize + SegmentSize - FSegment.size();
    const std::size_t n = std::min(room, Size);
    // Room is made as the input comes, so that a small input takes little
    // memory; doubling keeps the copies to about one per byte.
    if (FSegment.size() + n > FSegment.capacity())
      FSegment.reserve(std::min(std::max(2 * FSegment.capacity(), FSegment.size() + n), FPrimeSize + SegmentSize));
    FSegment.insert(FSegment.end(), Data, Data + n);
    Data += n;
    Size -= n;
    if (FSegment.size() == FPrimeSize + SegmentSize) SubmitSegment(false);
  }
}

void TLH5Encoder::Finish() {
  if (FSegment.size() > FPrimeSize) SubmitSegment(true);
  FWorkers->Finish();
}

// Hands the segment to the workers and, unless it is the last, starts the
// next with the last window's worth of its input for history.
void TLH5Encoder::SubmitSegment(bool Last) {
  auto job = std::make_unique<TSegmentJob>();
  job->Level = FLevel;
  job->PrimeSize = FPrimeSize;
  const std::size_t history = std::min<std::size_t>(LH5::WindowSize, FSegment.size());
  std::vector<std::uint8_t> next;
  if (!Last) {
    next.reserve(LH5::WindowSize + SegmentSize);
    next.assign(FSegment.end() - static_cast<std::ptrdiff_t>(history), FSegment.end());
  }
  job->Data = std::move(FSegment);
  FSegment = std::move(next);
  FPrimeSize = Last ? 0 : history;
  FWorkers->Submit(std::move(job), Last);
}

void CompressLH5(std::int32_t Level) {
  TCodecOutput output;
  TLH5Encoder encoder(Level, output);
  std::vector<std::uint8_t> chunk(CodecBufferSize);
  while (const std::int32_t n = TakeCodecInput(chunk.data(), CodecBufferSize))
    encoder.Write(chunk.data(), static_cast<std::size_t>(n));
  encoder.Finish();
}

}  // namespace InstCompress
