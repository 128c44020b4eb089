#include "app/mcu_ctrl_board/workstate.h"

#include <mutex>

namespace mcu_ctrl_board {

void WorkStateMgr::Add(int bits) {
  std::unique_lock lk(mu_);
  state_ |= bits;
}

void WorkStateMgr::Remove(int bits) {
  std::unique_lock lk(mu_);
  state_ &= ~bits;
}

bool WorkStateMgr::Has(int bits) const {
  std::shared_lock lk(mu_);
  return (state_ & bits) != 0;
}

bool WorkStateMgr::TryAdd(int bits) {
  std::unique_lock lk(mu_);
  if ((state_ & bits) != 0) return false;
  state_ |= bits;
  return true;
}

}  // namespace mcu_ctrl_board
