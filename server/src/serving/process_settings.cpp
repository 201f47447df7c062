// Every process-wide setting of the service, in the order they are made.
#include "serving/process_settings.hpp"

#include "platform/process_start.hpp"
#include "platform/resources.hpp"
#include "tablebases/table_file.hpp"

namespace pellucor::serving {

void apply_process_settings() noexcept {
  // Descriptors 0 to 2 open, SIGPIPE ignored, umask 077: what every executable of the project
  // makes first.
  platform::prepare_process_start();
  // Idle connections, archive files and engine pipes share the descriptor limit; the usual soft
  // limit of 1,024 is far below what the system allows.
  (void)platform::raise_open_file_limit();
  // Request bodies and whole files go back to the system when freed instead of staying in the
  // arenas.
  platform::return_large_blocks_on_free();
  // And what the threads free stays in a few arenas, where a trim finds it.
  platform::limit_allocator_arenas();
  // A tablebase file cut or rewritten while it is mapped marks the table damaged instead of
  // ending the process with a bus error.
  tablebases::install_table_fault_handler();
}

}  // namespace pellucor::serving
