// libFuzzer entry point for one case of cases.h, chosen when the target is
// built (KVR_FUZZ_CASE). A broken rule aborts, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz/cases.h"

namespace {

const kvr_fuzz::TFuzzCaseInfo& TheCase() {
  static const kvr_fuzz::TFuzzCaseInfo* info = kvr_fuzz::FindFuzzCase(KVR_FUZZ_CASE);
  if (info == nullptr) {
    std::fprintf(stderr, "no fuzz case named %s\n", KVR_FUZZ_CASE);
    std::abort();
  }
  return *info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = TheCase().Run({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "%s: %s\n", KVR_FUZZ_CASE, fault.c_str());
    std::abort();
  }
  return 0;
}
