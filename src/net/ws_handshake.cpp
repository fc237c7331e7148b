// The WebSocket upgrade request and its 101 answer.
//
// The request is judged only by what the broker needs: the method "GET ",
// a usable Sec-WebSocket-Key, and the optional subprotocol and extension
// offers. Header names are found whatever their case; the values keep
// their exact rules. HTTP version, Host, Upgrade, Connection, version and
// Origin are not checked, nor the path unless the host configured one. A
// refused request gets no HTTP answer, only a close; a request for another
// path than the configured one gets a 404, so a browser or proxy learns why.
#include "net/ws_handshake.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "codec/base64.h"
#include "codec/sha1.h"
#include "net/client.h"
#include "net/ws_frames.h"

namespace bvm {
namespace {

constexpr char KEY_HEADER[] = "Sec-WebSocket-Key";
constexpr char PROTOCOL_HEADER[] = "Sec-WebSocket-Protocol";
constexpr char EXTENSIONS_HEADER[] = "Sec-WebSocket-Extensions";
constexpr std::string_view DEFLATE_TOKEN = "permessage-deflate";
constexpr std::string_view MQTT_PROTOCOL = "mqtt";

std::string_view as_text(const uint8_t* p, size_t n) noexcept {
  return {reinterpret_cast<const char*>(p), n};
}

// A header value runs to the end of its line, or of the head.
size_t value_length(const uint8_t* value, const uint8_t* head_end) noexcept {
  const uint8_t* e = value;
  while (e < head_end && *e != '\r' && *e != '\n') ++e;
  return static_cast<size_t>(e - value);
}

// Calls f for each comma-separated element of a header value. Spaces and
// commas before an element are skipped; an element runs to the next comma,
// blanks before that comma included, so "mqtt ," offers "mqtt ", not "mqtt".
template <class F>
void for_each_element(std::string_view value, F f) {
  size_t p = 0;
  while (p < value.size()) {
    while (p < value.size() && (value[p] == ' ' || value[p] == ',')) ++p;
    if (p >= value.size()) break;
    size_t e = value.find(',', p);
    if (e == std::string_view::npos) e = value.size();
    f(value.substr(p, e - p));
    p = e;
  }
}

// The value of a header found before the end of the head, or nothing.
bool find_value(const uint8_t* head, size_t head_len, const char* name,
                std::string_view* value) noexcept {
  const uint8_t* v = ws_header_value(head, head_len, name);
  if (v == nullptr || v >= head + head_len) return false;
  *value = as_text(v, value_length(v, head + head_len));
  return true;
}

bool offers_mqtt(const uint8_t* head, size_t head_len) noexcept {
  std::string_view value;
  if (!find_value(head, head_len, PROTOCOL_HEADER, &value)) return false;
  bool found = false;
  for_each_element(value, [&](std::string_view e) {
    if (e == MQTT_PROTOCOL) found = true;
  });
  return found;
}

// Parameters after the token (client_max_window_bits and the like) stay in
// the element and are neither applied nor answered: the inflater always
// takes a 32 KiB window, and outgoing packets carry no context.
bool offers_deflate(const uint8_t* head, size_t head_len) noexcept {
  std::string_view value;
  if (!find_value(head, head_len, EXTENSIONS_HEADER, &value)) return false;
  bool found = false;
  for_each_element(value, [&](std::string_view e) {
    if (e.substr(0, DEFLATE_TOKEN.size()) == DEFLATE_TOKEN) found = true;
  });
  return found;
}

std::string_view trimmed(std::string_view t) noexcept {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// A window size parameter's value, 8 to 15, bare or quoted; 0 when invalid.
uint8_t window_bits_value(std::string_view v) noexcept {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.size() == 1 && v[0] >= '8' && v[0] <= '9') return static_cast<uint8_t>(v[0] - '0');
  if (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5') {
    return static_cast<uint8_t>(10 + v[1] - '0');
  }
  return 0;
}

// One permessage-deflate offer read by RFC 7692's rules: the extension
// name, then parameters each known, at most once, with a valid value.
// False for an offer the broker must decline.
bool read_deflate_offer(std::string_view offer, ws_deflate_terms* terms) noexcept {
  size_t semi = offer.find(';');
  if (trimmed(offer.substr(0, semi)) != DEFLATE_TOKEN) return false;
  bool seen_server_takeover = false;
  bool seen_client_takeover = false;
  bool seen_client_bits = false;
  *terms = ws_deflate_terms{};
  while (semi != std::string_view::npos) {
    offer.remove_prefix(semi + 1);
    semi = offer.find(';');
    const std::string_view param = trimmed(offer.substr(0, semi));
    const size_t eq = param.find('=');
    const std::string_view name = trimmed(param.substr(0, eq));
    const std::string_view v = eq == std::string_view::npos ? "" : trimmed(param.substr(eq + 1));
    bool* seen = nullptr;
    if (name == "server_no_context_takeover" && eq == std::string_view::npos) {
      seen = &seen_server_takeover;
      terms->no_context_takeover = 1;
    } else if (name == "client_no_context_takeover" && eq == std::string_view::npos) {
      seen = &seen_client_takeover;
    } else if (name == "client_max_window_bits") {
      // The inflater takes any window the client compresses with.
      if (eq != std::string_view::npos && window_bits_value(v) == 0) return false;
      seen = &seen_client_bits;
    } else if (name == "server_max_window_bits" && terms->max_window_bits == 0) {
      terms->max_window_bits = window_bits_value(v);
      if (terms->max_window_bits == 0) return false;
      continue;
    } else {
      return false;
    }
    if (*seen) return false;
    *seen = true;
  }
  return true;
}

// The first permessage-deflate offer the broker can accept, by
// read_deflate_offer's rules; false when there is none.
bool accepted_deflate_offer(const uint8_t* head, size_t head_len,
                            ws_deflate_terms* terms) noexcept {
  std::string_view value;
  if (!find_value(head, head_len, EXTENSIONS_HEADER, &value)) return false;
  bool found = false;
  for_each_element(value, [&](std::string_view e) {
    if (!found) found = read_deflate_offer(e, terms);
  });
  return found;
}

// Sec-WebSocket-Accept: Base64 of the SHA-1 of the key and the RFC 6455
// GUID. The key counts up to a NUL byte, as a C text would. False when the
// crypto library cannot hash.
bool accept_key(const uint8_t* key, size_t key_len, char out[64]) noexcept {
  char key_text[WS_MAX_KEY_LEN + 1];
  copy_text(key_text, key, key_len);
  char joined[256];
  int n = std::snprintf(joined, sizeof joined, "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key_text);
  uint8_t digest[SHA1_DIGEST_BYTES];
  if (!bv_sha1(reinterpret_cast<const uint8_t*>(joined), static_cast<size_t>(n), digest)) {
    return false;
  }
  bv_base64_encode(digest, sizeof digest, out, 64);
  return true;
}

// HTTP header names carry no case (proxies and HTTP/2 gateways send them in
// lower case); only ASCII letters fold, so no locale is involved.
uint8_t ascii_lower(uint8_t b) noexcept {
  return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b - 'A' + 'a') : b;
}

bool same_name(const uint8_t* text, const char* name, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(text[i]) != ascii_lower(static_cast<uint8_t>(name[i]))) return false;
  }
  return true;
}

