// Stand-in for the opening explorer's background worker until it is built: nothing is indexed.
#pragma once

#include "archive/handle.hpp"

namespace pellucor::frame {
struct SharedHandles;
}

namespace pellucor::explorer {

// Takes the explorer permit for the worker's life; never called while no archive opens.
void spawn_explorer_worker(const archive::ArchiveHandle& archive,
                           const frame::SharedHandles& handles);

}  // namespace pellucor::explorer
