// Moments of an import job that a test outside the process can hold the job at, to kill the
// service right there and show that the next run recovers: a batch committed with its
// checkpoint, an entry of a 7z source staged, the report written before the source is removed
// or retained. The service passes no observer; only test builds do, through their run hooks.
#pragma once

#include <functional>
#include <string_view>

namespace pellucor::import {

enum class ImportMoment { batch_committed, entry_staged, report_written };

// Called on the thread that reached the moment, before the job goes on.
using ImportObserver = std::function<void(ImportMoment)>;

[[nodiscard]] constexpr std::string_view moment_name(ImportMoment moment) {
  switch (moment) {
    case ImportMoment::batch_committed:
      return "batch_committed";
    case ImportMoment::entry_staged:
      return "entry_staged";
    case ImportMoment::report_written:
      return "report_written";
  }
  return "";
}

inline void notify(const ImportObserver& observer, ImportMoment moment) {
  if (observer) observer(moment);
}

}  // namespace pellucor::import
