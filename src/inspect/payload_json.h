// A payload in a report that keeps every byte: "payload" when it is valid
// UTF-8 without a zero byte, else "payload_b64" (standard Base64 with
// padding).
#pragma once

#include <string>

#include "codec/base64.h"
#include "codec/json.h"
#include "inspect/report_text.h"
#include "message/message.h"

namespace bvm {

inline void write_exact_payload(json_writer& w, const message& m, std::string* scratch) {
  const uint8_t* bytes = m.payload();
  size_t n = m.payload_size();
  if (fs_valid_utf8(bytes, n)) {
    w.Key("payload");
    // Valid by the check above, so the writer cannot refuse it.
    (void)write_checked_string(w, reinterpret_cast<const char*>(bytes), n);
    return;
  }
  w.Key("payload_b64");
  *scratch = bv_base64_string(bytes, n);
  w.String(scratch->data(), static_cast<rapidjson::SizeType>(scratch->size()));
}

}  // namespace bvm
