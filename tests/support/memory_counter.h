// Allocation accounting through the run-time's replaceable memory manager.
#pragma once

#include "rtl/memory.h"

namespace testing_support {

// While it lives, counts the blocks taken from and given back to the memory
// manager, and refuses the allocation numbered FailAt (counting from 0), when
// one is given. Puts the previous memory manager back when it goes. The
// counts are process-wide, so only one counter may live at a time.
class TMemoryCounter {
 public:
  explicit TMemoryCounter(int failAt = -1);
  ~TMemoryCounter();
  TMemoryCounter(const TMemoryCounter&) = delete;
  TMemoryCounter& operator=(const TMemoryCounter&) = delete;

  // Allocations asked for, the refused one included.
  int Made() const;
  // Blocks taken and not yet given back.
  int Live() const;

 private:
  rtl::TMemoryManager FSaved;
};

}  // namespace testing_support
