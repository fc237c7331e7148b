/*
 * Turns journal records into bytes and back. encode_journal_record first checks with fits that
 * every field the kind writes fits its length prefix and holds a value the decoder accepts, then
 * encode_fields appends through writer. decode_fields reads the same fields in the same order
 * through reader, with the same checks. The retained kinds carry no client id, and every other
 * kind starts with one. Decoding fills a local record and copies it out only when the whole input
 * was consumed.
 */
#include "storage/journal_record.h"

#include <limits>

namespace bvm {
namespace {

// Bits 0-1 hold the QoS and bit 2 the retain flag, so 0x05 means QoS 1 with retain set; any higher
// bit makes the decoder reject the record.
constexpr uint8_t MESSAGE_FLAGS = 0x07;  // QoS bits 0-1, RETAIN bit 2
constexpr uint8_t SUB_OPTION_BITS = 0x3F;
constexpr uint32_t SUB_IDENTIFIER_MAX = 268435455;
// Kinds from 1 to this value are accepted; a kind added after session_ended is refused by both
// fits and the decoder until this constant names it.
constexpr uint8_t KIND_LAST = static_cast<uint8_t>(journal_kind::session_ended);

// Rejects bits 6-7, QoS 3 and Retain Handling 3. For example, 0x21 passes (QoS 1, handling 2),
// while 0x30 fails because (0x30 >> 4) & 3 is 3.
bool valid_sub_options(uint8_t o) noexcept {
  return (o & ~SUB_OPTION_BITS) == 0 && (o & 3u) != 3 && ((o >> 4) & 3u) != 3;
}

class writer {
 public:
  explicit writer(std::string* out) : out_(out) {}
  void u8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  // Low byte first, and bytes above the count are dropped: v = 0x0102 with 2 bytes appends 02 01.
  // Lengths only fit because fits checked them first.
  void le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void text16(const std::string& s) {
    le(s.size(), 2);
    out_->append(s);
  }
  void text32(const std::string& s) {
    le(s.size(), 4);
    out_->append(s);
  }

