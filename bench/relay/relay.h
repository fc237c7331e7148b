// bench-relay: a measuring stick for bench/compare, NOT a broker.
//
// It answers just enough MQTT for the load generator to drive it unchanged
// and forwards each PUBLISH frame whole to the connections subscribed to its
// exact topic, on one thread and one epoll set, with one write per
// connection per loop iteration. What it costs per message is close to what
// the kernel's loopback and the system calls cost, so its figures show the
// machine's limit for each scenario: how close a real broker gets to it is
// the share bench/compare prints.
//
// Deliberately left out, because a real broker pays for them and the stick
// must not: sessions, retained messages, wildcards (a filter matches the
// identical topic only), QoS 2, keep-alive enforcement, authentication,
// limits on what a client may send, and any retry of unacknowledged QoS 1
// deliveries. Frames are forwarded as they came, so publishers and
// subscribers must speak the same protocol level (3.1.1 or 5), as the load
// generator's clients do. Never use it for anything but benchmarks on
// loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../loadgen/wire.h"

namespace bvm::bench::relay {

struct relay_config {
  std::string host = "127.0.0.1";
  int port = 1883;
  int ws_port = 0;  // 0: no WebSocket listener
};

class relay {
 public:
  explicit relay(const relay_config& cfg);
  ~relay();
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  // Empty when both listeners are open, else why not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int ws_port() const { return ws_port_; }

  // Serves until *stop becomes non-zero (checked at least every 200 ms).
  void serve(const volatile int* stop);

 private:
  struct conn;
  struct subscriber {
    int fd;
    int qos;
  };

  int listen_on(const std::string& host, int port, int* bound);
  void accept_all(int lfd, bool ws);
  void on_readable(conn& c);
  void on_http(conn& c);
  void on_ws_bytes(conn& c);
  void on_mqtt_bytes(conn& c);
  void on_packet(conn& c, const mqtt_packet& pk);
  void on_connect(conn& c, const mqtt_packet& pk);
  void on_publish(conn& c, const mqtt_packet& pk);
  void on_subscribe(conn& c, const mqtt_packet& pk, bool unsubscribe);
  void on_puback(conn& c, const mqtt_packet& pk);
  void deliver(conn& to, int qos, const mqtt_packet& pk, size_t topic_end, int pub_qos);
  bytes& mqtt_out(conn& c);
  void mark_dirty(conn& c);
  void flush(conn& c);
  void drop(conn& c, const char* why);
  void close_dropped();
  void set_interest(conn& c, uint32_t events);

  relay_config cfg_;
  std::string error_;
  int ep_ = -1;
  int lfd_ = -1;
  int ws_lfd_ = -1;
  int port_ = 0;
  int ws_port_ = 0;
  std::vector<std::unique_ptr<conn>> conns_;  // by file descriptor
  std::unordered_map<std::string, std::vector<subscriber>> topics_;
  std::vector<int> dirty_;
  std::vector<int> dropped_;
  bytes rbuf_;
  std::string key_;  // the topic being looked up, kept to reuse its storage
};

}  // namespace bvm::bench::relay
