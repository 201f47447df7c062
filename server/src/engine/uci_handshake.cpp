// The UCI handshake, option parsing and checking, setoption lines and readiness.
#include "engine/uci_handshake.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/uci_text.hpp"

namespace pellucor::engine {

namespace asio = boost::asio;

namespace {

// Twelve bytes long; the name runs from the end of this prefix to the first kTypeSeparator.
constexpr std::string_view kOptionPrefix = "option name ";
constexpr std::string_view kTypeSeparator = " type ";
constexpr std::string_view kIdNamePrefix = "id name ";
constexpr std::string_view kIdAuthorPrefix = "id author ";

// The four words that open a new run in an option line. Every other word after the type belongs to
// the run before it, so a default of several words keeps all of them but ends at the next of these
// words.
bool is_option_keyword(std::string_view word) {
  return word == "default" || word == "min" || word == "max" || word == "var";
}

// Client-set string options must not point the engine at files: the owner configures
// paths, a browser page does not.
bool names_a_location(std::string_view name) {
  // Case-insensitive substring test, so "SyzygyPath", "BookFile" and "EvalDir" all match;
  // validate_option_value applies it only to client-set string options.
  return contains_ignoring_ascii_case(name, "file") || contains_ignoring_ascii_case(name, "path") ||
         contains_ignoring_ascii_case(name, "dir");
}

// NUL, LF and CR: a line break inside a name or value would end the setoption line early and start
// another command in the engine.
bool has_control_text(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

const EngineOption* find_option(const EngineProcess& process, std::string_view name) {
  for (const auto& option : process.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Steady clock, so changes to the wall clock neither stretch nor cut a handshake or readiness
// wait.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

std::optional<EngineOption> parse_uci_option_line(std::string_view line) {
  if (line.size() < 12 || !line.starts_with(kOptionPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kOptionPrefix.size());
  // The name is everything before the first " type ", inner spaces kept: "option name Skill Level
  // type spin default 20 min 0 max 20" gives "Skill Level".
  std::size_t separator = rest.find(kTypeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, separator);
  if (name.empty() || name.size() > kMaxOptionNameBytes) return std::nullopt;
  // In that example the words are spin, default, 20, min, 0, max, 20: the first is the kind, the
  // rest form keyword runs.
  std::vector<std::string_view> words = split_words(rest.substr(separator + kTypeSeparator.size()));
  if (words.empty()) return std::nullopt;
  // Spelled exactly as UCI does; an unknown type drops the whole line, and read_uci_identity then
  // skips it.
  const std::optional<OptionKind> kind = option_kind_of_word(words[0]);
  if (!kind) return std::nullopt;

  EngineOption option;
  option.name = std::string(name);
  option.kind = *kind;
  std::size_t at = 1;
  // Each pass takes one keyword and the words up to the next keyword. A run that starts with a
  // non-keyword (only possible right after the type) is dropped. A repeated min, max or default
  // overwrites the earlier one, while each var adds a choice.
  while (at < words.size()) {
    std::string_view keyword = words[at];
    std::size_t end = at + 1;
    while (end < words.size() && !is_option_keyword(words[end])) ++end;
    std::string value;
    for (std::size_t i = at + 1; i < end; ++i) {
      // Words are rejoined with one space each, whatever separated them in the line.
      if (i > at + 1) value.push_back(' ');
      value.append(words[i]);
    }
    if (keyword == "min") {
      // min and max keep whatever parse_i64 gives, so a bound that does not read as an integer
      // stays unset instead of failing the line.
      option.min = parse_i64(value);
    } else if (keyword == "max") {
      option.max = parse_i64(value);
    } else if (keyword == "var") {
      option.choices.push_back(std::move(value));
    } else if (keyword == "default") {
      option.default_value = std::move(value);
    }
    at = end;
  }
  return option;
}

EngineResult<void> validate_option_value(const EngineProcess& process, std::string_view name,
                                         std::string_view value, bool internal) {
  // Reserved names are checked first, and only for clients. run_search_start sets UCI_Chess960
  // itself, and a client may send Ponder only as "false".
  if (!internal && (name == "UCI_Chess960" || (name == "Ponder" && value != "false"))) {
    return refused(kReservedOption);
  }
  // These limits hold for internal values too, so an owner's startup value that is too long or
  // contains a line break fails the handshake.
  if (name.size() > kMaxOptionNameBytes || value.size() > kMaxOptionValueBytes ||
      has_control_text(name) || has_control_text(value)) {
    return refused(kInvalidOptionText);
  }
  const EngineOption* option = find_option(process, name);
  // This is also why the find_option call in apply_engine_option is never null after validation
  // passes.
  if (option == nullptr) return refused(kOptionNotAdvertised);

  switch (option->kind) {
    case OptionKind::button:
      // A button takes no value; apply_engine_option then writes the name alone.
      if (!value.empty()) return refused(kOptionValueRefused);
      break;
    case OptionKind::string:
      // Internal values, such as owner startup options or the tablebase path, may name files; only
      // a client's value is stopped here.
      if (!internal && names_a_location(name)) return refused(kOptionValueRefused);
      break;
    case OptionKind::check:
      // Exactly these lowercase words; "True" or "1" is refused.
      if (value != "true" && value != "false") return refused(kOptionValueRefused);
      break;
    case OptionKind::combo:
      // The value must equal one var, case included; a combo with no var accepts nothing.
      if (std::find(option->choices.begin(), option->choices.end(), value) ==
          option->choices.end()) {
        return refused(kOptionValueRefused);
      }
      break;
    case OptionKind::spin: {
      std::optional<std::int64_t> number = parse_i64(value);
      if (!number) return refused(kOptionNeedsInteger);
      // Bounds are inclusive. cap_resources has already lowered option->max for Hash, Threads and
      // MultiPV, and the two server limits are checked again here by name. For example, with
      // max_threads 4, a Threads value of "8" is out of range even if the engine allows 1024.
      if ((option->min && *number < *option->min) || (option->max && *number > *option->max) ||
          (name == "Hash" && *number > process.limits.max_hash_mib) ||
          (name == "Threads" && *number > process.limits.max_threads)) {
        return refused(kOptionOutOfRange);
      }
      break;
    }
  }
  return {};
}

asio::awaitable<EngineResult<void>> apply_engine_option(EngineProcess& process,
                                                        std::string_view name,
                                                        std::string_view value, bool internal) {
  if (auto valid = validate_option_value(process, name, value, internal); !valid) {
    co_return valid;
  }
  const EngineOption* option = find_option(process, name);
  std::string line = "setoption name ";
  line.append(name);
  // For example "setoption name Hash value 256"; for a button, "setoption name Clear Hash".
  if (option->kind != OptionKind::button) {
    line.append(" value ");
    line.append(value);
  }
  co_return co_await write_uci_command(process, line);
}

asio::awaitable<EngineResult<void>> wait_engine_ready(EngineProcess& process) {
  // "isready" is written before the deadline is taken, so the wait lasts handshake_ms from after
  // the write.
  if (auto written = co_await write_uci_command(process, "isready"); !written) co_return written;
  const auto deadline = deadline_after(process.limits.handshake_ms);
  for (;;) {
    NextLine next = co_await next_engine_line(process, deadline);
    switch (next.status) {
      case NextLineStatus::line:
        if (next.text == "readyok") co_return EngineResult<void>{};
        break;  // late output of an earlier search is dropped here
      case NextLineStatus::timed_out:
        co_return unusable(kReadinessTimedOut);
      case NextLineStatus::closed:
        co_return unusable(kExitedPreparingSearch);
      case NextLineStatus::failure:
        // The read failure's own text becomes the error message.
        co_return unusable(next.text);
    }
  }
}

namespace {

// Reads identity and options up to "uciok".
asio::awaitable<EngineResult<void>> read_uci_identity(EngineProcess& process) {
  // One deadline covers the whole exchange, from writing "uci" to "uciok", however many lines
  // arrive.
  const auto deadline = deadline_after(process.limits.handshake_ms);
  if (auto written = co_await write_uci_command(process, "uci"); !written) co_return written;
  for (;;) {
    NextLine next = co_await next_engine_line(process, deadline);
    if (next.status == NextLineStatus::timed_out) co_return unusable(kHandshakeTimedOut);
    if (next.status == NextLineStatus::closed) co_return unusable(kExitedDuringHandshake);
    if (next.status == NextLineStatus::failure) co_return unusable(next.text);
    std::string_view line = next.text;
    if (line == "uciok") co_return EngineResult<void>{};
    // Lines other than id name, id author, option and uciok are ignored; a repeated id line
    // overwrites the earlier value.
    if (line.starts_with(kIdNamePrefix)) {
      process.name = first_characters(line.substr(kIdNamePrefix.size()), kMaxIdCharacters);
    } else if (line.starts_with(kIdAuthorPrefix)) {
      process.author = first_characters(line.substr(kIdAuthorPrefix.size()), kMaxIdCharacters);
    } else if (line.starts_with("option ")) {
      // Counted before parsing, so once kMaxEngineOptions options are stored, any further option
      // line fails the handshake, even one that would not parse.
      if (process.options.size() >= kMaxEngineOptions) co_return misbehaved(kTooManyOptions);
      std::optional<EngineOption> option = parse_uci_option_line(line);
      if (!option) continue;
      // A second option with exactly the same name fails the handshake; names that differ only in
      // case are both kept.
      if (find_option(process, option->name) != nullptr) co_return misbehaved(kDuplicateOptions);
      process.options.push_back(std::move(*option));
    }
  }
}

// Caps Hash, Threads and MultiPV at the server's budget; returns the settings to send.
EngineResult<std::vector<std::pair<std::string, std::string>>> cap_resources(
    EngineProcess& process) {
  std::vector<std::pair<std::string, std::string>> queued;
  for (auto& option : process.options) {
    // Only spin options named exactly Hash, Threads or MultiPV are capped. The lowered max then
    // also bounds later client values.
    if (option.kind != OptionKind::spin) continue;
    std::int64_t cap;
    if (option.name == "Hash") {
      cap = process.limits.max_hash_mib;
    } else if (option.name == "Threads") {
      cap = process.limits.max_threads;
    } else if (option.name == "MultiPV") {
      cap = kMultiPvCap;
    } else {
      continue;
    }
    // For example, Hash advertised with max 33554432 and max_hash_mib 1024 gets max 1024; with no
    // advertised max, the cap becomes the max.
    option.max = option.max ? std::min(*option.max, cap) : cap;
    // The engine cannot run within the budget at all, so the handshake fails.
    if (option.min && *option.min > cap) {
      return engine_error(FailureKind::misbehaved, kResourceMinimumTooHigh);
    }
    // The default is clamped to the new max, and one that does not parse falls back to min or 1. A
    // default of 2048 under a cap of 1024 becomes "1024", which the descriptor then reports.
    std::int64_t fallback = option.min.value_or(1);
    std::int64_t value = std::min(parse_i64(option.default_value).value_or(fallback), *option.max);
    option.default_value = std::to_string(value);
    // An option the owner sets at startup is not queued; the owner's value is applied later, still
    // checked against the new max.
    if (!process.startup_options.contains(option.name)) {
      queued.emplace_back(option.name, option.default_value);
    }
  }
  return queued;
}

}  // namespace

asio::awaitable<EngineResult<void>> uci_handshake(EngineProcess& process) {
  // Order: identity, capped resources, tablebases, startup options, Ponder off, then readiness.
  // The first failing step ends the handshake.
  if (auto identity = co_await read_uci_identity(process); !identity) co_return identity;

  auto queued = cap_resources(process);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  for (const auto& [name, value] : *queued) {
    if (auto applied = co_await apply_engine_option(process, name, value, true); !applied) {
      co_return applied;
    }
  }

  // Case-insensitive, so an owner setting under any spelling of SyzygyPath suppresses the
  // automatic tablebase setting.
  const bool owner_sets_tablebases = std::any_of(
      process.startup_options.begin(), process.startup_options.end(),
      [](const auto& entry) { return equals_ignoring_ascii_case(entry.first, "syzygypath"); });
  // The path goes only to a string option; if the engine advertises none, the configured path is
  // dropped without error.
  if (!process.tablebase_path.empty() && !owner_sets_tablebases) {
    auto option = std::find_if(process.options.begin(), process.options.end(), [](const auto& o) {
      return o.kind == OptionKind::string && equals_ignoring_ascii_case(o.name, "syzygypath");
    });
    if (option != process.options.end()) {
      std::string name = option->name;
      std::string path = process.tablebase_path;
      if (auto applied = co_await apply_engine_option(process, name, path, true); !applied) {
        co_return applied;
      }
    }
  }

  // The map iterates in byte order of the names.
  const auto startup = process.startup_options;
  // Applied as internal, so reserved names and file paths are allowed, but the name must still be
  // advertised and the value valid for its kind, or the handshake fails.
  for (const auto& [name, value] : startup) {
    const EngineOption* option = find_option(process, name);
    // Options earlier in the map may already have been written when this refusal ends the
    // handshake.
    if (option != nullptr && option->kind == OptionKind::button)
      co_return refused(kButtonStartupOption);
    if (auto applied = co_await apply_engine_option(process, name, value, true); !applied) {
      co_return applied;
    }
    // The stored default now shows the owner's value, so clients see what the engine was set to.
    for (auto& stored : process.options) {
      if (stored.name == name) stored.default_value = value;
    }
  }

  // Runs after the startup options, so it overrides any owner Ponder setting. It is only sent when
  // Ponder is a check option.
  const EngineOption* ponder = find_option(process, "Ponder");
  if (ponder != nullptr && ponder->kind == OptionKind::check) {
    if (auto applied = co_await apply_engine_option(process, "Ponder", "false", true); !applied) {
      co_return applied;
    }
  }
  co_return co_await wait_engine_ready(process);
}

asio::awaitable<EngineStep> handshake_or_shutdown(EngineProcess& process,
                                                  async::ShutdownWatch& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins and the other is cancelled; index 1 means the stop came first.
  auto result = co_await (uci_handshake(process) || shutdown.wait_set());
  if (result.index() == 1) co_return EngineStep{EngineStep::Status::stopping, {}};
  auto& handshake = std::get<0>(result);
  if (!handshake) co_return EngineStep{EngineStep::Status::failed, std::move(handshake.error())};
  co_return EngineStep{};
}

}  // namespace pellucor::engine
