// How the service addresses the update helper, two programs of possibly different releases: the
// helper's parameters and modes (spelled as the Windows script's, whose caller the helper stands
// in for) and the members of the install request the service writes for it.
#pragma once

#include <string_view>

namespace pellucor::updates {

// Each parameter is followed by its value; the helper ignores their letter case.
inline constexpr std::string_view kModeParameter = "-Mode";
inline constexpr std::string_view kWorkParameter = "-Work";
inline constexpr std::string_view kFeedParameter = "-Feed";
inline constexpr std::string_view kCertificateParameter = "-Certificate";
inline constexpr std::string_view kCurrentVersionParameter = "-CurrentVersion";
inline constexpr std::string_view kTrustModeParameter = "-TrustMode";
inline constexpr std::string_view kPublicKeyParameter = "-PublicKey";

// The modes the service starts the helper in.
inline constexpr std::string_view kCheckMode = "Check";
inline constexpr std::string_view kInstallMode = "Install";

// The members of the install request (`request.json`).
inline constexpr std::string_view kRequestAddress = "address";
inline constexpr std::string_view kRequestArguments = "args";
inline constexpr std::string_view kRequestCertificate = "certificate";
inline constexpr std::string_view kRequestConfig = "config";
inline constexpr std::string_view kRequestData = "data";
inline constexpr std::string_view kRequestExecutable = "executable";
inline constexpr std::string_view kRequestInstall = "install";
inline constexpr std::string_view kRequestPid = "pid";
inline constexpr std::string_view kRequestPublicKey = "public_key";
inline constexpr std::string_view kRequestTrustMode = "trust_mode";

}  // namespace pellucor::updates
