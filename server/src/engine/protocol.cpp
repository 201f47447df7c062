// Strict decoding of client messages and exact encoding of server messages.
#include "engine/protocol.hpp"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "json/json.hpp"

namespace pellucor::engine {
namespace {

using Json = nlohmann::json;
namespace pj = pellucor::json;
template <class T>
using Decoded = std::expected<T, DecodeError>;

// Builds a failed result that converts to any Decoded<T>, so every decoder can return it whatever
// value type it declares.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description)});
}

// Evaluates `expr` once into `var_result`, returns its error from the enclosing function at once,
// and otherwise moves the value into `var`. Because it declares `var_result`, each `var` may be
// used only once per scope.
#define PELLUCOR_TRY(var, expr)                                    \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// One alternative of a tagged union: its tag and its members in declared order.
struct Alternative {
  std::string_view tag;
  // The position of each name matters: the array form of a message fills members by this order.
  std::vector<std::string_view> members;
};

// The order of these entries is part of the decoding: decode_message switches on the index, so 0
// is authenticate and 6 (the default case) is set_option. Reordering or inserting an entry without
// changing that switch decodes messages as the wrong alternative.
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

// decode_limit relies on this order: 0 time, 1 depth, 2 nodes, 3 infinite (handled before its
// switch), and anything else clock. Limits accept numeric tags, so `{"kind":2,"nodes":5000}` means
// the nodes limit.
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
  // Always a JSON object, whether the input was an object or an array.
  Json members;
};

// A string tag must equal a declared tag exactly. A number is accepted only when `numeric_tag` is
// set and it is an unsigned integer below the number of alternatives; with five limit
// alternatives, 5, -1 or 1.5 all reach the generic failure.
Decoded<std::size_t> find_tag(const Json& tag, std::span<const Alternative> alternatives,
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
Decoded<Tagged> split_tagged(const Json& value, std::string_view tag_name,
                             std::span<const Alternative> alternatives, bool numeric_tag) {
  // In the object form, every member except the tag is copied, including undeclared ones; the
  // caller decides whether to reject those with only_declared.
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
    // Checked before `value[0]` is read, and it keeps `value.size() - 1` from wrapping round
    // below.
    if (value.empty()) return fail("an empty array holds no tag");
    PELLUCOR_TRY(index, find_tag(value[0], alternatives, numeric_tag));
    const auto& names = alternatives[index].members;
    // Fewer elements than declared names are allowed. The trailing members stay absent, so
    // required() reports them or flag() reads them as false. More elements than names are refused.
    if (value.size() - 1 > names.size()) return fail("too many members in the array");
    Json members = Json::object();
    // Element i takes the (i-1)th declared name; for example `["nodes", 5000]` becomes
    // `{"nodes":5000}` under the nodes alternative.
    for (std::size_t i = 1; i < value.size(); ++i) members[std::string(names[i - 1])] = value[i];
    return Tagged{index, std::move(members)};
  }
  return fail("a message must be an object");
}

// A linear scan of the declared names for each member; it stops at the first name the alternative
// does not declare.
Decoded<void> only_declared(const Json& members, const Alternative& alternative) {
  for (const auto& [name, member] : members.items()) {
    bool known = false;
    for (std::string_view declared : alternative.members) known = known || declared == name;
    if (!known) return fail("unknown member " + name);
  }
  return {};
}

// The pointer refers into `members`, so it is valid only while that object lives and is not
// changed.
Decoded<const Json*> required(const Json& members, std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end()) return fail("missing member " + std::string(name));
  return &*it;
}

template <class T>
Decoded<T> lift(std::expected<T, pj::JsonError> value) {
  if (!value) return fail(value.error().message);
  return std::move(*value);
}

Decoded<std::string> text(const Json& members, std::string_view name) {
  PELLUCOR_TRY(value, required(members, name));
  return lift(pj::as_string(*value, name));
}

Decoded<std::uint64_t> u64(const Json& members, std::string_view name) {
  PELLUCOR_TRY(value, required(members, name));
  return lift(pj::as_u64(*value, name));
}

