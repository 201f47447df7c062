// The event-line writer. Lines are formatted with the shared JSON writer (keys in byte order,
// compact) and written whole under one process-wide lock; only the last lines wait for room.
#include "host/events.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "json/json.hpp"
#include "platform/process_start.hpp"
#include "platform/standard_output.hpp"

namespace pellucor::host {
namespace {

// The process has one standard output, so its writer and lock are the process's too. Never
// destroyed: threads that are still running while the process exits may write a last line.
struct Output {
  std::mutex lock;
  platform::StandardOutput writer;
  // Standard error, for a supervisor that reads standard output too late to learn from it how
  // the process ended.
  platform::StandardOutput error_writer{STDERR_FILENO};
  // The output filled up in the middle of the last text: its line is ended before the next, so
  // that one cut line never swallows the whole line after it.
  bool line_cut = false;
  // When the last lines stop waiting for room: set by the first of them, so that all of them
  // together hold the exit no longer than kLastLinesWait.
  std::optional<platform::StandardOutput::Clock::time_point> last_lines_by;
};

// Made in static storage, not on the heap: the line of a run that an allocation failure ends
// comes through here too, and may be the first.
Output& output() {
  alignas(Output) static unsigned char storage[sizeof(Output)];
  static Output& shared = *::new (storage) Output;
  return shared;
}

void write_line(std::string line, WhenFull when_full) {
  line += '\n';
  write_standard_output(line, when_full);
}

}  // namespace

std::string format_event_line(std::string_view name, std::initializer_list<EventField> fields) {
  // Sorted here rather than through a generic value: the request event is written for every
  // request, so the line is built straight from the fields.
  std::vector<const EventField*> sorted;
  sorted.reserve(fields.size());
  for (const EventField& field : fields) {
    sorted.push_back(&field);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const EventField* a, const EventField* b) { return a->key < b->key; });

  json::JsonWriter writer;
  writer.begin_object().key("event").string(name).key("fields").begin_object();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // A key given twice keeps its last value, as a generic object would.
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) {
      continue;
    }
    writer.key(sorted[i]->key);
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            writer.string(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            writer.boolean(value);
          } else {
            writer.unsigned_integer(value);
          }
        },
        sorted[i]->value);
  }
  writer.end_object().end_object();
  return writer.take();
}

std::string format_event_line_value(std::string_view name, const nlohmann::json& fields) {
  json::JsonWriter writer;
  writer.begin_object().key("event").string(name).key("fields");
  if (fields.is_object()) {
    writer.value(fields);
  } else {
    writer.begin_object().end_object();
  }
  writer.end_object();
  return writer.take();
}

void write_standard_output(std::string_view text, WhenFull when_full) noexcept {
  Output& out = output();
  std::lock_guard guard(out.lock);
  // Nothing reads this output back, and a reader that has stopped reading must never hold a
  // request or the shutdown: what a full, closed or missing output does not take is dropped.
  // A last line keeps the lock while it waits: the process is ending, and a line of another
  // thread (work abandoned at the shutdown deadline) would find the output just as full.
  const bool last_line = when_full != WhenFull::drop;
  std::optional<platform::StandardOutput::Clock::time_point> room_by;
  if (last_line) {
    if (!out.last_lines_by) {
      out.last_lines_by = platform::StandardOutput::Clock::now() + kLastLinesWait;
    }
    room_by = out.last_lines_by;
  }
  std::size_t written = 0;
  if (out.line_cut && out.writer.write("\n", room_by) != 0) out.line_cut = false;
  if (!out.line_cut) {
    written = out.writer.write(text, room_by);
    out.line_cut = written != 0 && written < text.size();
  }
  // A last line that the output did not take whole goes to standard error too, with whatever is
  // left of the same bound: nothing when the bound has passed, the rest when the output failed.
  const bool read_by_nobody =
      when_full == WhenFull::wait_even_if_closed && platform::standard_output_was_closed();
  if (last_line && (written < text.size() || read_by_nobody)) {
    (void)out.error_writer.write(text, room_by);
  }
}

void log_event(std::string_view name, std::initializer_list<EventField> fields,
               WhenFull when_full) noexcept {
  try {
    write_line(format_event_line(name, fields), when_full);
  } catch (...) {
    // Only allocation can fail here; an event line is never worth ending the process for.
  }
}

void log_event_value(std::string_view name, const nlohmann::json& fields) noexcept {
  try {
    write_line(format_event_line_value(name, fields), WhenFull::drop);
  } catch (...) {
    // As above.
  }
}

}  // namespace pellucor::host
