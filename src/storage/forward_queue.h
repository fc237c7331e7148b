// The bridge's on-disk forward queue: messages bound for an upstream broker
// at QoS 1 or 2 wait here, in order, while the upstream cannot be reached.
//
// Layout of the queue's directory:
//   <first seq, 20 digits>.fqs  segment files, records appended in order
//   acked.log                  "everything up to seq N is gone" records
//
// A record is [u32 body length][u32 CRC-32 of the body][body], the body being
// [u64 seq][u8 qos | retain << 2][u16 topic length][topic][payload], all
// little-endian. Sequence numbers rise by one per appended record and are
// never reused, not even across restarts, so an acknowledgement names a
// point in the queue that cannot move.
//
// Crash safety: every append and every acknowledgement is handed to the
// kernel (one write) before the call returns, so a killed process loses
// nothing it was told was stored. On open, each segment is read from the
// start and cut at the first record whose length, CRC, sequence number or
// fields are wrong: a record is wholly there or absent. fsync happens at most
// sync_interval_ms after the data was written (or on every call when it is
// 0), at each segment rotation and on close; a power loss can therefore lose
// the last interval's appends and acknowledgements (the latter come back as
// duplicates, which QoS 1 allows), never a record in the middle.
//
// Bound: when an append would take the queue past max_bytes, the OLDEST
// records are dropped and counted. The queue stands in for an upstream that
// is away; when it comes back its subscribers want the present, and the
// oldest messages are the stalest. Refusing the newest instead would freeze
// the upstream's view at the moment the disk filled. A single record larger
// than the whole bound is refused and counted.
//
// Not thread-safe: one owner (the bridge's connection) drives it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bvm {

struct forward_queue_options {
  // Record bytes (headers included) kept at most; disk use stays below
  // max_bytes + segment_bytes, as a segment is deleted once fully consumed.
  uint64_t max_bytes = 64ull << 20;
  // A new segment starts when the current one would grow past this.
  uint64_t segment_bytes = 4ull << 20;
  // 0: fsync on every append and acknowledgement; N > 0: at most N ms after
  // the first unsynced write (checked on each call and by sync_if_due());
  // negative: only at rotation, close and sync().
  int sync_interval_ms = 100;
};

struct forward_record {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
};

// What opening found and repaired; nothing here stops the queue from opening.
struct forward_queue_open_report {
  uint64_t segments = 0;         // segment files read
  uint64_t records = 0;          // records kept, unacknowledged
  uint64_t cuts = 0;             // places where a file was cut (torn tail, corruption)
  uint64_t cut_bytes = 0;        // bytes cut off segment files
  uint64_t lost_records = 0;     // sequence numbers missing between kept records
  uint64_t bad_segments = 0;     // files renamed to *.bad (unreadable, misnamed, overlapping)
  uint64_t ack_cut_bytes = 0;    // bytes of acked.log that were not whole valid records
  uint64_t dropped_records = 0;  // dropped to fit max_bytes (it was lowered)
  bool ack_beyond_end = false;   // the acknowledged point lies past the last record
};

struct forward_queue_counters {
  uint64_t dropped_records = 0;  // oldest records dropped to make room
  uint64_t dropped_bytes = 0;
  uint64_t refused_records = 0;  // larger than max_bytes, or invalid
  uint64_t write_errors = 0;     // failed appends and acknowledgement writes
  uint64_t read_errors = 0;      // records unreadable in peek()
};

class forward_queue {
 public:
  enum class append_result { stored, too_large, invalid, write_failed };

  // Opens (creating the directory's last level if missing) and repairs the
  // queue in dir. Null with *error set when the directory cannot be used.
  static std::unique_ptr<forward_queue> open(const std::string& dir,
                                             const forward_queue_options& options,
                                             std::string* error);
  struct private_tag {};  // construction goes through open()
  forward_queue(private_tag, std::string dir, const forward_queue_options& options);
  ~forward_queue();
  forward_queue(const forward_queue&) = delete;
  forward_queue& operator=(const forward_queue&) = delete;

