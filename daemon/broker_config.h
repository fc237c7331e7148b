// The configuration brelvane-mqttd hands to the library before the start
// (brelvane_configure): listeners from --bind, the limits, the WebSocket
// path.
#pragma once

#include <string>

#include "options.h"

namespace bvm::mqttd {

// Where the listeners open when some clients get in without proving who
// they are and no --bind was given: an open broker is reachable from this
// machine only.
inline constexpr const char* LOOPBACK_DEFAULT_ADDRESS = "127.0.0.1";

// True when the listeners take LOOPBACK_DEFAULT_ADDRESS: no listeners of a
// mosquitto.conf, no --bind, and the broker not closed to strangers
// (closed_to_strangers).
bool loopback_by_default(const options& opts);

// The options as the broker is started with them: with the loopback
// default, --bind LOOPBACK_DEFAULT_ADDRESS; with anonymous clients refused
// by default (a credential source and no --allow-anonymous), that refusal.
options served_options(const options& opts);

// True when the options set anything the library's defaults do not cover.
bool needs_configuration(const options& opts);

// The configuration object: "listeners" (a mosquitto.conf's; else TCP, and
// WebSocket when ws_port is not 0, on each --bind address, on the start's
// ports), each limit given and
// "websocket_path" when given, and the password file, access rule file and
// allow_anonymous when given.
std::string configuration_json(const options& opts, int ws_port);

// The listeners as bound (brelvane_listeners_json), for the first line:
// "tcp://127.0.0.1:1883, tcp://[::1]:1883, ws://127.0.0.1:9001". Empty when
// the report cannot be read.
std::string bound_listeners();

}  // namespace bvm::mqttd
