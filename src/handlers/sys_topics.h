// The broker's own status topics: the "$SYS/broker/..." tree that monitoring
// tools read, published while the host configured "sys_interval".
//
// They are made by the broker, not published by anyone: every sys_interval
// seconds the network loop hands each topic whose text changed straight to
// the matching subscriptions (the access rules decide per subscriber, as for
// any delivery), and keeps the latest message of each topic in a store of
// its own, which a SUBSCRIBE reads after the retained store, so a new
// subscriber gets the whole tree at once. They never enter the history, the
// storage log, the retained store (nor so its snapshot), the host's message
// events or a bridge, and no counter of received or published messages
// counts them: they are made again at every start. Copies handed to
// connections count as deliveries, and their bytes as bytes sent, as every
// PUBLISH a connection is given does.
#pragma once

#include <cstdint>
#include <string_view>

#include "message/message.h"
#include "state/state.h"

namespace bvm {

// At each start: forgets what was published (the first tick publishes every
// topic) and starts the load averages and the peak of connected clients
// from now.
void sys_topics_start() noexcept REQUIRES(s_mutex);

// Publishes the topics whose text changed when sys_interval seconds have
// passed since the last time (at once after a start). Called by the network
// loop with the monotonic clock; does nothing while sys_interval is 0.
void sys_topics_tick(int64_t now_ms) noexcept REQUIRES(s_mutex);

// True while the broker publishes its status topics and topic is one of
// theirs ("$SYS" or below it): no client may publish there.
bool sys_topic_reserved(std::string_view topic) noexcept REQUIRES(s_mutex);

// The latest message of each status topic, for a SUBSCRIBE: count entries
// in a fixed order, null where none was made yet (all of them before the
// first tick after a start).
const message_ref* sys_topics_store(size_t* count) noexcept REQUIRES(s_mutex);

}  // namespace bvm