// The request target's path: from after "GET " to the first space, '?' or
// end of the request line.
std::string_view request_path(const uint8_t* head, size_t head_len) noexcept {
  std::string_view line = as_text(head, head_len).substr(4);
  size_t end = line.find_first_of(" ?\r\n");
  return line.substr(0, end);
}

}  // namespace

const uint8_t* ws_header_value(const uint8_t* head, size_t head_len, const char* name) noexcept {
  size_t n = std::strlen(name);
  for (size_t p = 0; p + n + 1 < head_len; ++p) {
    if (head[p + n] != ':' || !same_name(head + p, name, n)) continue;
    size_t v = p + n + 1;
    while (v < head_len && (head[v] == ' ' || head[v] == '\t')) ++v;
    return head + v;
  }
  return nullptr;
}

ws_handshake_status ws_parse_handshake(const uint8_t* buf, size_t len, ws_handshake_answer* answer,
                                       const char* path, bool negotiate_deflate) noexcept {
  if (len <= 3) return ws_handshake_status::wait;
  size_t head_len = as_text(buf, len).find("\r\n\r\n");
  if (head_len == std::string_view::npos) {
    return len <= WS_MAX_REQUEST_HEAD ? ws_handshake_status::wait : ws_handshake_status::fail;
  }
  if (head_len <= 3 || std::memcmp(buf, "GET ", 4) != 0) return ws_handshake_status::fail;
  if (path[0] != '\0' && request_path(buf, head_len) != path) return ws_handshake_status::not_found;

  std::string_view key;
  if (!find_value(buf, head_len, KEY_HEADER, &key)) return ws_handshake_status::fail;
  if (key.empty() || key.size() > WS_MAX_KEY_LEN) return ws_handshake_status::fail;

  answer->protocol_mqtt = offers_mqtt(buf, head_len) ? 1 : 0;
  char extension[96] = "";
  if (!negotiate_deflate) {
    answer->deflate = offers_deflate(buf, head_len) ? 1 : 0;
    if (answer->deflate != 0) {
      (void)std::snprintf(extension, sizeof extension, "permessage-deflate");
    }
  } else if (accepted_deflate_offer(buf, head_len, &answer->deflate_terms)) {
    // The answer repeats the server's terms the client asked for: without
    // them the client would take the offer as declined.
    const ws_deflate_terms& t = answer->deflate_terms;
    answer->deflate = 1;
    char window[32] = "";
    if (t.max_window_bits != 0) {
      (void)std::snprintf(window, sizeof window, "; server_max_window_bits=%u",
                          unsigned{t.max_window_bits});
    }
    (void)std::snprintf(extension, sizeof extension, "permessage-deflate%s%s",
                        t.no_context_takeover != 0 ? "; server_no_context_takeover" : "", window);
  }

  char accept[64];
  if (!accept_key(reinterpret_cast<const uint8_t*>(key.data()), key.size(), accept)) {
    return ws_handshake_status::fail;
  }
  // The extension line always comes before the protocol line.
  int n = std::snprintf(answer->response, sizeof answer->response,
                        "HTTP/1.1 101 Switching Protocols\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n"
                        "%s%s%s%s\r\n",
                        accept, extension[0] != '\0' ? "Sec-WebSocket-Extensions: " : "", extension,
                        extension[0] != '\0' ? "\r\n" : "",
                        answer->protocol_mqtt != 0 ? "Sec-WebSocket-Protocol: mqtt\r\n" : "");
  answer->response_len = static_cast<size_t>(n);
  answer->request_len = head_len + 4;
  return ws_handshake_status::done;
}

