// A memory stream that logs every transfer, in the order it happens, into a
// log it may share with other streams: reads as "r<asked>:<delivered>",
// writes as "w<count>".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rtl/streams.h"
#include "support/archive_writer.h"

namespace testing_support {

class TRecordingStream : public rtl::TMemoryStream {
 public:
  TRecordingStream(testing_support::Bytes bytes, std::vector<std::string>& log)
      : rtl::TMemoryStream(std::move(bytes)), FLog(log) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    const std::int32_t n = rtl::TMemoryStream::Read(buffer, count);
    FLog.push_back("r" + std::to_string(count) + ":" + std::to_string(n));
    return n;
  }

  std::int32_t Write(const void* buffer, std::int32_t count) override {
    FLog.push_back("w" + std::to_string(count));
    return rtl::TMemoryStream::Write(buffer, count);
  }

 private:
  std::vector<std::string>& FLog;
};

}  // namespace testing_support
