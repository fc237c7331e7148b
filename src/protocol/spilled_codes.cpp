/*
 * Holds the reply codes past the in-place ones, each with a parallel retained flag, and join
 * splices them after a SUBACK or UNSUBACK under a recomputed Remaining Length.
 */
#include "protocol/spilled_codes.h"

#include "protocol/properties.h"

namespace bvm {

namespace {

// Room for one more byte: doubling, from 32.
bool room_for_one(byte_buf* b) noexcept {
  return b->size() < b->capacity() || b->reserve_exact(b->capacity() * 2 + 32);
}

}  // namespace

bool spilled_codes::add(uint8_t code, bool retained_wanted) noexcept {
  // Both buffers grow before either is appended to, which keeps their lengths equal.
  if (!room_for_one(&codes_) || !room_for_one(&retained_)) return false;
  const uint8_t wanted = retained_wanted ? 1 : 0;
  codes_.append_within_capacity(&code, 1);
  retained_.append_within_capacity(&wanted, 1);
  return true;
}

bool spilled_codes::join(const uint8_t* ack, size_t ack_len, byte_buf* out) const noexcept {
  // ack: the first byte, the one-byte Remaining Length, then the body.
  const size_t body = ack_len - 2 + codes_.size();
  uint8_t length[4];
  const size_t n = encode_varint(static_cast<uint32_t>(body), length);
  out->clear();
  if (!out->reserve_exact(1 + n + body)) return false;
  out->append_within_capacity(ack, 1);
  out->append_within_capacity(length, n);
  out->append_within_capacity(ack + 2, ack_len - 2);
  out->append_within_capacity(codes_.data(), codes_.size());
  return true;
}

}  // namespace bvm
