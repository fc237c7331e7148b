#include "http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace bvm::mqttd {
namespace {

using steady = std::chrono::steady_clock;

// How long a kept-alive connection may wait for its next request: the
// server's idle connections are closed this soon, and a stop waits no more
// for them.
constexpr auto KEEP_ALIVE = std::chrono::seconds(1);
constexpr size_t READ_CHUNK = 4096;

// "1.2.3.4" or "::1" with the port, for getpeername and getsockname.
bool address_of(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) return false;
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) return false;
    *port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  *ip = text;
  return true;
}

// Waits for events on fd until the deadline; true when they came.
bool wait_for(int fd, short events, steady::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One connection's bytes under the deadlines: every read must be done by
// read_deadline and every write by write_deadline, however the peer paces
// its bytes. Reads are buffered: the request parser takes a byte at a time.
class deadline_stream : public httplib::Stream {
 public:
  explicit deadline_stream(int fd) : fd_(fd) {}

  steady::time_point read_deadline;
  steady::time_point write_deadline;

  bool is_readable() const override {
    return begin_ < end_ || wait_for(fd_, POLLIN, read_deadline);
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_deadline); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait_for(fd_, POLLIN, read_deadline)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::copy_n(buffer_ + begin_, n, ptr);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(fd_, POLLOUT, write_deadline)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!address_of(fd_, true, &ip, &port)) port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!address_of(fd_, false, &ip, &port)) port = 0;
  }
  socket_t socket() const override { return fd_; }

  // Bytes of the next request already received (pipelined).
  bool buffered() const { return begin_ < end_; }

 private:
  int fd_;
  char buffer_[READ_CHUNK] = {};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Worker threads made as connections need them, up to a bound. When every
// thread is busy, a connection that arrives makes room: on_full closes the
// oldest connection still waiting for its request, whose thread then takes
// the newcomer.
class worker_pool : public httplib::TaskQueue {
 public:
  worker_pool(size_t max_threads, std::function<void()> on_full)
      : max_threads_(std::max<size_t>(max_threads, 1)), on_full_(std::move(on_full)) {}
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;
  ~worker_pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      if (idle_ >= jobs_.size()) {
        ready_.notify_one();
      } else if (threads_.size() < max_threads_) {
        try {
          threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
          full = true;
        }
      } else {
        full = true;
      }
    }
    if (full) on_full_();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const size_t max_threads_;
  const std::function<void()> on_full_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

void http_connections::close_locked(entry& e) {
  e.closed = true;
  ++closed_for_room_;
  // The worker's wait ends at once; the descriptor stays its own to close.
  ::shutdown(e.fd, SHUT_RDWR);
}

bool http_connections::enter(int fd, const std::string& address, size_t per_address, handle* out) {
  std::lock_guard lock(mutex_);
  if (per_address > 0) {
    size_t count = 0;
    entry* oldest_waiting = nullptr;
    for (entry& e : entries_) {
      if (e.closed || e.address != address) continue;
      ++count;
      if (oldest_waiting == nullptr && e.waiting) oldest_waiting = &e;
    }
    if (count >= per_address) {
      if (oldest_waiting == nullptr) return false;
      close_locked(*oldest_waiting);
    }
  }
  entries_.push_back(entry{fd, address, true, false});
  *out = std::prev(entries_.end());
  return true;
}

void http_connections::leave(handle h) {
  std::lock_guard lock(mutex_);
  entries_.erase(h);
}

void http_connections::set_waiting(handle h, bool waiting) {
  std::lock_guard lock(mutex_);
  h->waiting = waiting;
}

bool http_connections::close_oldest_waiting() {
  std::lock_guard lock(mutex_);
  for (entry& e : entries_) {
    if (e.waiting && !e.closed) {
      close_locked(e);
      return true;
    }
  }
  return false;
}

void http_connections::close_all_waiting() {
  std::lock_guard lock(mutex_);
  for (entry& e : entries_) {
    if (e.waiting && !e.closed) {
      e.closed = true;
      ::shutdown(e.fd, SHUT_RDWR);
    }
  }
}

uint64_t http_connections::closed_for_room() const {
  std::lock_guard lock(mutex_);
  return closed_for_room_;
}

guarded_server::guarded_server() {
  // cpp-httplib owns the queue it is given and deletes it after the listen.
  new_task_queue = [this]() -> httplib::TaskQueue* {
    return std::make_unique<worker_pool>(limits_.workers,
                                         [this] { (void)connections_.close_oldest_waiting(); })
        .release();
  };
}

void guarded_server::set_limits(const http_limits& limits) { limits_ = limits; }

bool guarded_server::process_and_close_socket(socket_t sock) {
  std::string address;
  int port = 0;
  (void)address_of(sock, true, &address, &port);
  http_connections::handle self;
  bool served = false;
  if (connections_.enter(sock, address, limits_.per_address, &self)) {
    deadline_stream stream(sock);
    const auto timeout = std::chrono::milliseconds(limits_.timeout_ms);
    for (size_t left = keep_alive_max_count_; left > 0 && is_running(); --left) {
      connections_.set_waiting(self, true);
      // The first request may take the whole deadline to begin; a later
      // one on the same connection must begin within the keep-alive.
      const auto now = steady::now();
      const bool first = left == keep_alive_max_count_;
      if (!stream.buffered() &&
          !wait_for(sock, POLLIN,
                    now + (first ? timeout : std::min<steady::duration>(timeout, KEEP_ALIVE)))) {
        break;
      }
      stream.read_deadline = (first ? now : steady::now()) + timeout;
      stream.write_deadline = stream.read_deadline + timeout;
      bool connection_closed = false;
      served = process_request(stream, left == 1, connection_closed,
                               [this, self, &stream, timeout](httplib::Request&) {
                                 // The head is in: a request being answered.
                                 connections_.set_waiting(self, false);
                                 stream.write_deadline = steady::now() + timeout;
                               });
      if (!served || connection_closed) break;
    }
    connections_.leave(self);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace bvm::mqttd
