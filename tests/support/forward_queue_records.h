// Records whose topic, payload, QoS and retain flag follow from their
// sequence number, so the forward queue's tests and its crash helper can
// check a record read back without remembering what was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bvt {

inline std::vector<uint8_t> fq_payload_of(uint64_t seq) {
  std::vector<uint8_t> p(seq * 7 % 40);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq + i);
  return p;
}
inline std::string fq_topic_of(uint64_t seq) { return "t/" + std::to_string(seq); }
inline uint8_t fq_qos_of(uint64_t seq) { return static_cast<uint8_t>(seq % 3); }
inline bool fq_retain_of(uint64_t seq) { return seq % 2 == 0; }

}  // namespace bvt
