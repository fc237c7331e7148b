// One bridge at run time: its own thread holding an MQTT 3.1.1 or 5 client
// connection to the upstream (plain or TLS), the store of messages waiting to go up, and
// the hand-off through which routing gives it messages.
//
// Routing calls offer() under s_mutex: it only checks the local filters,
// takes a reference into a bounded hand-off (counted drops when full) and
// wakes the thread. The thread moves the hand-off into the store (QoS 1) or
// onto the connection (QoS 0; dropped and counted while the link is down),
// sends the store in order with at most WINDOW messages unacknowledged,
// acknowledges a record in the store only on the upstream's PUBACK, and
// after a reconnect sends the unacknowledged ones again with DUP.
// Messages from the upstream are published here through the host's path,
// marked with the bridge they came over so they never go back over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/outbox.h"
#include "bridge/tls_client.h"
#include "config/bridge_config.h"
#include "message/message.h"
#include "os/connect.h"
#include "os/poller.h"
#include "state/state.h"

namespace bvm {

// What the report shows of one bridge.
struct bridge_stats {
  std::string name;
  bool connected = false;
  std::string upstream;  // the address in use, "" while down
  uint64_t messages_out = 0;
  uint64_t bytes_out = 0;
  uint64_t messages_in = 0;
  uint64_t bytes_in = 0;
  uint64_t queued_messages = 0;
  uint64_t queued_bytes = 0;
  uint64_t dropped = 0;
  uint64_t reconnects = 0;
  uint8_t protocol_level = 4;
  bool tls = false;         // configured with TLS
  std::string tls_version;  // negotiated, "" while down
  bool queue_on_disk = false;
  std::string last_error;
};

// Called on the bridge's thread when the link comes up or goes down.
using bridge_state_fn = void (*)(const std::string& name, bool up, const std::string& detail);

class bridge_link {
 public:
  // At most this many QoS 1 messages are sent and not yet acknowledged.
  static constexpr size_t WINDOW = 64;
  // The hand-off's bounds; past them routing drops and counts.
  static constexpr size_t HANDOFF_MAX_MESSAGES = 100000;
  static constexpr uint64_t HANDOFF_MAX_BYTES = 64u << 20;

  bridge_link(bridge_config config, uint8_t index, std::unique_ptr<bridge_outbox> outbox,
              bridge_state_fn on_state);
  ~bridge_link();
  bridge_link(const bridge_link&) = delete;
  bridge_link& operator=(const bridge_link&) = delete;

  // Starts the thread; false when it could not be created.
  bool start();
  // Ends the thread (a DISCONNECT when up) and waits for it.
  void stop();

  // Routing's hand-off; under s_mutex, never blocks on I/O.
  void offer(const message_ref& msg) noexcept REQUIRES(s_mutex);

  bridge_stats stats() const;
  const std::string& name() const noexcept { return config_.name; }

 private:
  enum class phase { down, connecting, tls_handshake, awaiting_connack, up };
  struct inflight {
    uint64_t seq;
    uint16_t packet_id;
    uint64_t payload_bytes;
    bool acked;
  };

  void run();
  void begin_attempt(int64_t now);
  void try_next_candidate(int64_t now);
  void on_connected(int64_t now);
  void start_tls(int64_t now);
  void continue_tls(int64_t now);
  long receive(uint8_t* buf, size_t n);
  long send(const uint8_t* bytes, size_t n);
  void close_socket();
  void fail(const std::string& why, int64_t now);
  void read_socket(int64_t now);
  void handle_packet(uint8_t type, uint8_t flags, std::string_view body, int64_t now);
  void handle_publish(uint8_t flags, std::string_view body);
  void handle_puback(uint16_t packet_id, uint8_t reason);
  bool handle_connack(std::string_view body, int64_t now);
  void handle_disconnect(std::string_view body, int64_t now);
  void advance_acknowledged();
  bool fits_upstream(size_t packet_size);
  void take_handoff();
  void pump_outbox();
  void flush_output(int64_t now);
  void keep_alive(int64_t now);
  void update_interest();
  int wait_timeout(int64_t now) const;
  void set_error(const std::string& text);
  void remember_sent(std::string_view topic, std::string_view payload, int64_t now);
  bool forget_echo(std::string_view topic, std::string_view payload, int64_t now);
  void publish_stats();

  const bridge_config config_;
  const uint8_t index_;  // the value messages that came over this bridge carry (index + 1)
  const bridge_state_fn on_state_;
  std::vector<std::string> local_filters_;  // out/both rules' filters, for offer()
  std::vector<bridge_subscription> remote_subscriptions_;

  // --- the hand-off, shared with routing -----------------------------------
  mutable std::mutex handoff_mutex_;
  std::deque<message_ref> handoff_;
  uint64_t handoff_bytes_ = 0;
  uint64_t handoff_dropped_ = 0;

  // --- what the report reads ------------------------------------------------
  mutable std::mutex stats_mutex_;
  bridge_stats stats_;

  // --- the thread's own state ------------------------------------------------
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  os::poller poller_;
  std::unique_ptr<bridge_outbox> outbox_;
  phase phase_ = phase::down;
  os::unique_fd sock_;
  // Rises each time a connection ends, so code that handled a packet can
  // tell that its connection is gone (and another perhaps begun).
  uint64_t connection_ = 0;
  std::vector<os::resolved_address> candidates_;
  std::vector<std::string> candidate_hosts_;  // the configured host of each, for TLS
  std::unique_ptr<bridge_tls_stream> tls_;    // over sock_ when the bridge uses TLS
  bool tls_wants_write_ = false;
  size_t candidate_ = 0;
  std::string upstream_;
  int64_t next_attempt_ms_ = 0;
  int64_t attempt_deadline_ms_ = 0;
  int backoff_ms_ = 500;
  bool ever_up_ = false;
  std::string in_;
  std::string out_;
  size_t out_sent_ = 0;
  int64_t last_sent_ms_ = 0;
  int64_t last_heard_ms_ = 0;
  bool ping_outstanding_ = false;
  std::deque<inflight> inflight_;
  uint64_t send_after_ = 0;    // the last record sent on this connection
  uint64_t highest_sent_ = 0;  // the last record ever sent: at or below it, DUP
  uint16_t subscribe_id_ = 1;
  // What a level 5 upstream's CONNACK allows: QoS 1 messages in flight
  // (Receive Maximum, at most WINDOW) and the largest packet (0: no limit).
  size_t window_ = WINDOW;
  size_t max_packet_ = 0;
  uint64_t refused_ = 0;  // level 5: PUBACK with a failure reason, or too large to send
  uint64_t dropped_qos0_ = 0;
  uint64_t messages_out_ = 0;
  uint64_t bytes_out_ = 0;
  uint64_t messages_in_ = 0;
  uint64_t bytes_in_ = 0;
  uint64_t reconnects_ = 0;
  std::string last_error_;
  // Fingerprints of messages sent up on topics the bridge also subscribes
  // to: the upstream sends them back (3.1.1 has no "not to myself"), and
  // the copy is dropped once instead of being published here a second time.
  std::unordered_multimap<uint64_t, int64_t> sent_prints_;
  std::deque<std::pair<int64_t, uint64_t>> sent_order_;
  uint32_t rng_state_ = 0x9E3779B9u;
};

}  // namespace bvm
