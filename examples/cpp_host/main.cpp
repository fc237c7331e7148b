// cpp_host: brelvane-mqtt from C++20 through brelvane_mqtt.hpp, with the
// broker's lifetime tied to a scope and the events delivered to a callback.
//
// The broker is configured with one listener on 127.0.0.1, port 0, and the
// program reads the port it got. A callback on the library's own thread
// counts the messages on burst/#, while the main thread feeds COUNT lines to
// a real MQTT client, mosquitto_pub in line mode (one message per line).
// Once every message is accounted for, the program lists the connected
// clients, ends the client's input (it disconnects) and reports.
//
//   cpp_host [--count N] [--slow]
//
// Normally the event queue holds the whole burst and every message arrives
// in order. With --slow the callback takes 1 ms per event and the queue is
// small: the library drops the oldest events and the next event says how
// many; received + dropped is COUNT.
//
// Build against an installed package (needs mosquitto_pub on the PATH):
//   cmake -S . -B build -DCMAKE_PREFIX_PATH=<prefix> && cmake --build build
//   ./build/cpp_host
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <brelvane_mqtt.hpp>

namespace {

// What the callback has seen; written on the library's thread.
struct tally {
  std::mutex mutex;
  std::condition_variable changed;
  long received = 0;
  long dropped = 0;
  long in_order = 0;
  bool disconnected = false;
};

// mosquitto_pub reading lines from a pipe; closing the pipe ends its input.
class line_sender {
 public:
  explicit line_sender(int port) {
    std::string command = "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                          " -i burst-sender -t burst/lines -l";
    pipe_ = popen(command.c_str(), "w");
    if (pipe_ == nullptr) throw std::runtime_error("cannot start mosquitto_pub");
  }
  ~line_sender() { finish(); }
  line_sender(const line_sender&) = delete;
  line_sender& operator=(const line_sender&) = delete;

  void send(long n) {
    if (std::fprintf(pipe_, "message %ld\n", n) < 0) {
      throw std::runtime_error("mosquitto_pub stopped reading");
    }
  }
  void flush() { std::fflush(pipe_); }
  // Closes the input and waits for the client; its exit status.
  int finish() {
    if (pipe_ == nullptr) return status_;
    status_ = pclose(pipe_);
    pipe_ = nullptr;
    return status_;
  }

 private:
  std::FILE* pipe_ = nullptr;
  int status_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  long count = 100000;
  bool slow = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--slow") {
      slow = true;
    } else if (arg == "--count" && i + 1 < argc) {
      count = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: cpp_host [--count N] [--slow]\n");
      return 2;
    }
  }
  // A sender that dies shows as a failed write, not the end of this program.
  std::signal(SIGPIPE, SIG_IGN);

  tally seen;
  int sender_status = -1;
  try {
    std::printf("brelvane-mqtt %s\n", brelvane::broker::version().c_str());
    brelvane::broker broker(
        R"({"listeners":[{"transport":"tcp","address":"127.0.0.1","port":0}]})");
    int port = broker.port();
    std::printf("listening on 127.0.0.1:%d\n", port);

    size_t queue = slow ? 1000 : static_cast<size_t>(count) + 1000;
    broker.set_event_limits(queue);
    broker.subscribe_events("burst/#");
    broker.select_events(brelvane::event_kind::disconnected);
    std::printf("event queue: %zu events%s\n", queue, slow ? " (slow mode: 1 ms per event)" : "");

    broker.on_event([&seen, slow](const brelvane::event& e) {
      // The event's texts point into the library until this call returns.
      bool disconnected = e.kind == brelvane::event_kind::disconnected;
      if (disconnected) {
        std::printf("event: %.*s disconnected (%.*s)\n", static_cast<int>(e.client_id.size()),
                    e.client_id.data(), static_cast<int>(e.reason.size()), e.reason.data());
      }
      {
        std::lock_guard lock(seen.mutex);
        seen.dropped += static_cast<long>(e.dropped);
        if (e.kind == brelvane::event_kind::message) {
          if (e.payload_text() == "message " + std::to_string(seen.received + seen.dropped)) {
            ++seen.in_order;
          }
          ++seen.received;
        }
        seen.disconnected = seen.disconnected || disconnected;
      }
      seen.changed.notify_all();
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    line_sender sender(port);
    for (long n = 0; n < count; ++n) sender.send(n);
    sender.flush();

    std::unique_lock lock(seen.mutex);
    bool all = seen.changed.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return seen.received + seen.dropped >= count; });
    lock.unlock();
    // Listed while the sender is still connected: its input is still open.
    std::printf("clients: %s\n", broker.clients_json().c_str());
    sender_status = sender.finish();
    if (all) {
      lock.lock();
      seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.disconnected; });
      lock.unlock();
    }
    broker.on_event(nullptr);
    if (auto error = broker.take_callback_error()) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cpp_host: %s\n", e.what());
    return 1;
  }

  std::printf("received %ld of %ld messages, dropped %ld, %ld in order\n", seen.received, count,
              seen.dropped, seen.in_order);
  bool ok = slow ? seen.received + seen.dropped == count
                 : seen.received == count && seen.in_order == count;
  if (!ok || !seen.disconnected || sender_status != 0) {
    std::fprintf(stderr, "cpp_host: the burst did not arrive as expected (sender status %d)\n",
                 sender_status);
    return 1;
  }
  return 0;
}
