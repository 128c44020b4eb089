// What the device is busy with, so that upgrades and photo capture keep out of each other's way.
#pragma once

#include <shared_mutex>

namespace mcu_ctrl_board {

inline constexpr int WorkStateTakingPhoto = 1;
inline constexpr int WorkStateUpgrading = 2;

class WorkStateMgr {
 public:
  void Add(int bits);
  void Remove(int bits);
  // True when any of the bits is set.
  bool Has(int bits) const;
  // Sets the bits unless any of them is set already; checking and setting are one step.
  bool TryAdd(int bits);

 private:
  mutable std::shared_mutex mu_;
  int state_ = 0;
};

// Clears work-state bits on every way out of the scope that set them.
class WorkStateHold {
 public:
  WorkStateHold(WorkStateMgr& states, int bits) : states_(states), bits_(bits) {}
  ~WorkStateHold() { states_.Remove(bits_); }
  WorkStateHold(const WorkStateHold&) = delete;
  WorkStateHold& operator=(const WorkStateHold&) = delete;

 private:
  WorkStateMgr& states_;
  int bits_;
};

}  // namespace mcu_ctrl_board
