// A minimal blocking MQTT 3.1.1 client over loopback TCP that times one
// request and its reply at a time: PUBLISH QoS 1 -> PUBACK, or
// PINGREQ -> PINGRESP (which touches no broker state at all).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bvm::bench {

enum class probe_kind { publish, ping };

class probe_client {
 public:
  probe_client() = default;
  ~probe_client();
  probe_client(const probe_client&) = delete;
  probe_client& operator=(const probe_client&) = delete;

  // Connects to 127.0.0.1:port and completes the MQTT handshake; with
  // clean_session false the broker keeps a session for client_id.
  bool connect(int port, const std::string& client_id, std::chrono::milliseconds timeout,
               std::string* error, bool clean_session = true);
  // SUBSCRIBE to one filter, waiting for the SUBACK.
  bool subscribe(const std::string& filter, int qos, std::chrono::milliseconds timeout,
                 std::string* error);
  // Sends DISCONNECT and closes the connection.
  void disconnect();
  // Sends one probe and waits for its reply until `deadline`. Returns the
  // round trip in nanoseconds, or -1 (error says why).
  int64_t round_trip(probe_kind kind, const std::string& topic, size_t payload_bytes,
                     std::chrono::steady_clock::time_point deadline, std::string* error);

 private:
  bool send_all(const std::vector<uint8_t>& bytes, std::string* error);
  // Reads until one whole packet is buffered; returns its first byte and
  // leaves its body in *body.
  bool read_packet(std::chrono::steady_clock::time_point deadline, uint8_t* type,
                   std::vector<uint8_t>* body, std::string* error);

  int fd_ = -1;
  uint16_t next_id_ = 1;
  std::vector<uint8_t> in_;
};

}  // namespace bvm::bench
