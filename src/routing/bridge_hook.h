// Where routed messages leave for the bridges. The bridge runtime sits above
// this layer, so it hands routing a function while bridges run; with no
// bridge configured routing pays one pointer check per message.
#pragma once

#include "message/message.h"
#include "state/state.h"

namespace bvm {

// Called under s_mutex with every routed message; it must not block, do I/O
// or call the host (the bridge runtime only takes a reference into a
// bounded hand-off and wakes its thread).
using bridge_offer_fn = void (*)(const message_ref& msg) noexcept;

extern bridge_offer_fn g_bridge_offer GUARDED_BY(s_mutex);

inline void bridge_offer(const message_ref& msg) noexcept REQUIRES(s_mutex) {
  if (g_bridge_offer != nullptr && msg) g_bridge_offer(msg);
}

}  // namespace bvm
