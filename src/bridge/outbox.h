// A bridge's store of QoS 1 messages bound upstream: on disk (the storage
// directory's bridges/NAME/, crash-safe, see storage/forward_queue.h) when
// the broker has storage, else in memory, bounded the same way (the oldest
// dropped first) and lost when the process ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/forward_queue.h"

namespace bvm {

class bridge_outbox {
 public:
  virtual ~bridge_outbox() = default;
  // False when the message could not be kept (counted in dropped()).
  virtual bool append(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                      bool retain) = 0;
  // Up to n of the oldest records with seq > after.
  virtual void peek(size_t n, std::vector<forward_record>* out, uint64_t after) = 0;
  // Everything up to seq has been acknowledged by the upstream.
  virtual void acknowledge(uint64_t seq) = 0;
  virtual size_t size() const noexcept = 0;
  virtual uint64_t bytes() const noexcept = 0;
  virtual uint64_t consumed_seq() const noexcept = 0;
  // Messages dropped to make room, refused or lost to write errors.
  virtual uint64_t dropped() const noexcept = 0;
  virtual void sync_if_due() noexcept {}
  virtual bool on_disk() const noexcept = 0;
};

// The in-memory store, bounded to max_bytes of topic and payload.
std::unique_ptr<bridge_outbox> make_memory_outbox(uint64_t max_bytes);

// The on-disk store in dir; null with *error set when it cannot be opened.
std::unique_ptr<bridge_outbox> open_disk_outbox(const std::string& dir, uint64_t max_bytes,
                                                std::string* error);

}  // namespace bvm
