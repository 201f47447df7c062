// The JSON messages of the engine WebSocket: what a browser may send (`ClientMessage`, read
// strictly) and what the service sends back (`ServerMessage`, written compactly with `type`
// first and every member in its declared order, absent values as null).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/records.hpp"
#include "errors/codes.hpp"

namespace pellucor::engine {

// The version of the protocol clients speak, the one place it is written: the WebSocket's
// `ready` message names it, every HTTP API request must carry it and the capabilities report it.
inline constexpr std::string_view kProtocolVersion = "1";

// ---- Client messages ----

struct Authenticate {
  std::string ticket;
};
struct Ping {
  std::string request_id;
};
struct OpenEngine {
  std::string request_id;
  std::string engine_id;
};
struct Search {
  std::string session_id;
  std::string search_id;
  std::string position_id;
  std::string fen;
  std::vector<std::string> moves;
  bool chess960 = false;
  bool new_game = false;
  std::map<std::string, std::string> options;  // byte order of names, the later value wins
  SearchLimit limit;
};
struct Cancel {
  std::string session_id;
  std::string search_id;
};
struct CloseEngine {
  std::string session_id;
};
struct SetOption {
  std::string session_id;
  std::string request_id;
  std::string name;
  std::string value;
};

using ClientMessage =
    std::variant<Authenticate, Ping, OpenEngine, Search, Cancel, CloseEngine, SetOption>;

// Why a frame did not decode. Never shown to a client nor logged: callers answer with their
// own texts.
struct DecodeError {
  std::string description;
};

// One text frame in. Besides the object form, a message (and a `limit`) may be an array whose
// first element is the tag and whose further elements are the members in declared order, and a
// limit's `kind` may be its position (0 = time ... 4 = clock).
[[nodiscard]] std::expected<ClientMessage, DecodeError> parse_client_message(std::string_view text);

// ---- Server messages ----

struct EngineDescriptor {
  std::string id;
  std::string name;
  std::string author;
  std::vector<EngineOption> options;
};

struct ReadyMessage {
  std::string protocol_version{kProtocolVersion};
};
struct PongMessage {
  std::string request_id;
};
struct ErrorMessage {
  errors::Code code;
  std::string message;
};
struct EngineOpenedMessage {
  std::string request_id;
  std::string session_id;
  EngineDescriptor engine;
};
struct SearchStartedMessage {
  std::string session_id;
  std::string search_id;
  std::string position_id;
};
struct EngineClosedMessage {
  std::string session_id;
};
struct OptionSetMessage {
  std::string session_id;
  std::string request_id;
};

// `InfoMessage`, `BestmoveMessage` and `CancelledMessage` come from the search (records.hpp).
using ServerMessage = std::variant<ReadyMessage, PongMessage, ErrorMessage, EngineOpenedMessage,
                                   SearchStartedMessage, InfoMessage, BestmoveMessage,
                                   CancelledMessage, EngineClosedMessage, OptionSetMessage>;

// Compact JSON of one server message; cannot fail.
[[nodiscard]] std::string encode_server_message(const ServerMessage& message);
// The same, appended to `text`.
void append_server_message(std::string& text, const ServerMessage& message);
// The same for the message sent for nearly every engine line, without wrapping it into a
// `ServerMessage` (which moves every field of it once more).
void append_server_message(std::string& text, const InfoMessage& message);

}  // namespace pellucor::engine
