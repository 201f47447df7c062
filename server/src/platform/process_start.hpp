// What every run of the executables does first, before anything opens a file: standard streams
// that are surely open, private file modes, and no death by a closed pipe.
#pragma once

namespace pellucor::platform {

// Ignores SIGPIPE process-wide (a closed standard output or socket becomes a write error, never
// the end of the process), sets umask(077) so that every file and folder the service creates is
// private to the user, and opens /dev/null onto any of descriptors 0, 1, 2 that is closed, so
// that no file opened later can become standard output and receive event lines.
void prepare_process_start() noexcept;

// Whether prepare_process_start found descriptor 1 closed. The /dev/null it then put there takes
// every line and shows it to no one.
[[nodiscard]] bool standard_output_was_closed() noexcept;

}  // namespace pellucor::platform
