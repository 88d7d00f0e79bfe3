/*
 * Keeps the allocation pair in one variable read at every call, so a block still live when
 * SetMemoryManager swaps the pair is released by the new FreeMem.
 */
#include "rtl/memory.h"

#include <cstdlib>

#include "rtl/exceptions.h"

namespace rtl {
namespace {

TMemoryManager CurrentManager = {&std::malloc, &std::free};

}  // namespace

void* GetMem(std::size_t size) {
  void* block = CurrentManager.GetMem(size);
  if (block == nullptr) RaiseOutOfMemory();
  return block;
}

void FreeMem(void* block) {
  if (block != nullptr) CurrentManager.FreeMem(block);
}

TMemoryManager GetMemoryManager() { return CurrentManager; }
void SetMemoryManager(const TMemoryManager& manager) { CurrentManager = manager; }

}  // namespace rtl
