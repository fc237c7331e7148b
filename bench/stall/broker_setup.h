// Starting the in-process broker for a measurement, and what it is filled
// with. Loopback ports only; storage, when asked for, in a temporary
// directory that is removed again.
#pragma once

#include <cstdint>
#include <string>

namespace bvm::bench {

// A directory created under `parent` and removed with everything in it.
class temp_dir {
 public:
  explicit temp_dir(const std::string& parent);
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// /dev/shm when it is there (snapshot passes of hundreds of MB would
// otherwise hammer a shared disk), else $TMPDIR or /tmp.
std::string default_temp_parent();

// Starts the broker (TCP only) on a free loopback port, trying a few ports
// since the port found free may be taken before the broker binds it.
// Storage, when storage_dir is not empty, is set before the start. Returns the
// port, or 0 (error says why).
int start_broker(const std::string& storage_dir, std::string* error);

// A NUL-terminated printable payload of `bytes` bytes; `tag` makes payloads
// of different publishes differ.
std::string make_payload(size_t bytes, char tag);

// Publishes `count` messages with `payload` on <prefix>/<i> at `qos`
// (retained or not). Returns false on the first refused publish.
bool publish_many(const std::string& prefix, int count, const std::string& payload, int qos,
                  bool retain, std::string* error);

// VmRSS of this process in KiB, or -1.
int64_t rss_kib();

}  // namespace bvm::bench