Decoded<std::uint32_t> u32(const Json& members, std::string_view name) {
  PELLUCOR_TRY(value, required(members, name));
  return lift(pj::as_u32(*value, name));
}

// An absent member reads as false; a present one must be a JSON boolean.
Decoded<bool> flag(const Json& members, std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end()) return false;
  return lift(pj::as_bool(*it, name));
}

// Numeric tags are allowed here, unlike for client messages.
Decoded<SearchLimit> decode_limit(const Json& value) {
  PELLUCOR_TRY(tagged, split_tagged(value, "kind", limit_alternatives(), true));
  const auto& members = tagged.members;
  const auto& alternative = limit_alternatives()[tagged.index];
  // The infinite limit ignores whatever else its object carries.
  if (alternative.tag == "infinite") return SearchLimit{InfiniteLimit{}};
  // Runs only after the infinite case, so the other limits reject any member they do not declare.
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

// The four identities and the limit are required. `moves`, the two flags and `options` are
// optional, and an absent `moves` or `options` leaves the default-constructed field of `Search`.
Decoded<Search> decode_search(const Json& members) {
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
      // Each value must be a JSON string, because the options are passed on as text. A duplicate
      // name that survives parsing simply overwrites the earlier value.
      if (!value.is_string()) return fail("option values must be strings");
      search.options[name] = value.get<std::string>();
    }
  }
  PELLUCOR_TRY(limit_value, required(members, "limit"));
  PELLUCOR_TRY(limit, decode_limit(*limit_value));
  search.limit = limit;
  return search;
}

// The cases follow the order of client_alternatives; the default case is set_option, index 6.
Decoded<ClientMessage> decode_message(const Tagged& tagged) {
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

// Appends to the caller's text. Every record has fixed members, so the punctuation and the keys
// are written as literal text and only the values are escaped or formatted: no intermediate
// text and no allocation beyond the caller's buffer.
class Out {
 public:
  // Holds a reference, so the caller's string must outlive this writer.
  explicit Out(std::string& text) : text_(text) {}

  Out& raw(std::string_view literal) {
    text_.append(literal);
    return *this;
  }
  Out& string(std::string_view value) {
    pj::append_json_string(text_, value);
    return *this;
  }
  template <typename Integer>
  Out& integer(Integer value) {
    // Twenty-four characters hold any 64-bit integer: the longest, the signed minimum, takes 20
    // characters including its sign.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    return *this;
  }
  template <typename Integer>
  Out& maybe_integer(const std::optional<Integer>& value) {
    // An absent value is written as JSON null, so the key is always present.
    return value ? integer(*value) : raw("null");
  }
  Out& maybe_string(const std::optional<std::string>& value) {
    return value ? string(*value) : raw("null");
  }
  Out& strings(const std::vector<std::string>& values) {
    raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) raw(",");
      string(values[i]);
    }
    return raw("]");
  }

 private:
  std::string& text_;
};

// Writes one complete option object. Missing bounds become null and the choices are always an
// array, possibly empty.
void write_option(Out& out, const EngineOption& option) {
  out.raw(R"({"name":)")
      .string(option.name)
      .raw(R"(,"kind":)")
      .string(option_kind_word(option.kind));
  out.raw(R"(,"default":)").string(option.default_value);
  out.raw(R"(,"min":)").maybe_integer(option.min).raw(R"(,"max":)").maybe_integer(option.max);
  out.raw(R"(,"choices":)").strings(option.choices).raw("}");
}

// The score is a nested object or null, and its bound may itself be null. The pv is always an
// array.
void write_info(Out& out, const SearchInfo& info) {
  out.raw(R"({"depth":)").maybe_integer(info.depth);
  out.raw(R"(,"nodes":)").maybe_integer(info.nodes);
  out.raw(R"(,"multipv":)").maybe_integer(info.multipv).raw(R"(,"score":)");
  if (info.score) {
    out.raw(R"({"kind":)").string(info.score->kind).raw(R"(,"value":)").integer(info.score->value);
    out.raw(R"(,"perspective":)").string(info.score->perspective);
    out.raw(R"(,"bound":)").maybe_string(info.score->bound).raw("}");
  } else {
    out.raw("null");
  }
  out.raw(R"(,"pv":)").strings(info.pv).raw("}");
}

