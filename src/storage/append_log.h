// A segmented append-only log of records, written in groups: the store a
// write-ahead journal keeps its changes in between two checkpoints.
//
// Layout of the log's directory:
//   <first seq, 20 digits><suffix>  segment files, groups appended in order
// A segment starts with "BVLOGSG1" and its first sequence number (u64). A
// group is one frame, [u32 body length][u32 CRC-32 of the body][body], the
// body being [u64 seq of its first record][u32 record count] and then each
// record as [u32 length][bytes]; all little-endian. Each record gets the
// next sequence number; numbers rise by one per record and are never
// reused, not even for a group whose write failed.
//
// Atomicity: a group is checked as a whole (one length, one CRC), so after
// any crash it is wholly there or wholly absent, whatever part of its one
// write reached the disk.
//
// Durability: append() hands the group to the kernel in one write before it
// returns (nothing it reported written is lost when the process is killed);
// with fsync it is also on disk (nothing is lost on power loss). A segment
// is fsynced before the next one starts, and the directory after a segment
// is created, so a power loss can only take groups off the end of the log,
// never out of its middle.
//
// Opening reads every segment in order and replays its records. A segment
// is cut at its first group whose length, CRC, sequence number or framing is
// wrong (a torn tail, a flipped bit: the rest of that segment is untrusted),
// the file is truncated there, and reading goes on with the next segment.
// Files that cannot be read, or whose header or numbers do not fit, are
// renamed to *.bad. Everything is counted in the open report; opening fails
// only when the directory itself cannot be used.
//
// Checkpoints: start_segment() returns a mark, the number the next record
// gets; once a checkpoint of everything before the mark is safely stored,
// delete_before(mark) removes the segments it covers. Opening with that
// mark as replay_from skips records before it, so segments whose deletion a
// crash undid are not replayed twice.
//
// Not thread-safe: one owner (the storage writer thread) drives it; every
// call may block on the disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace bvm {

struct append_log_options {
  // The name ending of segment files, which tells several logs apart.
  std::string suffix = ".log";
  // A new segment starts before a group that would take the current one
  // past this (a group larger than this gets a segment of its own).
  uint64_t segment_bytes = 16ull << 20;
  // The largest group frame written or read back; a longer length read from
  // a file is damage.
  uint64_t max_group_bytes = 512ull << 20;
};

// What opening found and repaired; nothing here stops the log from opening.
struct append_log_open_report {
  uint64_t segments = 0;         // segment files read
  uint64_t groups = 0;           // whole groups found
  uint64_t records = 0;          // records replayed
  uint64_t skipped_records = 0;  // records before replay_from, not replayed
  uint64_t cuts = 0;             // places where a segment was cut
  uint64_t cut_bytes = 0;        // bytes cut off segment files
  uint64_t lost_records = 0;     // sequence numbers missing between segments
  uint64_t bad_segments = 0;     // files renamed to *.bad
};

struct append_log_counters {
  uint64_t groups = 0;  // groups written
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t syncs = 0;
  uint64_t write_errors = 0;  // failed writes, syncs and segment starts
};

// Records gathered for one append: encoded into the frame as they are added,
// so append() writes the buffer as it stands.
class log_group {
 public:
  log_group();
  // False (the group unchanged) when memory is short or the group would
  // outgrow a frame's 32-bit length.
  bool add(std::string_view record) noexcept;
  void clear() noexcept;
  bool empty() const noexcept { return records_ == 0; }
  uint32_t records() const noexcept { return records_; }
  // The frame's size on disk.
  size_t bytes() const noexcept { return frame_.size(); }

 private:
  friend class append_log;
  std::string frame_;
  uint32_t records_ = 0;
};

class append_log {
 public:
  // Called during open() for each record kept, in order.
  using replay_fn = std::function<void(uint64_t seq, std::string_view record)>;