void ws_process_handshake(mqtt_client* c, packet_sink sink) noexcept {
  ws_handshake_answer answer;
  switch (ws_parse_handshake(c->in_buf.data(), c->in_buf.size(), &answer, s_settings.websocket_path,
                             s_settings.full_protocol)) {
    case ws_handshake_status::wait:
      return;
    case ws_handshake_status::fail:
      mark_closing(c, close_reason::protocol_error);
      return;
    case ws_handshake_status::not_found:
      // Written as the record is freed, before the socket closes.
      client_write(c, reinterpret_cast<const uint8_t*>(WS_NOT_FOUND_RESPONSE),
                   sizeof WS_NOT_FOUND_RESPONSE - 1);
      mark_closing(c, close_reason::protocol_error);
      return;
    case ws_handshake_status::done:
      break;
  }
  c->ws_deflate = answer.deflate;
  if (s_settings.full_protocol && answer.deflate != 0) {
    const ws_deflate_terms& t = answer.deflate_terms;
    c->ws_own_deflate = 1;
    c->ws_keep_context = t.no_context_takeover != 0 ? 0 : 1;
    // zlib makes no window smaller than 512 bytes: a client that allows
    // only 256 gets every packet plain.
    c->ws_window_bits = t.max_window_bits == 0 ? 15 : t.max_window_bits < 9 ? 0 : t.max_window_bits;
  }
  c->ws_protocol_mqtt = answer.protocol_mqtt;
  if (answer.protocol_mqtt != 0) copy_text(c->ws_protocol, "mqtt");
  // A failed write shows up as a broken connection on the next receive; the
  // handshake completes all the same.
  client_write(c, reinterpret_cast<const uint8_t*>(answer.response), answer.response_len);
  c->ws_handshake_done = 1;
  c->in_buf.consume_front(answer.request_len);
  // Frames that came in the same segment as the request are read now.
  ws_process_frames(c, sink);
}

}  // namespace bvm
