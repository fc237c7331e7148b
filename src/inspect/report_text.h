// How the host reports write texts: up to the first NUL, and with every
// invalid UTF-8 sequence shown as U+FFFD, so one binary payload, topic or
// client identifier never blanks a whole report.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "codec/json.h"

namespace bvm {

inline void write_report_text(json_writer& w, const char* text) {
  write_lossy_string(w, text, std::strlen(text));
}

// A text field of a message (no NUL inside it by construction).
inline void write_report_text(json_writer& w, std::string_view text) {
  write_lossy_string(w, text.data(), text.size());
}

// Copies a finished document into *out; false when the writer did not end
// with one complete value (a builder that stopped half-way).
inline bool take_document(const json_writer& w, const rapidjson::StringBuffer& sb,
                          std::string* out) {
  if (!w.IsComplete()) return false;
  out->assign(sb.GetString(), sb.GetSize());
  return true;
}

}  // namespace bvm
