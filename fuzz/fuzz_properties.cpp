// The MQTT 5 property reader against its writer. Any input must be read
// within its bytes; a section read as well-formed (no error, or only a
// protocol error) must be written back by the writer, property by property,
// to exactly the bytes it came from, since every form the reader accepts is
// the one shortest form the writer produces.
//
// Input: one byte choosing the section's place (its low four bits), then the
// section as a packet carries it (its length, then the properties).
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "protocol/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bvm;
  if (size < 1) return 0;
  const auto where = static_cast<property_place>(data[0] & 0x0F);
  // A copy of exactly the section's size, so a read past it is caught.
  const size_t n = size - 1;
  auto section = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
  if (n > 0) std::memcpy(section.get(), data + 1, n);
  packet_reader r{section.get(), n};
  property_set props;
  const property_error verdict = props.parse(r, where);
  FUZZ_CHECK(r.pos <= n);
  if (verdict == property_error::malformed) return 0;
  FUZZ_CHECK(props.raw().size() <= n);

  property_writer w;
  props.for_each([&](property_id id, const property_value& v) { w.add(id, v); });
  if (!w.ok()) return 0;  // memory was short
  FUZZ_CHECK(w.body().size() == props.raw().size());
  FUZZ_CHECK(props.raw().empty() ||
             std::memcmp(w.body().data(), props.raw().data(), props.raw().size()) == 0);

  // Read back, the written section gives the same verdict.
  byte_buf out;
  if (!w.write_section(&out)) return 0;
  packet_reader again{out.data(), out.size()};
  property_set reread;
  FUZZ_CHECK(reread.parse(again, where) == verdict);
  FUZZ_CHECK(again.pos == out.size());
  return 0;
}
