// The HTTP server's defence against slow and idle clients.
//
// cpp-httplib gives each connection a worker thread for as long as the
// connection lasts, and its reads wait for each byte with a fresh time-out:
// a few connections that send a request line byte by byte, or nothing at
// all, hold every worker, and the dashboard and /metrics stop answering.
// guarded_server serves each connection itself, on the library's request
// parser, with three bounds:
//   - a deadline for the whole request, from the moment the server waits
//     for it to its last byte, and one for the whole response;
//   - at most `per_address` connections of one source address: beyond it
//     the oldest of that address still waiting for its request is closed
//     (a newcomer is refused only when all of them are being answered);
//   - at most `workers` threads: when all are busy and a connection waits,
//     the oldest connection still waiting for its request is closed to free
//     one, so connections that never finish a request cannot hold them all.
// A connection counts as waiting until its request line and headers are
// in; from then on it is being answered and is never chosen.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "http.h"

namespace bvm::mqttd {

// The connections being served, in arrival order.
class http_connections {
 public:
  struct entry {
    int fd = -1;
    std::string address;
    bool waiting = true;  // no complete request head yet
    bool closed = false;  // shut down to make room; gone once its worker sees it
  };
  using handle = std::list<entry>::iterator;

  // Registers fd from address. At the address's limit the oldest of its
  // waiting connections is shut down to make room; false (nothing
  // registered) when none of them is waiting.
  bool enter(int fd, const std::string& address, size_t per_address, handle* out);
  void leave(handle h);
  void set_waiting(handle h, bool waiting);
  // Shuts down the oldest waiting connection; false when none is waiting.
  bool close_oldest_waiting();
  // Shuts down every waiting connection (the server is stopping).
  void close_all_waiting();
  // Connections shut down to make room since the start.
  uint64_t closed_for_room() const;

 private:
  mutable std::mutex mutex_;
  std::list<entry> entries_;
  uint64_t closed_for_room_ = 0;
  void close_locked(entry& e);
};

class guarded_server : public httplib::Server {
 public:
  guarded_server();
  // Before the listen; the bounds in force for every connection after it.
  void set_limits(const http_limits& limits);
  // Shuts the connections still waiting for a request down, so that a stop
  // does not wait for their deadlines.
  void close_waiting() { connections_.close_all_waiting(); }
  uint64_t closed_for_room() const { return connections_.closed_for_room(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  http_limits limits_;
  http_connections connections_;
};

}  // namespace bvm::mqttd
