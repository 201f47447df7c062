// The task of one download job: the blocking transfer, extraction and verification, then the
// UCI check under the engine-setup permit and the registration. Holds the download-running flag
// and the download permit until its end is stored, or until it ends otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "downloads/catalog.hpp"
#include "downloads/registration.hpp"
#include "routes/downloads/download_routes.hpp"

namespace pellucor::downloads::routes {

boost::asio::awaitable<void> download_job_task(DownloadHandles handles, CatalogPackage package,
                                               DownloadRunningFlag running,
                                               async::SemaphorePermit permit);

}  // namespace pellucor::downloads::routes