  // Appends one message; *seq (optional) receives its sequence number. qos
  // is 0..2 and the topic at most 65535 bytes, else `invalid`.
  append_result append(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                       bool retain, uint64_t* seq = nullptr);

  // Copies up to n of the oldest records with seq > after into *out (which
  // is cleared first). False when a record could not be read back; *out
  // then holds the ones before it.
  bool peek(size_t n, std::vector<forward_record>* out, uint64_t after = 0);

  // Removes every record with seq <= seq, persistently. A number past the
  // last record is taken as the last. False when it could not be written
  // (the records are removed in memory all the same).
  bool acknowledge(uint64_t seq);

  // fsync of what is written; sync_if_due() does it only once the interval
  // has passed since the first unsynced write.
  bool sync();
  bool sync_if_due();

  size_t size() const noexcept { return entries_.size(); }
  uint64_t bytes() const noexcept { return bytes_; }
  // Everything up to here is acknowledged or dropped.
  uint64_t consumed_seq() const noexcept { return consumed_; }
  // The number the next append gets.
  uint64_t next_seq() const noexcept { return next_seq_; }
  const forward_queue_open_report& open_report() const noexcept { return report_; }
  const forward_queue_counters& counters() const noexcept { return counters_; }

 private:
  struct entry {
    uint64_t seq;
    uint64_t segment;  // first seq of the segment holding it
    uint64_t offset;   // of the record's header in that file
    uint32_t size;     // whole record, header included
  };
  struct segment {
    uint64_t first_seq = 0;
    uint64_t last_seq = 0;  // 0 while empty
    uint64_t file_bytes = 0;
  };
  struct file_closer {
    void operator()(std::FILE* f) const noexcept;
  };
  using file_ptr = std::unique_ptr<std::FILE, file_closer>;

  bool load(std::string* error);
  void load_acks();
  void load_segment(uint64_t first_seq, const std::string& name, uint64_t* prev_last);
  void set_aside(const std::string& name);
  bool rewrite_file(const std::string& name, std::string_view bytes);
  void drop_to_fit(uint64_t incoming);
  void pop_through(uint64_t seq);
  bool write_consumed();
  void delete_consumed_segments();
  bool start_segment();
  void close_active();
  void note_unsynced();
  std::string path(const std::string& name) const;

  std::string dir_;
  forward_queue_options options_;
  std::deque<entry> entries_;
  std::map<uint64_t, segment> segments_;
  file_ptr active_;  // the last segment, open for appending
  uint64_t active_first_ = 0;
  file_ptr ack_log_;
  uint64_t ack_log_records_ = 0;
  uint64_t bytes_ = 0;
  uint64_t consumed_ = 0;
  uint64_t next_seq_ = 1;
  int64_t unsynced_since_ms_ = 0;  // 0: nothing unsynced
  forward_queue_open_report report_;
  forward_queue_counters counters_;
};

// Record framing, shared by the queue, its tests and its fuzz target.
namespace forward_record_format {
inline constexpr size_t HEADER = 8;              // length + CRC
inline constexpr size_t BODY_FIXED = 11;         // seq + flags + topic length
inline constexpr size_t SEGMENT_MAGIC_LEN = 16;  // "BVFQSEG1" + first seq
// Encodes one record (header and body) onto *out.
void encode(uint64_t seq, std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
            bool retain, std::string* out);
// Encodes a segment header for first_seq onto *out.
void encode_segment_header(uint64_t first_seq, std::string* out);
// Parses the record at bytes[0..): its full size, or 0 when the bytes do not
// start with a whole valid record whose seq is `expected_seq`.
size_t decode(std::string_view bytes, uint64_t expected_seq, forward_record* out);
}  // namespace forward_record_format

}  // namespace bvm