// Each operator writes the opening brace and the members but leaves the object open; the append
// functions close it. For example, Pong with request_id "a" writes
// `{"type":"pong","request_id":"a"`, and the caller then adds `}`.
struct Encoder {
  Out& out;

  void operator()(const ReadyMessage& m) {
    out.raw(R"({"type":"ready","protocol_version":)").string(m.protocol_version);
  }
  void operator()(const PongMessage& m) {
    out.raw(R"({"type":"pong","request_id":)").string(m.request_id);
  }
  void operator()(const ErrorMessage& m) {
    out.raw(R"({"type":"error","code":)").string(errors::name(m.code));
    out.raw(R"(,"message":)").string(m.message);
  }
  void operator()(const EngineOpenedMessage& m) {
    out.raw(R"({"type":"engine_opened","request_id":)").string(m.request_id);
    out.raw(R"(,"session_id":)").string(m.session_id);
    out.raw(R"(,"engine":{"id":)").string(m.engine.id).raw(R"(,"name":)").string(m.engine.name);
    out.raw(R"(,"author":)").string(m.engine.author).raw(R"(,"options":[)");
    for (std::size_t i = 0; i < m.engine.options.size(); ++i) {
      if (i > 0) out.raw(",");
      write_option(out, m.engine.options[i]);
    }
    out.raw("]}");
  }
  void operator()(const SearchStartedMessage& m) {
    out.raw(R"({"type":"search_started","session_id":)").string(m.session_id);
    out.raw(R"(,"search_id":)").string(m.search_id);
    out.raw(R"(,"position_id":)").string(m.position_id);
  }
  void operator()(const InfoMessage& m) {
    out.raw(R"({"type":"info","session_id":)").string(m.session_id);
    out.raw(R"(,"search_id":)").string(m.search_id);
    out.raw(R"(,"position_id":)").string(m.position_id).raw(R"(,"info":)");
    write_info(out, m.info);
  }
  void operator()(const BestmoveMessage& m) {
    out.raw(R"({"type":"bestmove","session_id":)").string(m.session_id);
    out.raw(R"(,"search_id":)").string(m.search_id);
    out.raw(R"(,"position_id":)").string(m.position_id);
    out.raw(R"(,"bestmove":)").maybe_string(m.bestmove);
  }
  void operator()(const CancelledMessage& m) {
    out.raw(R"({"type":"cancelled","session_id":)").string(m.session_id);
    out.raw(R"(,"search_id":)").string(m.search_id);
  }
  void operator()(const EngineClosedMessage& m) {
    out.raw(R"({"type":"engine_closed","session_id":)").string(m.session_id);
  }
  void operator()(const OptionSetMessage& m) {
    out.raw(R"({"type":"option_set","session_id":)").string(m.session_id);
    out.raw(R"(,"request_id":)").string(m.request_id);
  }
};

}  // namespace

// The reader's options decide how duplicate names are handled. The `type` tag must be a name here,
// never a position, because numeric tags are disabled.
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
  // Only the object form can carry unknown names, since split_tagged already rejects an array with
  // more elements than declared members.
  if (value->is_object()) {
    const auto& alternative = client_alternatives()[tagged.index];
    if (auto declared = only_declared(tagged.members, alternative); !declared) {
      return std::unexpected(declared.error());
    }
  }
  return decode_message(tagged);
}

// Appends to `text` without clearing it, so several messages can be written into one buffer.
void append_server_message(std::string& text, const ServerMessage& message) {
  Out out(text);
  std::visit(Encoder{out}, message);
  out.raw("}");
}

// Encodes an info message directly, without first wrapping it in a ServerMessage.
void append_server_message(std::string& text, const InfoMessage& message) {
  Out out(text);
  Encoder{out}(message);
  out.raw("}");
}

// The same encoding into a new string of its own.
std::string encode_server_message(const ServerMessage& message) {
  std::string text;
  append_server_message(text, message);
  return text;
}

#undef PELLUCOR_TRY

}  // namespace pellucor::engine
