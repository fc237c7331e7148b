// Packet handlers, entered from process_single_mqtt_packet with the
// Remaining Length bytes of one complete packet. Each returns 1 (consumed)
// or -1 (protocol error, `closing` set).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/reader.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

int handle_connect(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
// The end of an accepted CONNECT: take-over of the identifier, session,
// CONNACK, the connected event. clean: the CONNECT's Clean Session (Clean
// Start at level 5); assigned_id: the broker named the client.
void connect_complete(mqtt_client* c, bool clean, bool assigned_id) noexcept REQUIRES(s_mutex);
// Refuses a CONNECT read whole: CONNACK with v5_code (level 5) or v4_code
// (level 4), the refused event with `reason`, closed without its will.
void connect_refuse(mqtt_client* c, const char* reason, uint8_t v5_code, uint8_t v4_code) noexcept
    REQUIRES(s_mutex);
int handle_publish(mqtt_client* c, uint8_t byte0, packet_reader r) noexcept REQUIRES(s_mutex);
int handle_puback(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
int handle_pubrel(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
int handle_pubrec(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
int handle_pubcomp(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
int handle_subscribe(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
int handle_unsubscribe(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);
// Test seam: the filters a SUBSCRIBE or UNSUBSCRIBE handles per loop
// iteration (0 restores the default).
void test_request_slice(size_t filters) noexcept REQUIRES(s_mutex);
int handle_pingreq(mqtt_client* c) noexcept REQUIRES(s_mutex);
int handle_disconnect(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex);

// Sends a short fixed reply (CONNACK, PUBACK, SUBACK...) to c.
void send_reply(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept REQUIRES(s_mutex);

// The same for a reply built in protocol/packets.h.
template <size_t N>
void send_reply(mqtt_client* c, const std::array<uint8_t, N>& packet) noexcept REQUIRES(s_mutex) {
  send_reply(c, packet.data(), packet.size());
}

}  // namespace bvm
