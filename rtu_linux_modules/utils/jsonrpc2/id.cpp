#include "rtu_linux_modules/utils/jsonrpc2/id.h"

namespace jsonrpc2 {

namespace {
constexpr int64_t kMaxID = 2147483647;
}

int64_t IDCounter::Next() {
  for (;;) {
    // Atomics and the unsigned step wrap instead of overflowing: a value below 1 means "start again".
    auto id = static_cast<int64_t>(static_cast<uint64_t>(seq_.fetch_add(1)) + 1u);
    if (id >= 1 && id <= kMaxID) return id;
    if (seq_.compare_exchange_strong(id, 1)) return 1;
  }
}

int64_t nextID() {
  static IDCounter counter;
  return counter.Next();
}

}  // namespace jsonrpc2