  enum class append_result {
    written,       // handed to the kernel (and on disk when fsync was asked)
    too_large,     // over max_group_bytes; nothing written
    write_failed,  // not (wholly) written; the next append starts a new segment
    sync_failed,   // written but maybe not on disk; the next append starts a new segment
  };

  // Opens (creating the directory's last level if missing), repairs and
  // replays the log in dir. Null with *error set when the directory cannot
  // be used.
  static std::unique_ptr<append_log> open(const std::string& dir, const append_log_options& options,
                                          uint64_t replay_from, const replay_fn& replay,
                                          std::string* error);
  struct private_tag {};  // construction goes through open()
  append_log(private_tag, std::string dir, const append_log_options& options);
  ~append_log();  // fsyncs what is written, then closes
  append_log(const append_log&) = delete;
  append_log& operator=(const append_log&) = delete;

  // Appends the group as one write, fsynced when fsync is set; *first_seq
  // (optional) receives its first record's number. An empty group writes
  // nothing. The group is left as it is (the caller clears it).
  append_result append(log_group& group, bool fsync, uint64_t* first_seq = nullptr);

  // fsync of what is written.
  bool sync();

  // Ends the current segment (fsynced) and starts a new one, whose first
  // number is returned as the checkpoint mark: a checkpoint of the state
  // after every record so far covers everything before it. An empty current
  // segment is kept as the new one. False when the new segment cannot be
  // created; the next append tries again.
  bool start_segment(uint64_t* mark);

  // Deletes the segments holding only records before mark (never the
  // newest segment). A deletion a crash undoes is harmless: see replay_from.
  void delete_before(uint64_t mark);

  // The number the next record gets.
  uint64_t next_seq() const noexcept { return next_seq_; }
  size_t segment_count() const noexcept { return segments_.size(); }
  const append_log_open_report& open_report() const noexcept { return report_; }
  const append_log_counters& counters() const noexcept { return counters_; }

 private:
  struct segment {
    uint64_t last_seq = 0;  // 0 while it holds no group
    uint64_t file_bytes = 0;
  };
  struct file_closer {
    void operator()(std::FILE* f) const noexcept;
  };
  using file_ptr = std::unique_ptr<std::FILE, file_closer>;

  bool load(uint64_t replay_from, const replay_fn& replay, std::string* error);
  void load_segment(uint64_t first_seq, const std::string& name, uint64_t replay_from,
                    const replay_fn& replay, uint64_t* prev_last);
  void set_aside(const std::string& name);
  bool rewrite_file(const std::string& name, std::string_view bytes);
  bool open_segment();
  void close_active(bool sync);
  bool accept_name(const char* name) const;
  std::string segment_name(uint64_t first_seq) const;
  std::string path(const std::string& name) const;

  std::string dir_;
  append_log_options options_;
  std::map<uint64_t, segment> segments_;  // by first sequence number
  file_ptr active_;                       // the newest segment, open for appending
  uint64_t active_first_ = 0;
  bool active_unsynced_ = false;
  uint64_t next_seq_ = 1;
  append_log_open_report report_;
  append_log_counters counters_;
};

// The framing, shared by the log, its tests and its fuzz target.
namespace append_log_format {
inline constexpr size_t FRAME_HEADER = 8;     // length + CRC
inline constexpr size_t BODY_FIXED = 12;      // first seq + record count
inline constexpr size_t SEGMENT_HEADER = 16;  // "BVLOGSG1" + first seq
void encode_segment_header(uint64_t first_seq, std::string* out);
// The size of the whole valid group frame at bytes[0..) whose first record
// is expected_seq, with its record count in *records; 0 when the bytes do
// not start with one. each(seq, record) is called for its records when set.
size_t decode_group(std::string_view bytes, uint64_t expected_seq, uint64_t max_group_bytes,
                    uint32_t* records,
                    const std::function<void(uint64_t, std::string_view)>& each = {});
}  // namespace append_log_format

}  // namespace bvm
