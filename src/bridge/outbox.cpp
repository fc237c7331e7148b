#include "bridge/outbox.h"

#include <utility>

namespace bvm {
namespace {

class memory_outbox final : public bridge_outbox {
 public:
  explicit memory_outbox(uint64_t max_bytes) : max_bytes_(max_bytes) {}

  bool append(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
              bool retain) override {
    uint64_t size = topic.size() + payload.size();
    if (size > max_bytes_) {
      dropped_ += 1;
      return false;
    }
    while (!records_.empty() && bytes_ + size > max_bytes_) {
      bytes_ -= cost(records_.front());
      consumed_ = records_.front().seq;
      records_.pop_front();
      dropped_ += 1;
    }
    forward_record r;
    r.seq = next_seq_++;
    r.topic.assign(topic);
    r.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    r.qos = qos;
    r.retain = retain;
    bytes_ += size;
    records_.push_back(std::move(r));
    return true;
  }

  void peek(size_t n, std::vector<forward_record>* out, uint64_t after) override {
    out->clear();
    for (const forward_record& r : records_) {
      if (out->size() >= n) break;
      if (r.seq > after) out->push_back(r);
    }
  }

  void acknowledge(uint64_t seq) override {
    while (!records_.empty() && records_.front().seq <= seq) {
      bytes_ -= cost(records_.front());
      consumed_ = records_.front().seq;
      records_.pop_front();
    }
  }

  size_t size() const noexcept override { return records_.size(); }
  uint64_t bytes() const noexcept override { return bytes_; }
  uint64_t consumed_seq() const noexcept override { return consumed_; }
  uint64_t dropped() const noexcept override { return dropped_; }
  bool on_disk() const noexcept override { return false; }

 private:
  static uint64_t cost(const forward_record& r) noexcept {
    return r.topic.size() + r.payload.size();
  }

  uint64_t max_bytes_;
  std::deque<forward_record> records_;
  uint64_t bytes_ = 0;
  uint64_t consumed_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t dropped_ = 0;
};

class disk_outbox final : public bridge_outbox {
 public:
  explicit disk_outbox(std::unique_ptr<forward_queue> q) : q_(std::move(q)) {}

  bool append(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
              bool retain) override {
    return q_->append(topic, payload, qos, retain) == forward_queue::append_result::stored;
  }

  void peek(size_t n, std::vector<forward_record>* out, uint64_t after) override {
    // A record that cannot be read back is counted by the queue; the ones
    // before it still go.
    (void)q_->peek(n, out, after);
  }

  void acknowledge(uint64_t seq) override { (void)q_->acknowledge(seq); }
  size_t size() const noexcept override { return q_->size(); }
  uint64_t bytes() const noexcept override { return q_->bytes(); }
  uint64_t consumed_seq() const noexcept override { return q_->consumed_seq(); }
  uint64_t dropped() const noexcept override {
    const forward_queue_counters& c = q_->counters();
    return c.dropped_records + c.refused_records + c.write_errors +
           q_->open_report().dropped_records;
  }
  void sync_if_due() noexcept override { (void)q_->sync_if_due(); }
  bool on_disk() const noexcept override { return true; }

 private:
  std::unique_ptr<forward_queue> q_;
};

}  // namespace

std::unique_ptr<bridge_outbox> make_memory_outbox(uint64_t max_bytes) {
  return std::make_unique<memory_outbox>(max_bytes);
}

std::unique_ptr<bridge_outbox> open_disk_outbox(const std::string& dir, uint64_t max_bytes,
                                                std::string* error) {
  forward_queue_options options;
  options.max_bytes = max_bytes;
  std::unique_ptr<forward_queue> q = forward_queue::open(dir, options, error);
  if (!q) return nullptr;
  return std::make_unique<disk_outbox>(std::move(q));
}

}  // namespace bvm
