// The process-wide settings of the service, made in one place: first thing in the process run,
// before any thread, file, socket or child exists, and nowhere else.
#pragma once

namespace pellucor::serving {

// Makes every setting that holds for the whole process, one after the other: open standard
// descriptors, SIGPIPE ignored, umask 077, the open-file limit raised, large memory blocks
// returned on free, and the bus-error handler of mapped tablebase files. Children started later
// get the limits the process started with back (platform/process.hpp). The serving loop's
// SIGINT, SIGTERM and SIGHUP are not among them: until the loop runs, they end the process as
// usual, and the loop's signal set stops catching them when it ends.
void apply_process_settings() noexcept;

}  // namespace pellucor::serving
