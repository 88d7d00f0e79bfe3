// Heap blocks. Every block the decoders and the engine allocate goes through
// the current memory manager, which a test may replace to make allocations fail.
#pragma once

#include <cstddef>

namespace rtl {

struct TMemoryManager {
  void* (*GetMem)(std::size_t size);  // returns nullptr when no memory is left
  void (*FreeMem)(void* block);
};

// Allocates a block; raises EOutOfMemory when the memory manager has none.
void* GetMem(std::size_t size);
// Releases a block from GetMem; nullptr is ignored.
void FreeMem(void* block);

TMemoryManager GetMemoryManager();
void SetMemoryManager(const TMemoryManager& manager);

}  // namespace rtl
