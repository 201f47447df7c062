// What this test process has written so far, from the kernel's own count: for tests that must
// show that a workload was large enough to matter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace pellucor::test {

// Bytes that this process has handed to write calls so far (the wchar of /proc/self/io).
inline std::uintmax_t bytes_written_by_this_process() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uintmax_t value = 0;
  while (io >> field >> value) {
    if (field == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

}  // namespace pellucor::test
