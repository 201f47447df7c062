// Strict decoding of client messages and exact encoding of server messages.
#include "engine/protocol.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "json/json.hpp"

namespace pellucor::engine {
namespace {

using Json = nlohmann::json;
namespace pj = pellucor::json;
template <class T>
using Result = std::expected<T, DecodeError>;

std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description)});
}

#define PELLUCOR_TRY(var, expr)                                    \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// One alternative of a tagged union: its tag and its members in declared order.
struct Alternative {
  std::string_view tag;
  std::vector<std::string_view> members;
};

const std::vector<Alternative>& client_alternatives() {
  static const std::vector<Alternative> alternatives = {
      {"authenticate", {"ticket"}},
      {"ping", {"request_id"}},
      {"open_engine", {"request_id", "engine_id"}},
      {"search",
       {"session_id", "search_id", "position_id", "fen", "moves", "chess960", "new_game", "options",
        "limit"}},
      {"cancel", {"session_id", "search_id"}},
      {"close_engine", {"session_id"}},
      {"set_option", {"session_id", "request_id", "name", "value"}},
  };
  return alternatives;
}

const std::vector<Alternative>& limit_alternatives() {
  static const std::vector<Alternative> alternatives = {
      {"time", {"milliseconds"}},
      {"depth", {"plies"}},
      {"nodes", {"nodes"}},
      {"infinite", {}},
      {"clock", {"white_ms", "black_ms", "white_increment_ms", "black_increment_ms"}},
  };
  return alternatives;
}

// The chosen alternative and its members (tag removed) as one object.
struct Tagged {
  std::size_t index;
  Json members;
};

Result<std::size_t> find_tag(const Json& tag, std::span<const Alternative> alternatives,
                             bool numeric_tag) {
  if (tag.is_string()) {
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (alternatives[i].tag == text) return i;
    }
    return fail("unknown tag " + text);
  }
  if (numeric_tag && tag.is_number_unsigned()) {
    const auto position = tag.get<std::uint64_t>();
    if (position < alternatives.size()) return static_cast<std::size_t>(position);
  }
  return fail("the tag must be one of the declared names");
}

// Splits an object (tag anywhere among the members) or an array (tag first, then the members
// in declared order) into the alternative and its other members.
Result<Tagged> split_tagged(const Json& value, std::string_view tag_name,
                            std::span<const Alternative> alternatives, bool numeric_tag) {
  if (value.is_object()) {
    const auto tag = value.find(tag_name);
    if (tag == value.end()) return fail("no " + std::string(tag_name) + " member");
    PELLUCOR_TRY(index, find_tag(*tag, alternatives, numeric_tag));
    Json members = Json::object();
    for (const auto& [name, member] : value.items()) {
      if (name != tag_name) members[name] = member;
    }
    return Tagged{index, std::move(members)};
  }
  if (value.is_array()) {
    if (value.empty()) return fail("an empty array holds no tag");
    PELLUCOR_TRY(index, find_tag(value[0], alternatives, numeric_tag));
    const auto& names = alternatives[index].members;
    if (value.size() - 1 > names.size()) return fail("too many members in the array");
    Json members = Json::object();
    for (std::size_t i = 1; i < value.size(); ++i) members[std::string(names[i - 1])] = value[i];
    return Tagged{index, std::move(members)};
  }
  return fail("a message must be an object");
}

Result<void> only_declared(const Json& members, const Alternative& alternative) {
  for (const auto& [name, member] : members.items()) {
    bool known = false;
    for (std::string_view declared : alternative.members) known = known || declared == name;
    if (!known) return fail("unknown member " + name);
  }
  return {};
}

Result<const Json*> required(const Json& members, std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end()) return fail("missing member " + std::string(name));
  return &*it;
}

template <class T>
Result<T> lift(std::expected<T, pj::JsonError> value) {
  if (!value) return fail(value.error().message);
  return std::move(*value);
}

Result<std::string> text(const Json& members, std::string_view name) {
  PELLUCOR_TRY(value, required(members, name));
  return lift(pj::as_string(*value, name));
}

Result<std::uint64_t> u64(const Json& members, std::string_view name) {
  PELLUCOR_TRY(value, required(members, name));
  return lift(pj::as_u64(*value, name));
}

Result<std::uint32_t> u32(const Json& members, std::string_view name) {
  PELLUCOR_TRY(value, required(members, name));
  return lift(pj::as_u32(*value, name));
}

