// SUBSCRIBE and UNSUBSCRIBE requests naming up to 65,535 filters, in full
// protocol mode, with and without max_filters_per_subscribe, handled by the
// real handlers for a connected client while a second client holds
// subscriptions of its own; PUBLISH packets in between route over both.
//
// Input: set-up bytes, then requests.
//   byte 0  0x01: max_filters_per_subscribe is set, to 1 + byte 1 * 64
//           (1 to 16,321; byte 1 is read only then)
//           0x02: level 5 (else level 4)
//           0x04: max_subscriptions_per_client 1,000
//           0x08: requests are handled 7 filters per slice (else the
//           default slice)
//   requests, each a kind byte k (k % 3: 0 SUBSCRIBE, 1 UNSUBSCRIBE,
//   2 PUBLISH) then, for the first two, four bytes:
//     count  u16: filters named (0 makes a request without any, a
//            malformed one the broker refuses)
//     spread byte: filter i is form (f + i) % 8 of FORMS around the number
//            i % (spread + 1) * 97 + i % 7 (few distinct filters repeated,
//            or all distinct)
//     f      byte: which forms (and, in SUBSCRIBE, the options of each)
//   a PUBLISH names topic "f/<byte>" at QoS 1.
// At most 6 requests per input.
//
// After every request: a request past the limit ended the connection and
// changed nothing; otherwise the client's list holds each filter once, its
// index counts them, and the limit per client holds.
#include <set>
#include <string>
#include <vector>

#include "broker_checks.h"
#include "config/settings.h"
#include "fuzz_support.h"
#include "handlers/handlers.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/clock.h"
#include "packet_stream.h"
#include "routing/membership.h"

namespace {

using namespace bvm;
using bytes = std::vector<uint8_t>;

constexpr int MAX_REQUESTS = 6;
// A filter is its form's text before and after the number; the empty form
// makes an empty filter, which the broker refuses.
struct form {
  const char* before;
  const char* after;
};
constexpr form FORMS[] = {{"f/", ""}, {"f/+/", ""}, {"$share/g/f/", ""}, {"f/", "/#"},
                          {"+/", ""}, {"f/#/", ""}, {nullptr, nullptr},  {"f/", ""}};

void put_u16(bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}

void put_text(bytes& b, const std::string& text) {
  put_u16(b, text.size());
  b.insert(b.end(), text.begin(), text.end());
}

bytes packet(uint8_t first, const bytes& body) {
  bytes out{first};
  size_t n = body.size();
  do {
    auto digit = static_cast<uint8_t>(n & 0x7F);
    n >>= 7;
    out.push_back(static_cast<uint8_t>(digit | (n != 0 ? 0x80 : 0)));
  } while (n != 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes connect_packet(const char* id, int level) {
  bytes body;
  put_text(body, "MQTT");
  body.push_back(static_cast<uint8_t>(level));
  body.push_back(0x02);  // clean
  put_u16(body, 0);
  if (level == 5) body.push_back(0);
  put_text(body, id);
  return packet(0x10, body);
}

std::string filter_at(size_t i, uint8_t spread, uint8_t f) {
  const size_t n = i % (size_t{spread} + 1) * 97 + i % 7;
  const form& fm = FORMS[(f + i) % 8];
  if (fm.before == nullptr) return {};
  return fm.before + std::to_string(n) + fm.after;
}

bytes request(bool subscribe, size_t count, uint8_t spread, uint8_t f, int level) {
  bytes body;
  put_u16(body, 7);
  if (level == 5) body.push_back(0);
  for (size_t i = 0; i < count; ++i) {
    put_text(body, filter_at(i, spread, f));
    if (subscribe) body.push_back(static_cast<uint8_t>((f >> 3) % 3));
  }
  return packet(subscribe ? 0x82 : 0xA2, body);
}

bytes publish_packet(uint8_t t, int level) {
  bytes body;
  put_text(body, "f/" + std::to_string(t));
  put_u16(body, 1);
  if (level == 5) body.push_back(0);
  body.push_back('p');
  return packet(0x32, body);
}

// The client's list in O(n): each filter once, as many as its index counts.
size_t check_list(const mqtt_client& c) REQUIRES(s_mutex) {
  std::set<std::string> seen;
  size_t n = 0;
  for (const subscription* s = c.subs; s != nullptr; s = s->next) {
    FUZZ_CHECK(seen.insert(s->filter).second);
    ++n;
  }
  FUZZ_CHECK(n == c.subs_index.count);
  return n;
}

mqtt_client* open_client(fuzz::socket_pair& pair, const char* id, int level) REQUIRES(s_mutex) {
  mqtt_client* c = client_create(os::unique_fd(pair.release_ours()), false);
  FUZZ_CHECK(c != nullptr);
  c->accepted_at = os::mono_millis();
  c->last_activity = c->accepted_at;
  client_list_insert(c);
  const bytes connect = connect_packet(id, level);
  packet_stream_receive(c, connect.data(), connect.size(), false);
  FUZZ_CHECK(c->connected != 0);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::cursor in{data, size};
  const uint8_t setup = in.byte();
  const int64_t limit = (setup & 0x01) != 0 ? 1 + int64_t{in.byte()} * 64 : 0;
  const int level = (setup & 0x02) != 0 ? 5 : 4;
  const int64_t per_client = (setup & 0x04) != 0 ? 1000 : 0;

  lock_guard lock(s_mutex);
  s_settings.full_protocol = true;
  s_settings.max_filters_per_subscribe = limit;
  s_settings.max_subscriptions_per_client = per_client;
  test_request_slice((setup & 0x08) != 0 ? 7 : 0);
  {
    fuzz::socket_pair flood_pair;
    fuzz::socket_pair other_pair;
    mqtt_client* other = open_client(other_pair, "other", 4);
    const bytes other_subs = request(true, 20, 3, 0, 4);
    packet_stream_receive(other, other_subs.data(), other_subs.size(), false);
    mqtt_client* c = open_client(flood_pair, "flood", level);

    for (int r = 0; r < MAX_REQUESTS && !in.done() && c->closing == 0; ++r) {
      const uint8_t kind = in.byte() % 3;
      if (kind == 2) {
        const bytes p = publish_packet(in.byte(), level);
        packet_stream_receive(c, p.data(), p.size(), false);
      } else {
        const size_t count = in.u16();
        const uint8_t spread = in.byte();
        const uint8_t f = in.byte();
        const size_t before = check_list(*c);
        const bytes p = request(kind == 0, count, spread, f, level);
        packet_stream_receive(c, p.data(), p.size(), false);
        if (limit > 0 && count > static_cast<size_t>(limit)) {
          // Refused whole: the connection ends, the list is as it was.
          FUZZ_CHECK(c->closing != 0);
          FUZZ_CHECK(check_list(*c) == before);
        }
      }
      const size_t held = check_list(*c);
      if (per_client > 0) FUZZ_CHECK(held <= static_cast<size_t>(per_client));
      FUZZ_CHECK(check_list(*other) <= 20);
      client_flush(c);
      client_flush(other);
      (void)flood_pair.drain();
      (void)other_pair.drain();
    }
    fuzz::reset_broker_state();
  }
  s_settings.full_protocol = false;
  s_settings.max_filters_per_subscribe = 0;
  s_settings.max_subscriptions_per_client = 0;
  test_request_slice(0);
  return 0;
}
