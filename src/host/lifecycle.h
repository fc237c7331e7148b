// What the start and stop share with the other control calls.
#pragma once

#include "state/sync.h"

namespace bvm {

// Serialises whole starts and stops, and configuring with them: a stop
// releases s_mutex while it waits for the threads, and neither a start nor
// a configuration may slip in there.
extern constinit mutex g_lifecycle_mutex;

}  // namespace bvm
