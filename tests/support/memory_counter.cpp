/*
 * Swaps the run-time's memory manager for one that counts and can refuse one allocation. The
 * manager is a pair of plain functions without an object, so the counts are kept in one static
 * record that the counter resets and reads.
 */
#include "support/memory_counter.h"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

struct TCounts {
  bool Counting = false;
  int Made = 0;
  int Live = 0;
  int FailAt = -1;
};
TCounts Counts;

void* CountingGetMem(std::size_t size) {
  // The number is compared before it is raised: FailAt 0 refuses the first allocation, and -1
  // matches none.
  if (Counts.Made++ == Counts.FailAt) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) ++Counts.Live;
  return block;
}

void CountingFreeMem(void* block) {
  if (block != nullptr) --Counts.Live;
  std::free(block);
}

}  // namespace

TMemoryCounter::TMemoryCounter(int failAt) : FSaved(rtl::GetMemoryManager()) {
  // Throwing here leaves the running counter's counts and manager untouched.
  if (Counts.Counting) throw std::logic_error("a memory counter is already counting");
  Counts = {true, 0, 0, failAt};
  rtl::SetMemoryManager({&CountingGetMem, &CountingFreeMem});
}

TMemoryCounter::~TMemoryCounter() {
  rtl::SetMemoryManager(FSaved);
  Counts.Counting = false;
}

int TMemoryCounter::Made() const { return Counts.Made; }
int TMemoryCounter::Live() const { return Counts.Live; }

}  // namespace testing_support
