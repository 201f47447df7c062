// The import report and the end of a job (see report.hpp).
#include "import/report.hpp"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdio>

#include "host/command_line.hpp"
#include "import/file_ops.hpp"
#include "import/staging.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/unicode.hpp"

namespace pellucor::import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAttemptedUnknown = "Unknown — import stopped before completion";
constexpr std::string_view kCompleteLine =
    "Import committed and report saved. Source file removed.";
constexpr std::string_view kSourceRemoved = "Removed after successful import";

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
};

// Decodes valid UTF-8 (the callers pass text with invalid sequences already replaced).
CodePoint decode(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone. For example, 0xC3 0xA9 has length 2, giving (0xC3 &
  // 0x1F) << 6 | 0x29 = U+00E9. A sequence that would run past the end yields its lead byte alone,
  // one byte long.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) return CodePoint{lead, 1};
  char32_t c = length == 1   ? lead
               : length == 2 ? (lead & 0x1F)
               : length == 3 ? (lead & 0x0F)
                             : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return CodePoint{c, length};
}

bool is_alphanumeric(char32_t c) {
  // ASCII is tested directly, and other code points go to the UTF-8 locale. Without a locale they
  // count as not alphanumeric, so a sanitized name keeps only ASCII letters and digits.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t locale = text::utf8_locale();
  if (locale == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const locale_t locale = text::utf8_locale();
  // Without a locale every non-ASCII code point counts as printable and is written out as it is.
  if (locale == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

// Combining marks and other zero-width extenders: printable, yet they join the character before
// them, so the report writes them out by number.
bool is_combining(char32_t c) {
  if (c < 0x300) return false;
  const locale_t locale = text::utf8_locale();
  if (locale == static_cast<locale_t>(0)) return false;
  // wcwidth reads the thread's current locale, so the UTF-8 locale is set for the call and the
  // previous one is restored right after.
  const locale_t previous = uselocale(locale);
  const int width = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return width == 0;
}

void append_hex_escape(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string format_utc_timestamp(std::uint64_t unix_ms) {
  const std::uint64_t seconds = unix_ms / 1000;
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  // For unix_ms 0: z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10. That gives day 1,
  // month 1 and year 1970, so the result is 1970-01-01T00:00:00Z.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<unsigned long long>(rest / 3600),
                static_cast<unsigned long long>(rest % 3600 / 60),
                static_cast<unsigned long long>(rest % 60));
  return buffer;
}

std::string sanitize_file_name(std::string_view name, std::size_t limit) {
  // Invalid UTF-8 is replaced first, which the decoder below relies on.
  const std::string text = json::replace_invalid_utf8(name);
  std::string out;
  std::size_t characters = 0;
  // `limit` counts code points, while kSafeNameBytes caps bytes. Each code point is kept whole or
  // replaced by one '_', so "a b.pgn" becomes "a_b.pgn". The loop stops before any piece that
  // would pass the byte cap, so a character is never split.
  for (std::size_t i = 0; i < text.size() && characters < limit;) {
    const CodePoint c = decode(text, i);
    const bool keep =
        is_alphanumeric(c.value) || c.value == '-' || c.value == '.' || c.value == '_';
    const std::size_t bytes = keep ? c.length : 1;
    if (out.size() + bytes > kSafeNameBytes) break;
    if (keep) {
      out.append(text, i, c.length);
    } else {
      out.push_back('_');
    }
    i += c.length;
    ++characters;
  }
  return out;
}

std::string quote_file_name(std::string_view name) {
  const std::string text = json::replace_invalid_utf8(name);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode(text, i);
    // Backslash, quote, tab, CR, LF and NUL get short escapes. Other unprintable or combining code
    // points get a numbered escape, and everything else is copied byte for byte.
    switch (c.value) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (!is_printable(c.value) || is_combining(c.value)) {
          append_hex_escape(out, c.value);
        } else {
          out.append(text, i, c.length);
        }
    }
    i += c.length;
  }
  out += "\"";
  return out;
}

std::string compose_report(const Job& job, const Stats& totals, const JobOutcome& outcome,
                           const fs::path& retained, std::uint64_t finished_ms) {
  // A report is complete only when there is no attention message. In that case fixed complete and
  // source-removed lines take the place of the message and the retained path.
  const bool complete = !outcome.attention;
  std::string r;
  // Appended piece by piece: g++ 12 warns falsely about literal-plus-string at -O3.
  const auto line = [&r](std::string_view label, std::string_view value = {}) {
    r.append(label);
    r.append(value);
    r.push_back('\n');
  };
  line(host::kProductName, " automatic import");
  line("");
  line("File: ", quote_file_name(job.filename));
  line("Started (UTC): ", format_utc_timestamp(job.started));
  line("Finished (UTC): ", format_utc_timestamp(finished_ms));
  line("Status: ", complete ? "Complete" : "Needs attention");
  line("");
  line("Games processed: ", number(stats_sum(totals)));
  line("Imported: ", number(totals.imported));
  line("Already saved (duplicates): ", number(totals.duplicates));
  line("Failed games: ", number(totals.failed));
  line("Discarded (fewer than 2 full moves): ", number(totals.discarded));
  line("Deleted Scid games skipped: ", number(totals.deleted));
  // A job that ended with a failure writes the unknown text here instead of 0.
  line("Not attempted: ", outcome.stopped ? kNotAttemptedUnknown : std::string_view("0"));
  line("");
  line(complete ? kCompleteLine : std::string_view(*outcome.attention));
  // The retained path is made valid UTF-8 before it goes into the report.
  const std::string retained_text = json::replace_invalid_utf8(retained.native());
  line("Source: ", complete ? kSourceRemoved : std::string_view(retained_text));
  return r;
}

std::expected<std::optional<std::string>, Text> finish_import_job(
    const QueueFolders& folders, const Job& job, const Stats& totals,
    const std::optional<std::string>& failure, const ImportObserver& observer) {
  using Failure = std::unexpected<Text>;
  // The queue folders, the job folder and the source are all checked before anything is written,
  // and any failed check returns its text.
  if (auto checked = check_queue_folders(folders); !checked) return Failure(checked.error());
  if (auto real = ensure_real_path(job.job_dir, true); !real) return Failure(real.error());
  const fs::path source = job_source_path(job);
  if (auto real = ensure_real_path(source, false); !real) return Failure(real.error());

  // A failure both stops the job and becomes its attention message. Without a failure, any failed
  // game still makes the job need attention.
  JobOutcome outcome{.stopped = failure.has_value(), .attention = failure};
  if (!outcome.attention && totals.failed != 0) outcome.attention = std::string(kSomeGamesFailed);
  const auto changed_since_claim = [&] {
    // A source whose state can't be read counts as changed, as does one whose state differs from
    // the state taken at claim.
    auto state = file_state(source);
    return !state || *state != job.claimed_state;
  };
  const std::string safe = sanitize_file_name(job.filename, kSafeNameCharacters);
  // The retained name and the report name share the job id and the sanitized file name, so the
  // report's Source line names the place the source will be moved to.
  const fs::path retained = folders.failed_dir / (job.id + "-" + safe);
  const auto write_report = [&] {
    return write_file_atomically(folders.reports_dir / (job.id + "-" + safe + ".txt"),
                                 compose_report(job, totals, outcome, retained, unix_time_ms()));
  };
  if (!outcome.attention && changed_since_claim()) {
    outcome.attention = std::string(kSourceChangedDuringImport);
  }
  // The report is written before the staging folder is cleared and before the source is removed or
  // moved, so it already exists when the source leaves its place.
  if (auto written = write_report(); !written) return Failure(written.error());
  notify(observer, ImportMoment::report_written);
  if (auto cleared = clear_staging_folder(job.job_dir); !cleared) {
    return Failure(cleared.error());
  }
  if (!outcome.attention && changed_since_claim()) {
    // Written to since the report: the report is written again, for a retained source.
    outcome.attention = std::string(kSourceChangedDuringImport);
    if (auto written = write_report(); !written) return Failure(written.error());
  }
  if (!outcome.attention) {
    if (auto removed = platform::remove_file(source); !removed) {
      return Failure(io_error_text(removed.error()));
    }
  } else {
    // An existing retained entry stops the job before the move, so a name clash leaves the source
    // where it is.
    if (platform::entry_exists(retained)) return Failure(Text(kRetainedSourceExists));
    (void)make_private_file(source);
    // Never replaces: an entry that appeared since the test above keeps its place.
    if (auto moved = platform::rename_no_replace(source, retained); !moved) {
      // EEXIST from the move means an entry appeared after the test above, and it gets the same
      // text.
      if (moved.error().code == EEXIST) return Failure(Text(kRetainedSourceExists));
      return Failure(io_error_text(moved.error()));
    }
  }
  // Only after the source is removed or retained are the job record and then its folder removed.
  if (auto removed = platform::remove_file(job.job_dir / kJobRecordName); !removed) {
    return Failure(io_error_text(removed.error()));
  }
  if (auto removed = remove_directory_synced(job.job_dir); !removed) {
    return Failure(io_error_text(removed.error()));
  }
  // No value means the job is complete and the source removed. A value is the attention message,
  // and the source is then in the failed folder.
  return outcome.attention;
}

}  // namespace pellucor::import