Result<bool> flag(const Json& members, std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end()) return false;
  return lift(pj::as_bool(*it, name));
}

Result<SearchLimit> decode_limit(const Json& value) {
  PELLUCOR_TRY(tagged, split_tagged(value, "kind", limit_alternatives(), true));
  const auto& members = tagged.members;
  const auto& alternative = limit_alternatives()[tagged.index];
  // The infinite limit ignores whatever else its object carries.
  if (alternative.tag == "infinite") return SearchLimit{InfiniteLimit{}};
  if (auto declared = only_declared(members, alternative); !declared) {
    return std::unexpected(declared.error());
  }
  switch (tagged.index) {
    case 0: {
      PELLUCOR_TRY(milliseconds, u64(members, "milliseconds"));
      return SearchLimit{TimeLimit{milliseconds}};
    }
    case 1: {
      PELLUCOR_TRY(plies, u32(members, "plies"));
      return SearchLimit{DepthLimit{plies}};
    }
    case 2: {
      PELLUCOR_TRY(nodes, u64(members, "nodes"));
      return SearchLimit{NodesLimit{nodes}};
    }
    default: {
      PELLUCOR_TRY(white_ms, u64(members, "white_ms"));
      PELLUCOR_TRY(black_ms, u64(members, "black_ms"));
      PELLUCOR_TRY(white_increment, u64(members, "white_increment_ms"));
      PELLUCOR_TRY(black_increment, u64(members, "black_increment_ms"));
      return SearchLimit{ClockLimit{white_ms, black_ms, white_increment, black_increment}};
    }
  }
}

Result<Search> decode_search(const Json& members) {
  Search search;
  PELLUCOR_TRY(session_id, text(members, "session_id"));
  PELLUCOR_TRY(search_id, text(members, "search_id"));
  PELLUCOR_TRY(position_id, text(members, "position_id"));
  PELLUCOR_TRY(fen, text(members, "fen"));
  search.session_id = std::move(session_id);
  search.search_id = std::move(search_id);
  search.position_id = std::move(position_id);
  search.fen = std::move(fen);
  if (const auto moves = members.find("moves"); moves != members.end()) {
    PELLUCOR_TRY(list, lift(pj::as_string_array(*moves, "moves")));
    search.moves = std::move(list);
  }
  PELLUCOR_TRY(chess960, flag(members, "chess960"));
  PELLUCOR_TRY(new_game, flag(members, "new_game"));
  search.chess960 = chess960;
  search.new_game = new_game;
  if (const auto options = members.find("options"); options != members.end()) {
    if (!options->is_object()) return fail("options must be an object");
    for (const auto& [name, value] : options->items()) {
      if (!value.is_string()) return fail("option values must be strings");
      search.options[name] = value.get<std::string>();
    }
  }
  PELLUCOR_TRY(limit_value, required(members, "limit"));
  PELLUCOR_TRY(limit, decode_limit(*limit_value));
  search.limit = limit;
  return search;
}

Result<ClientMessage> decode_message(const Tagged& tagged) {
  const auto& members = tagged.members;
  switch (tagged.index) {
    case 0: {
      PELLUCOR_TRY(ticket, text(members, "ticket"));
      return Authenticate{std::move(ticket)};
    }
    case 1: {
      PELLUCOR_TRY(request_id, text(members, "request_id"));
      return Ping{std::move(request_id)};
    }
    case 2: {
      PELLUCOR_TRY(request_id, text(members, "request_id"));
      PELLUCOR_TRY(engine_id, text(members, "engine_id"));
      return OpenEngine{std::move(request_id), std::move(engine_id)};
    }
    case 3: {
      PELLUCOR_TRY(search, decode_search(members));
      return search;
    }
    case 4: {
      PELLUCOR_TRY(session_id, text(members, "session_id"));
      PELLUCOR_TRY(search_id, text(members, "search_id"));
      return Cancel{std::move(session_id), std::move(search_id)};
    }
    case 5: {
      PELLUCOR_TRY(session_id, text(members, "session_id"));
      return CloseEngine{std::move(session_id)};
    }
    default: {
      PELLUCOR_TRY(session_id, text(members, "session_id"));
      PELLUCOR_TRY(request_id, text(members, "request_id"));
      PELLUCOR_TRY(name, text(members, "name"));
      PELLUCOR_TRY(value, text(members, "value"));
      return SetOption{std::move(session_id), std::move(request_id), std::move(name),
                       std::move(value)};
    }
  }
}

// ---- Encoding ----

