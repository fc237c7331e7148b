// The configuration brelvane-mqttd hands to the library before the start
// (brelvane_configure): listeners from --bind, the limits, the WebSocket
// path.
#pragma once

#include <string>

#include "options.h"

namespace bvm::mqttd {

// True when the options set anything the library's defaults do not cover.
bool needs_configuration(const options& opts);

// The configuration object: "listeners" (TCP, and WebSocket when ws_port is
// not 0, on each --bind address, on the start's ports), each limit given and
// "websocket_path" when given.
std::string configuration_json(const options& opts, int ws_port);

// The listeners as bound (brelvane_listeners_json), for the first line:
// "tcp://127.0.0.1:1883, tcp://[::1]:1883, ws://127.0.0.1:9001". Empty when
// the report cannot be read.
std::string bound_listeners();

}  // namespace bvm::mqttd
