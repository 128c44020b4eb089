// Request ids: 1 … 2147483647, then 1 again, so that peers with 32-bit ids can echo them.
#pragma once

#include <atomic>
#include <cstdint>

namespace jsonrpc2 {

// A lock-free id source; no two callers get the same id before it wraps.
class IDCounter {
 public:
  explicit IDCounter(int64_t start = 0) : seq_(start) {}
  IDCounter(const IDCounter&) = delete;
  IDCounter& operator=(const IDCounter&) = delete;

  int64_t Next();

 private:
  std::atomic<int64_t> seq_;
};

// The next id of the process-wide counter used by BuildRequest.
int64_t nextID();

}  // namespace jsonrpc2
