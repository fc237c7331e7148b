// Bounded reads from a packet's variable header and payload.
//
// Every read of untrusted packet bytes goes through a reader, which returns
// false at the end of the Remaining Length instead of reading past it. A read
// that fails leaves the position where it was, unless its comment says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "base/topic_text.h"

namespace bvm {

struct packet_reader {
  const uint8_t* data;  // the Remaining Length bytes
  size_t len;
  size_t pos = 0;  // never past len

  size_t remaining() const noexcept { return pos < len ? len - pos : 0; }
  bool at_end() const noexcept { return pos >= len; }

  bool read_u8(uint8_t* v) noexcept {
    if (remaining() < 1) return false;
    *v = data[pos++];
    return true;
  }
  // A two-byte big-endian integer (a length or a packet identifier).
  bool read_u16(uint16_t* v) noexcept {
    if (remaining() < 2) return false;
    *v = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    return true;
  }
  // The next n bytes, in place.
  bool read_bytes(size_t n, const uint8_t** bytes) noexcept {
    if (remaining() < n) return false;
    *bytes = data + pos;
    pos += n;
    return true;
  }
  // An MQTT string: two length bytes, then that many bytes. False (and pos
  // unchanged) when the length field is missing; when only the bytes are
  // missing, the length field is consumed and *fits is false.
  bool read_str(const uint8_t** bytes, size_t* n, bool* fits) noexcept {
    uint16_t l;
    if (!read_u16(&l)) return false;
    *fits = read_bytes(l, bytes);
    if (*fits) *n = l;
    return true;
  }
  // A topic name or filter: a whole MQTT string copied into a text field, cut
  // to fit and at a NUL. False when its length field or its bytes run past
  // the packet (the length field is then consumed as by read_str).
  template <size_t N>
  bool read_whole_text(char (&dst)[N]) noexcept {
    const uint8_t* bytes;
    size_t n;
    bool fits;
    if (!read_str(&bytes, &n, &fits) || !fits) return false;
    copy_text(dst, bytes, n);
    return true;
  }
  // The same into a topic_text: whole when `whole` (full protocol mode),
  // else cut at 255 bytes. Also false when memory for a long text is short.
  bool read_whole_text(topic_text* dst, bool whole) noexcept {
    const uint8_t* bytes;
    size_t n;
    bool fits;
    if (!read_str(&bytes, &n, &fits) || !fits) return false;
    return dst->assign(bytes, n, whole);
  }
  // Everything up to the end of the packet (a PUBLISH payload); null when
  // nothing is left. Always succeeds.
  void read_rest(const uint8_t** bytes, size_t* n) noexcept {
    *n = remaining();
    *bytes = *n > 0 ? data + pos : nullptr;
    pos = len;
  }
  // Skips an MQTT 5 property section. At the end of the packet, or when the
  // length bytes themselves are cut off, there is no section and nothing is
  // skipped; a length that runs past the packet skips to its end, so the
  // fields that follow are found missing.
  void skip_properties() noexcept;
};

}  // namespace bvm
