// The WebSocket upgrade: parsing the client's HTTP request head and
// answering it with 101 Switching Protocols.
//
// ws_parse_handshake is pure (no socket, no client record) so the request
// rules can be tested byte for byte; ws_process_handshake applies its
// outcome to a connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ws_frames.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// A request head may sit in the buffer this long without its blank line.
inline constexpr size_t WS_MAX_REQUEST_HEAD = 8192;
// Longest Sec-WebSocket-Key accepted.
inline constexpr size_t WS_MAX_KEY_LEN = 127;

// The value of header `name` in the request head: the first position where
// `name` is followed directly by ':' (ASCII letters in any case, anywhere in
// the head, not only at a line start), then past spaces and tabs. May equal
// head + head_len. Null when the name does not occur.
const uint8_t* ws_header_value(const uint8_t* head, size_t head_len, const char* name) noexcept;

// wait: incomplete; fail: close without an answer; not_found: answer 404
// (the request is for another path than the configured one) and close;
// done: answer 101.
enum class ws_handshake_status { wait, fail, not_found, done };

// The answer to a request for a path the broker does not serve.
inline constexpr char WS_NOT_FOUND_RESPONSE[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The server's side of an accepted permessage-deflate offer: what the
// client asked of the server's compression.
struct ws_deflate_terms {
  uint8_t no_context_takeover = 0;  // server_no_context_takeover
  uint8_t max_window_bits = 0;      // server_max_window_bits, 8 to 15; 0 when not asked
};

struct ws_handshake_answer {
  size_t request_len = 0;  // bytes of the request, blank line included
  uint8_t deflate = 0;     // permessage-deflate accepted
  ws_deflate_terms deflate_terms;
  uint8_t protocol_mqtt = 0;  // subprotocol "mqtt" accepted
  char response[640] = {};
  size_t response_len = 0;
};

// Looks at the bytes received so far. wait: the request is not complete yet;
// fail: close without an answer; not_found: the request's path (its target
// up to a '?') is not `path`; done: *answer holds the 101 response and how
// many bytes the request took. An empty `path` accepts every target.
// Without `negotiate_deflate` the first element naming permessage-deflate is
// accepted as it is, its parameters unread and unanswered (the default
// mode's answer); with it (full protocol mode) the first offer whose
// parameters are all known and valid is accepted and the server's terms it
// asked for are answered and kept in answer->deflate_terms.
ws_handshake_status ws_parse_handshake(const uint8_t* buf, size_t len, ws_handshake_answer* answer,
                                       const char* path = "",
                                       bool negotiate_deflate = false) noexcept;

// Runs the handshake on a client's `in_buf` against the configured
// websocket_path: on completion sends the 101 response, removes the request
// and reads the frames that followed it; on failure marks the client closing
// (nothing is sent, or the 404 for another path).
void ws_process_handshake(mqtt_client* c, packet_sink sink) noexcept REQUIRES(s_mutex);

}  // namespace bvm
