// The indexing worker's back-off when the disk is full (see space_back_off.hpp).
#include "explorer/space_back_off.hpp"

#include <algorithm>

namespace pellucor::explorer {

std::chrono::milliseconds SpaceBackOff::after(CycleEnd end) {
  switch (end) {
    case CycleEnd::written:
      last_ = std::chrono::milliseconds(0);
      return last_;
    case CycleEnd::out_of_space:
      last_ = last_.count() == 0 ? kFirstSpaceBackOff : std::min(last_ * 2, kLongestSpaceBackOff);
      return last_;
    case CycleEnd::queue_empty:
    case CycleEnd::failed:
      break;
  }
  return std::chrono::milliseconds(0);
}

}  // namespace pellucor::explorer
