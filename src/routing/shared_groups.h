// Shared subscriptions (full protocol mode): every "$share/NAME/FILTER"
// entry with the same text, in any list, makes one member of a group, and
// each message matching FILTER goes to one member of each group instead of
// to all of them.
//
// The member is chosen in turn (round robin over the group's members in
// the fan-out's order: s_clients, then s_sessions), taking the first one
// from the group's cursor that can take the message now:
//   1. a connected client the access rules let read the topic, whose
//      output has room for the message and whose receive window is open;
//   2. else, when the message reaches the member at QoS 1 or 2, a member
//      with a persistent session that is not connected (a detached session
//      or a client going away) or has its window full: the message waits in
//      its session queue;
//   3. else any connected member the access rules let read the topic, which
//      gets it as an ordinary subscriber would (held for its window, or cut
//      off as a slow consumer).
// A session queue is thus used only when no connected member can take the
// message. When no member qualifies the group does not get the message.
#pragma once

#include <cstddef>
#include <vector>

#include "config/settings.h"
#include "message/subscription.h"
#include "routing/route_index.h"
#include "state/state.h"

namespace bvm {

// True when a fan-out must look for shared groups: full protocol mode and
// at least one shared-form entry exists. Inline, so that the default mode
// pays one load of its mode flag per message.
inline bool shared_groups_active() noexcept REQUIRES(s_mutex) {
  return s_settings.full_protocol && shared_form_count() > 0;
}

// The chosen member of every group whose filter matches the topic, one hit
// per group, in the groups' order; `qos` is the message's, `packet_size` about
// what its PUBLISH takes in a member's output. Advances each matching group's
// cursor past the member chosen. The hits stay valid until the next change
// to the lists.
const std::vector<route_hit>& shared_groups_pick(const char* topic, int qos,
                                                 size_t packet_size) noexcept REQUIRES(s_mutex);

}  // namespace bvm