 private:
  std::string* out_;
};

class reader {
 public:
  explicit reader(std::string_view bytes) : rest_(bytes) {}
  bool u8(uint8_t* v) {
    uint64_t x = 0;
    if (!le(&x, 1)) return false;
    *v = static_cast<uint8_t>(x);
    return true;
  }
  bool le(uint64_t* v, int bytes) {
    if (rest_.size() < static_cast<size_t>(bytes)) return false;
    uint64_t x = 0;
    // Builds the value from the last byte down, so the input 02 01 gives 0x0102, the reverse of
    // writer::le.
    for (int i = bytes - 1; i >= 0; --i)
      x = (x << 8) | static_cast<uint8_t>(rest_[static_cast<size_t>(i)]);
    rest_.remove_prefix(static_cast<size_t>(bytes));
    *v = x;
    return true;
  }
  // The width on the wire is the size of the target field, so changing a field's type in
  // journal_record changes the encoding.
  template <class T>
  bool num(T* v) {
    uint64_t x = 0;
    if (!le(&x, sizeof(T))) return false;
    *v = static_cast<T>(x);
    return true;
  }
  bool text(std::string* s, int length_bytes) {
    uint64_t n = 0;
    // Checking the length against what is left stops a corrupt prefix from reading past the end.
    if (!le(&n, length_bytes) || n > rest_.size()) return false;
    s->assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool has_client(journal_kind k) {
  return k != journal_kind::retained_set && k != journal_kind::retained_delete;
}

bool is_pid_event(journal_kind k) {
  return k == journal_kind::message_acknowledged || k == journal_kind::message_released ||
         k == journal_kind::message_expired;
}

// Mirrors each check the decoder makes, so nothing is written that replay would refuse.
bool fits(const journal_record& r) {
  constexpr size_t U16 = std::numeric_limits<uint16_t>::max();
  constexpr size_t U32 = std::numeric_limits<uint32_t>::max();
  if (r.client_id.size() > U16 || r.topic.size() > U16 || r.filter.size() > U16) return false;
  if (r.payload.size() > U32 || r.properties.size() > U32) return false;
  // message_queued uses the same limit, since QoS 3 would produce flag bits 3, which the decoder
  // rejects.
  if ((r.kind == journal_kind::retained_set || r.kind == journal_kind::message_queued) &&
      r.qos > 2) {
    return false;
  }
  if (r.kind == journal_kind::subscribed &&
      (!valid_sub_options(r.sub_options) || r.sub_identifier > SUB_IDENTIFIER_MAX)) {
    return false;
  }
  return static_cast<uint8_t>(r.kind) >= 1 && static_cast<uint8_t>(r.kind) <= KIND_LAST;
}

void encode_fields(const journal_record& r, writer& w) {
  w.u8(JOURNAL_RECORD_VERSION);
  w.u8(static_cast<uint8_t>(r.kind));
  switch (r.kind) {
    case journal_kind::retained_set:
      w.text16(r.topic);
      w.u8(r.qos);
      w.le(static_cast<uint64_t>(r.updated_ms), 8);
      w.le(r.message_expiry, 4);
      w.le(static_cast<uint64_t>(r.expires_ms), 8);
      w.text32(r.properties);
      w.text32(r.payload);
      return;
    case journal_kind::retained_delete:
      w.text16(r.topic);
      return;
    default:
      break;
  }
  w.text16(r.client_id);
  switch (r.kind) {
    case journal_kind::session_created:
      w.le(r.session_expiry, 4);
      return;
    case journal_kind::subscribed:
      w.text16(r.filter);
      w.u8(r.sub_options);
      w.le(r.sub_identifier, 4);
      return;
    case journal_kind::unsubscribed:
      w.text16(r.filter);
      return;
    case journal_kind::message_queued:
      w.le(r.packet_id, 2);
      w.text16(r.topic);
      // QoS 2 without retain gives 0x02, and QoS 1 with retain gives 0x05.
      w.u8(static_cast<uint8_t>(r.qos | (r.retain ? 4u : 0u)));
      w.le(r.message_expiry, 4);
      w.le(static_cast<uint64_t>(r.expires_ms), 8);
      w.text32(r.properties);
      w.text32(r.payload);
      return;
    default:
      if (is_pid_event(r.kind)) w.le(r.packet_id, 2);
      return;  // session_ended: the client id says it all
  }
}

bool decode_fields(reader& in, journal_record* r) {
  uint8_t version = 0;
  uint8_t kind = 0;
  if (!in.u8(&version) || version != JOURNAL_RECORD_VERSION || !in.u8(&kind) || kind < 1 ||
      kind > KIND_LAST) {
    return false;
  }
  r->kind = static_cast<journal_kind>(kind);
  uint8_t flags = 0;
  switch (r->kind) {
    case journal_kind::retained_set:
      return in.text(&r->topic, 2) && in.u8(&r->qos) && r->qos <= 2 && in.num(&r->updated_ms) &&
             in.num(&r->message_expiry) && in.num(&r->expires_ms) && in.text(&r->properties, 4) &&
             in.text(&r->payload, 4);
    case journal_kind::retained_delete:
      return in.text(&r->topic, 2);
    default:
      break;
  }
  if (!has_client(r->kind) || !in.text(&r->client_id, 2)) return false;
  switch (r->kind) {
    case journal_kind::session_created:
      return in.num(&r->session_expiry);
    case journal_kind::subscribed:
      return in.text(&r->filter, 2) && in.u8(&r->sub_options) &&
             valid_sub_options(r->sub_options) && in.num(&r->sub_identifier) &&
             r->sub_identifier <= SUB_IDENTIFIER_MAX;
    case journal_kind::unsubscribed:
      return in.text(&r->filter, 2);
    case journal_kind::message_queued:
      if (!in.num(&r->packet_id) || !in.text(&r->topic, 2) || !in.u8(&flags) ||
          (flags & ~MESSAGE_FLAGS) != 0 || (flags & 3u) == 3) {
        return false;
      }
      r->qos = static_cast<uint8_t>(flags & 3u);
      r->retain = (flags & 4u) != 0;
      return in.num(&r->message_expiry) && in.num(&r->expires_ms) && in.text(&r->properties, 4) &&
             in.text(&r->payload, 4);
    default:
      // session_ended reads nothing after the client id; the three packet-id kinds read two more
      // bytes.
      return !is_pid_event(r->kind) || in.num(&r->packet_id);
  }
}

}  // namespace

bool encode_journal_record(const journal_record& record, std::string* out) {
  if (!fits(record)) return false;
  // If an allocation throws partway through, out is cut back to this size so it holds no partial
  // record, and the exception then propagates.
  size_t before = out->size();
  try {
    writer w(out);
    encode_fields(record, w);
  } catch (...) {
    out->resize(before);
    throw;
  }
  return true;
}

bool decode_journal_record(std::string_view bytes, journal_record* out) {
  journal_record r;
  reader in(bytes);
  // done() rejects trailing bytes, and *out is left untouched on any failure.
  if (!decode_fields(in, &r) || !in.done()) return false;
  *out = std::move(r);
  return true;
}

}  // namespace bvm