void optional_string(pj::JsonWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_option(pj::JsonWriter& out, const EngineOption& option) {
  out.begin_object();
  out.key("name").string(option.name);
  out.key("kind").string(option.kind);
  out.key("default").string(option.default_value);
  out.key("min");
  option.min ? out.integer(*option.min) : out.null();
  out.key("max");
  option.max ? out.integer(*option.max) : out.null();
  out.key("choices").begin_array();
  for (const auto& choice : option.choices) out.string(choice);
  out.end_array();
  out.end_object();
}

void write_info(pj::JsonWriter& out, const SearchInfo& info) {
  out.begin_object();
  out.key("depth");
  info.depth ? out.unsigned_integer(*info.depth) : out.null();
  out.key("nodes");
  info.nodes ? out.unsigned_integer(*info.nodes) : out.null();
  out.key("multipv");
  info.multipv ? out.unsigned_integer(*info.multipv) : out.null();
  out.key("score");
  if (info.score) {
    out.begin_object();
    out.key("kind").string(info.score->kind);
    out.key("value").integer(info.score->value);
    out.key("perspective").string(info.score->perspective);
    out.key("bound");
    optional_string(out, info.score->bound);
    out.end_object();
  } else {
    out.null();
  }
  out.key("pv").begin_array();
  for (const auto& move : info.pv) out.string(move);
  out.end_array();
  out.end_object();
}

struct Encoder {
  pj::JsonWriter& out;

  void operator()(const ReadyMessage& m) {
    out.key("type").string("ready").key("protocol_version").string(m.protocol_version);
  }
  void operator()(const PongMessage& m) {
    out.key("type").string("pong").key("request_id").string(m.request_id);
  }
  void operator()(const ErrorMessage& m) {
    out.key("type").string("error").key("code").string(errors::name(m.code));
    out.key("message").string(m.message);
  }
  void operator()(const EngineOpenedMessage& m) {
    out.key("type").string("engine_opened").key("request_id").string(m.request_id);
    out.key("session_id").string(m.session_id).key("engine").begin_object();
    out.key("id").string(m.engine.id).key("name").string(m.engine.name);
    out.key("author").string(m.engine.author).key("options").begin_array();
    for (const auto& option : m.engine.options) write_option(out, option);
    out.end_array().end_object();
  }
  void operator()(const SearchStartedMessage& m) {
    out.key("type").string("search_started").key("session_id").string(m.session_id);
    out.key("search_id").string(m.search_id).key("position_id").string(m.position_id);
  }
  void operator()(const InfoMessage& m) {
    out.key("type").string("info").key("session_id").string(m.session_id);
    out.key("search_id").string(m.search_id).key("position_id").string(m.position_id);
    out.key("info");
    write_info(out, m.info);
  }
  void operator()(const BestmoveMessage& m) {
    out.key("type").string("bestmove").key("session_id").string(m.session_id);
    out.key("search_id").string(m.search_id).key("position_id").string(m.position_id);
    out.key("bestmove");
    optional_string(out, m.bestmove);
  }
  void operator()(const CancelledMessage& m) {
    out.key("type").string("cancelled").key("session_id").string(m.session_id);
    out.key("search_id").string(m.search_id);
  }
  void operator()(const EngineClosedMessage& m) {
    out.key("type").string("engine_closed").key("session_id").string(m.session_id);
  }
  void operator()(const OptionSetMessage& m) {
    out.key("type").string("option_set").key("session_id").string(m.session_id);
    out.key("request_id").string(m.request_id);
  }
};

}  // namespace

std::expected<ClientMessage, DecodeError> parse_client_message(std::string_view text) {
  pj::ReadOptions options;
  // Only the search options take the later of two equal names; "/8" is their place in the
  // array form of a search.
  options.last_member_wins = [](std::string_view pointer) {
    return pointer == "/options" || pointer == "/8";
  };
  auto value = pj::read_json(text, options);
  if (!value) return fail(value.error().message);
  PELLUCOR_TRY(tagged, split_tagged(*value, "type", client_alternatives(), false));
  if (value->is_object()) {
    const auto& alternative = client_alternatives()[tagged.index];
    if (auto declared = only_declared(tagged.members, alternative); !declared) {
      return std::unexpected(declared.error());
    }
  }
  return decode_message(tagged);
}

std::string encode_server_message(const ServerMessage& message) {
  pj::JsonWriter out;
  out.begin_object();
  std::visit(Encoder{out}, message);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::engine
