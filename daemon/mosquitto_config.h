// A mosquitto.conf read as it is: its options turned into this program's
// settings, its listener blocks into listeners, and every option the program
// does not do as asked reported with its file and line.
//
// The native file has "option = value" lines; mosquitto's has "option value"
// lines, listener blocks ("listener PORT [ADDRESS]" and the options after
// it, up to the next one) and folders of more files (include_dir). The
// translation is text in, settings out: the files it includes come through a
// reader, so that tests and the fuzzer give them without a file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config_reader.h"
#include "options.h"

namespace bvm::mqttd {

// True when text is written in mosquitto's form: its first setting (the
// first line that is neither blank nor a comment) is "option value", with
// no '=' between the two. An empty file is in the native form.
bool is_mosquitto_text(std::string_view text);

// One setting of this program, as a native file would give it.
struct native_setting {
  std::string option;  // "password-file"
  std::string value;
  std::string where;  // "FILE:LINE: " of the line it came from
};

struct mosquitto_translation {
  // Native options, each at most once.
  std::vector<native_setting> settings;
  // Every socket the file's listeners open (never empty on success).
  std::vector<listener_spec> listeners;
  // "FILE:LINE: option value: what it meant; what happens here instead".
  std::vector<std::string> warnings;
};

// Translates the file at path whose text is given. Returns an empty text on
// success; else the refusal, "FILE:LINE: " and why, with what to do.
std::string translate_mosquitto(const std::string& path, std::string_view text,
                                const config_reader& reader, mosquitto_translation& out);

// The order include_dir loads a folder's files in: by letter without case,
// and for the same letter the capital first (A.conf, a.conf, B.conf).
bool include_order(std::string_view a, std::string_view b);

}  // namespace bvm::mqttd
