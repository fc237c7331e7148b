/*
 * Runs the broker inside this process through its mqtt_* C interface and fills it for
 * measurements. start_broker() applies storage settings, when a directory is given, before it
 * tries to start on a free loopback port. temp_dir makes a unique directory and removes it
 * recursively when destroyed. make_payload and publish_many fill numbered topics, and rss_kib
 * reads this process's resident memory.
 */
#include "broker_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "brelvane_mqtt.h"

namespace bvm::bench {
namespace {

// Closes a descriptor when it goes out of scope.
struct fd_guard {
  int fd;
  explicit fd_guard(int f) : fd(f) {}
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
};

// A port the kernel considers free on 127.0.0.1 at this moment, or 0.
int free_loopback_port() {
  // Binds port 0 on loopback so the kernel picks a port, then reads it back. The socket closes on
  // return, which leaves the port free but not reserved.
  fd_guard sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = sock.fd;
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  return port;
}

}  // namespace

temp_dir::temp_dir(const std::string& parent) {
  std::string pattern = parent + "/bv-stall-XXXXXX";
  // mkdtemp needs a writable NUL-terminated buffer and replaces the XXXXXX in it. On failure path_
  // stays empty and ok() is false.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

temp_dir::~temp_dir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string default_temp_parent() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] != '\0' ? t : "/tmp";
}

int start_broker(const std::string& storage_dir, std::string* error) {
  if (!storage_dir.empty() &&
      (mqtt_set_storage_dir(storage_dir.c_str()) != 0 || mqtt_set_persistence_enabled(1) != 0)) {
    *error = std::string("storage settings refused: ") + mqtt_last_error();
    return 0;
  }
  // The port can be taken between the probe and the start, hence up to five tries. Tries that find
  // no port set no error.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_loopback_port();
    if (port == 0) continue;
    if (mqtt_broker_start(port, 0, nullptr) == 0) return port;
    *error = std::string("start failed: ") + mqtt_last_error();
  }
  return 0;
}

std::string make_payload(size_t bytes, char tag) {
  std::string p(bytes, ' ');
  static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Cycles through the 36 characters, so byte 36 is 'a' again; byte 0 is then replaced by tag.
  for (size_t i = 0; i < bytes; ++i) p[i] = ALPHABET[i % (sizeof ALPHABET - 1)];
  if (bytes > 0) p[0] = tag;
  return p;
}

bool publish_many(const std::string& prefix, int count, const std::string& payload, int qos,
                  bool retain, std::string* error) {
  for (int i = 0; i < count; ++i) {
    std::string topic = prefix + "/" + std::to_string(i);
    if (mqtt_publish(topic.c_str(), payload.c_str(), qos, retain ? 1 : 0) != 0) {
      *error = std::string("mqtt_publish refused: ") + mqtt_last_error();
      return false;
    }
  }
  return true;
}

int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtoll skips the spaces after the field name; the figure is in kB as the kernel reports it.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace bvm::bench
