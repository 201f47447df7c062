// The pure rules of engine registration requests: proposal checks, labels, ids, the name a
// validation reports, and the JSON form of a request's status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "registry/engine_registry.hpp"

namespace pellucor::registry {

inline constexpr std::size_t kMaxEngineNameBytes = 128;
inline constexpr std::size_t kMaxExecutableBytes = 4096;
inline constexpr std::size_t kMaxStoredRequests = 16;
inline constexpr std::string_view kEngineIdPrefix = "engine-";

inline constexpr std::string_view kStatusValidating = "validating";
inline constexpr std::string_view kStatusValidated = "validated";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusReady = "ready";

[[nodiscard]] bool has_control_characters(const std::vector<std::string>& texts);
[[nodiscard]] std::string format_engine_id(std::string_view request_id);
// Exactly 32 ASCII hexadecimal digits of either case.
[[nodiscard]] bool is_request_id_form(std::string_view text);
// The executable text, label and arguments of a proposal are acceptable as text: an absolute
// executable path of at most 4096 bytes, and no control character anywhere.
[[nodiscard]] bool proposal_texts_valid(std::string_view label, std::string_view executable,
                                        const std::vector<std::string>& args);
// The proposal's label when it is not blank, else the file stem of the executable (at most 128
// characters).
[[nodiscard]] std::string choose_label(std::string_view proposed,
                                       const std::filesystem::path& executable);
// Cuts a reported name to at most 128 bytes at a character boundary; the label when the name is
// blank or holds a control character.
[[nodiscard]] std::string usable_engine_name(std::string_view reported, std::string_view label);
[[nodiscard]] std::string registration_status_json(const RegistrationStatus& status);

}  // namespace pellucor::registry
