// The level 5 part of a stored message (full protocol mode): the PUBLISH
// properties it is forwarded with and its Message Expiry, as keys of its
// entry in a snapshot file: a queued message in sessions.json, a retained
// message in retained.json.
//
// Without these keys a message brought back from the file would be
// delivered bare (no User Properties, Content Type, Response Topic,
// Correlation Data) and would never expire. A message without properties or
// expiry writes no key, so files of brokers that never see such messages
// stay as they always were, and files written before the keys existed load
// as before.
//
//   "properties_b64": the forwarded properties, encoded as on the wire
//                     without the section's length (never the Message
//                     Expiry Interval or a Topic Alias), in Base64
//   "message_expiry": the Message Expiry Interval as published, in seconds
//   "expires_ms":     when it expires, in wall-clock milliseconds since 1970:
//                     the deadline survives the restart, so a message whose
//                     time ran out while the broker was down is not delivered
#pragma once

#include <cstdint>
#include <vector>

#include "codec/json.h"
#include "message/message.h"

namespace bvm {

// The clocks a snapshot pass converts deadlines with: taken once, so every
// entry of one file is converted the same way.
struct extras_clock {
  int64_t mono_ms = 0;
  int64_t wall_ms = 0;
};
extras_clock extras_clock_now() noexcept;

// JSON text the keys below may add for this message at most.
size_t stored_extras_bound(const message& m) noexcept;

// Writes the keys of the message's extras into the open entry object; writes
// nothing for a message without properties or expiry. False when the writer
// fails.
bool write_stored_extras(json_writer& w, const message& m, const extras_clock& now,
                         std::string* scratch);

// What an entry's keys hold, checked. Properties that the broker could not
// have written (not a well-formed PUBLISH section, or holding what is never
// stored: the expiry, a Topic Alias, a Subscription Identifier) and an
// expiry without its deadline make the entry malformed.
struct loaded_extras {
  bool present = false;  // some key was there: the message carries extras
  std::vector<uint8_t> properties;
  message_extras extras;  // properties points into `properties`
};
enum class extras_result : uint8_t { ok, malformed };
extras_result read_stored_extras(const rapidjson::Value& entry, const extras_clock& now,
                                 loaded_extras* out) noexcept;

}  // namespace bvm
