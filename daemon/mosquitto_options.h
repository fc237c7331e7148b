// The options of mosquitto's configuration file (mosquitto.conf(5)) as this
// program meets them: which it reads, and for the others what they meant
// there and what to do here instead.
//
// One table serves the translation of a mosquitto.conf (mosquitto_config.h)
// and the hints for a mosquitto name written into the native file.
#pragma once

#include <cstdint>
#include <string_view>

namespace bvm::mqttd {

enum class mosquitto_kind : uint8_t {
  read,    // the translation applies it (perhaps approximately; it then says so)
  warn,    // not done here, and harmless to leave out: a warning
  refuse,  // not done here, and leaving it out would open the broker or lose
           // messages: the start is refused
  bridge,  // an option of a bridge, which is configured as JSON here
};

struct mosquitto_option {
  std::string_view name;
  mosquitto_kind kind;
  // A value for which nothing needs saying (mosquitto's default, or what
  // this program does anyway); empty: every value is told.
  std::string_view quiet_value;
  // What mosquitto does with it, and what to do here; for warn and refuse.
  std::string_view meaning;
  std::string_view instead;
  // The native option that does the same, for a hint; empty: none.
  std::string_view native;
};

// The option of that name (exact, as mosquitto matches them), or null.
// Options named by a prefix (auth_opt_*, plugin_opt_*) are found by it.
const mosquitto_option* find_mosquitto_option(std::string_view name);

}  // namespace bvm::mqttd
