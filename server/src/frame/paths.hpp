// The paths of the routes the HTTP layer treats apart from the others: the guard lets some
// through unchecked or charges them to another budget, the body limit reads a body only for
// some. Their routes are registered under these same names, so that a renamed route cannot
// leave its treatment behind.
#pragma once

#include <string_view>

namespace pellucor::frame {

inline constexpr std::string_view kHealthzPath = "/healthz";
inline constexpr std::string_view kReadyzPath = "/readyz";
inline constexpr std::string_view kSocketPath = "/api/v1/socket";
inline constexpr std::string_view kArchivePrefix = "/api/v1/archive/";
inline constexpr std::string_view kArchiveBackupPath = "/api/v1/archive/backup";
inline constexpr std::string_view kArchiveExportPath = "/api/v1/archive/export";
inline constexpr std::string_view kEngineDownloadCatalogPath = "/api/v1/engine-download-catalog";
// Also the start of the paths of each download.
inline constexpr std::string_view kEngineDownloadsPath = "/api/v1/engine-downloads";
// Also the start of the paths of each registration.
inline constexpr std::string_view kEngineRegistrationsPath = "/api/v1/engine-registrations";
inline constexpr std::string_view kEngineManagementPrefix = "/api/v1/engine-management/";
inline constexpr std::string_view kUpdateCheckPath = "/api/v1/updates/check";
inline constexpr std::string_view kUpdateInstallPath = "/api/v1/updates/install";

}  // namespace pellucor::frame
