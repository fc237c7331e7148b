/*
 * Writes and reads back the segmented log described in append_log.h. A log_group encodes each
 * record into its frame as it is added and leaves the frame header and fixed body fields zeroed;
 * append() fills them in just before its single write. Opening removes leftover .tmp files, loads
 * segments in ascending order of the number in their names and cuts each at its first bad group.
 * The segments_ map, keyed by first number, holds each segment's last number and size, which
 * decide when append() starts a new segment and what delete_before() removes.
 */
#include "storage/append_log.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <zlib.h>

#include "os/file.h"

namespace bvm {
namespace {

// Width of the zero-padded first number in a segment's name; 20 digits hold any uint64_t value.
constexpr size_t SEGMENT_NAME_DIGITS = 20;
constexpr char SEGMENT_MAGIC[] = "BVLOGSG1";  // 8 bytes without the NUL
constexpr size_t RECORD_HEADER = 4;           // a record's length

// zlib's length type uInt may be narrower than size_t, so the bytes go in chunks; chaining crc32
// over the chunks gives the same value as one call over all of them.
uint32_t crc_of(const char* bytes, size_t n) noexcept {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (n > 0) {
    auto chunk = static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes), chunk);
    bytes += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void set_le(char* p, uint64_t v, int bytes) noexcept {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t get_le(const char* p, int bytes) noexcept {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The number a segment's name gives: 20 digits and then exactly suffix.
bool parse_segment_name(const char* name, const std::string& suffix, uint64_t* first_seq) noexcept {
  if (std::strlen(name) != SEGMENT_NAME_DIGITS + suffix.size()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < SEGMENT_NAME_DIGITS; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    auto digit = static_cast<uint64_t>(name[i] - '0');
    // Refuses a 20-digit number above the uint64_t maximum instead of letting it wrap: v * 10 +
    // digit overflows exactly when v exceeds (max - digit) / 10.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *first_seq = v;
  return suffix.compare(name + SEGMENT_NAME_DIGITS) == 0;
}

}  // namespace

namespace append_log_format {

// The 16-byte header carries the segment's first number, and load_segment compares a file's start
// with this for the number in its name, so a file under another segment's name fails the check.
void encode_segment_header(uint64_t first_seq, std::string* out) {
  out->append(SEGMENT_MAGIC, 8);
  put_le(out, first_seq, 8);
}

size_t decode_group(std::string_view bytes, uint64_t expected_seq, uint64_t max_group_bytes,
                    uint32_t* records,
                    const std::function<void(uint64_t, std::string_view)>& each) {
  if (bytes.size() < FRAME_HEADER + BODY_FIXED) return 0;
  uint64_t body = get_le(bytes.data(), 4);
  // The body must hold at least one record header, fit in the bytes given and keep the frame
  // within max_group_bytes; checked before the CRC so a damaged length never makes crc_of read
  // past the buffer.
  if (body < BODY_FIXED + RECORD_HEADER || body > bytes.size() - FRAME_HEADER ||
      FRAME_HEADER + body > max_group_bytes) {
    return 0;
  }
  const char* b = bytes.data() + FRAME_HEADER;
  if (crc_of(b, body) != get_le(bytes.data() + 4, 4)) return 0;
  if (get_le(b, 8) != expected_seq) return 0;
  uint64_t count = get_le(b + 8, 4);
  if (count == 0 || expected_seq > std::numeric_limits<uint64_t>::max() - count) return 0;
  // The records must fill the body exactly; checked before any is handed on.
  uint64_t pos = BODY_FIXED;
  for (uint64_t i = 0; i < count; ++i) {
    // Comparing against body - pos instead of adding to pos, so a huge length cannot overflow pos.
    if (body - pos < RECORD_HEADER) return 0;
    uint64_t len = get_le(b + pos, 4);
    pos += RECORD_HEADER;
    if (len > body - pos) return 0;
    pos += len;
  }
  if (pos != body) return 0;
  // Records are handed on only after the whole group checked out, so a replay never sees part of a
  // group that is then rejected.
  if (each) {
    pos = BODY_FIXED;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t len = get_le(b + pos, 4);
      each(expected_seq + i, std::string_view(b + pos + RECORD_HEADER, len));
      pos += RECORD_HEADER + len;
    }
  }
  *records = static_cast<uint32_t>(count);
  // Example: records of 3 and 5 bytes give a body of 12 + (4 + 3) + (4 + 5) = 28, and 36 is
  // returned.
  return FRAME_HEADER + body;
}

}  // namespace append_log_format

namespace fmt = append_log_format;

// --- log_group ---------------------------------------------------------------

// The frame starts with its header and the body's fixed fields, which
// append() fills in.
log_group::log_group() : frame_(fmt::FRAME_HEADER + fmt::BODY_FIXED, '\0') {}

void log_group::clear() noexcept {
  frame_.resize(fmt::FRAME_HEADER + fmt::BODY_FIXED);  // shrinks: no allocation
  records_ = 0;
}

bool log_group::add(std::string_view record) noexcept {
  // The body (frame minus the 8-byte header) must fit the frame's u32 length field and the count
  // its u32 count field.
  uint64_t grown = frame_.size() + RECORD_HEADER + record.size();
  if (grown - fmt::FRAME_HEADER > std::numeric_limits<uint32_t>::max() ||
      records_ == std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  size_t before = frame_.size();
  // An allocation failure rolls the frame back to its old size, so a refused record leaves the
  // group exactly as it was.
  try {
    put_le(&frame_, record.size(), 4);
    frame_.append(record);
  } catch (...) {
    frame_.resize(before);
    return false;
  }
  ++records_;
  return true;
}

// --- append_log --------------------------------------------------------------

void append_log::file_closer::operator()(std::FILE* f) const noexcept { os::close_file(f); }

append_log::append_log(private_tag, std::string dir, const append_log_options& options)
    : dir_(std::move(dir)), options_(options) {}

append_log::~append_log() { close_active(true); }

std::string append_log::path(const std::string& name) const {
  std::string p = dir_;
  if (!p.empty() && !os::is_path_separator(p.back())) p += '/';
  return p + name;
}

std::string append_log::segment_name(uint64_t first_seq) const {
  char digits[SEGMENT_NAME_DIGITS + 1];
  (void)std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(first_seq));
  return digits + options_.suffix;
}

bool append_log::accept_name(const char* name) const {
  uint64_t seq = 0;
  return parse_segment_name(name, options_.suffix, &seq);
}

std::unique_ptr<append_log> append_log::open(const std::string& dir,
                                             const append_log_options& options,
                                             uint64_t replay_from, const replay_fn& replay,
                                             std::string* error) {
  auto log = std::make_unique<append_log>(private_tag{}, dir, options);
  if (!log->load(replay_from, replay, error)) return nullptr;
  return log;
}

bool append_log::load(uint64_t replay_from, const replay_fn& replay, std::string* error) {
  if (!os::is_directory(dir_.c_str()) && !os::make_directory(dir_.c_str()) &&
      !os::is_directory(dir_.c_str())) {
    *error = "cannot create the log directory " + dir_ + ": " + os::last_error_text();
    return false;
  }
  // The list calls take a plain function, so names are filtered here.
  std::vector<os::dir_entry> found;
  std::string tmp_suffix = options_.suffix + ".tmp";
  if (!os::list_files(dir_.c_str(), tmp_suffix.c_str(), 1u << 20, &found)) {
    *error = "cannot read the log directory " + dir_ + ": " + os::last_error_text();
    return false;
  }
  // Leftovers of a cut that a crash interrupted.
  for (const auto& f : found) {
    // Strips the 4-character ".tmp" so only temporaries of real segment names, as rewrite_file
    // makes them, are removed; other files stay.
    if (accept_name(f.name.substr(0, f.name.size() - 4).c_str())) {
      os::remove_file(path(f.name).c_str());
    }
  }
  found.clear();
  if (!os::list_files(dir_.c_str(), options_.suffix.c_str(), 1u << 20, &found)) {
    *error = "cannot read the log directory " + dir_ + ": " + os::last_error_text();
    return false;
  }
  std::vector<std::pair<uint64_t, std::string>> names;
  for (const auto& f : found) {
    uint64_t first = 0;
    if (parse_segment_name(f.name.c_str(), options_.suffix, &first))
      names.emplace_back(first, f.name);
  }
  std::sort(names.begin(), names.end());
  // The last number of the segments loaded so far, 0 while none held a group, so each segment is
  // checked against those before it.
  uint64_t prev_last = 0;
  for (const auto& [first, name] : names)
    load_segment(first, name, replay_from, replay, &prev_last);
  // Example: segments ending at record 99 with replay_from 50 give 100; an empty directory with
  // replay_from 0 gives 1, so record numbers start at 1.
  next_seq_ = std::max({prev_last + 1, replay_from, uint64_t{1}});
  if (!segments_.empty()) {
    // An empty newest segment holds the next number across restarts.
    const auto& [first, last] = *segments_.rbegin();
    // Such a segment's name is the only trace of the number it was started for, so the next record
    // must not get a lower one.
    if (last.last_seq == 0) next_seq_ = std::max(next_seq_, first);
  }
  return true;
}

void append_log::set_aside(const std::string& name) {
  std::string from = path(name);
  if (!os::rename_over(from.c_str(), (from + ".bad").c_str())) os::remove_file(from.c_str());
}

// Writes name.tmp, fsyncs, closes and renames it over name, so a crash leaves the old file or the
// new one; a leftover .tmp is removed by the next load.
bool append_log::rewrite_file(const std::string& name, std::string_view bytes) {
  std::string tmp = path(name + ".tmp");
  std::FILE* f = os::open_file(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = os::write_all(f, bytes.data(), bytes.size()) && os::sync_file(f);
  ok = os::close_file(f) && ok;
  ok = ok && os::rename_over(tmp.c_str(), path(name).c_str());
  if (!ok) os::remove_file(tmp.c_str());
  return ok;
}

void append_log::load_segment(uint64_t first_seq, const std::string& name, uint64_t replay_from,
                              const replay_fn& replay, uint64_t* prev_last) {
  std::string bytes;
  // A segment holds groups up to segment_bytes plus the one that crossed it.
  uint64_t cap = std::min<uint64_t>(
      options_.segment_bytes + options_.max_group_bytes + fmt::SEGMENT_HEADER, SIZE_MAX / 2);
  os::read_status st = os::read_whole_file(path(name).c_str(), static_cast<size_t>(cap), &bytes);
  if (st == os::read_status::absent) return;
  ++report_.segments;
  if (st == os::read_status::unreadable) {
    ++report_.bad_segments;
    set_aside(name);
    return;
  }
  std::string header;
  fmt::encode_segment_header(first_seq, &header);
  if (bytes.size() < header.size()) {
    // Created, its header not (wholly) written: a crash right after the
    // start of the segment. Nothing in it was ever reported written.
    ++report_.cuts;
    report_.cut_bytes += bytes.size();
    os::remove_file(path(name).c_str());
    return;
  }
  if (bytes.compare(0, header.size(), header) != 0 ||
      (*prev_last != 0 && first_seq <= *prev_last)) {
    // Not our header, another segment's name, or numbers that overlap the
    // previous segment's: kept out of the log but not destroyed.
    ++report_.bad_segments;
    set_aside(name);
    return;
  }
  std::string_view view(bytes);
  size_t pos = header.size();
  uint64_t seq = first_seq;
  auto each = [&](uint64_t s, std::string_view record) {
    if (s < replay_from) {
      ++report_.skipped_records;
      return;
    }
    ++report_.records;
    if (replay) replay(s, record);
  };
  while (pos < bytes.size()) {
    uint32_t count = 0;
    size_t n = fmt::decode_group(view.substr(pos), seq, options_.max_group_bytes, &count, each);
    if (n == 0) break;
    ++report_.groups;
    seq += count;
    pos += n;
  }
  // If the rewrite fails the file keeps its bad tail, and the next open cuts it again.
  if (pos < bytes.size()) {
    ++report_.cuts;
    report_.cut_bytes += bytes.size() - pos;
    rewrite_file(name, view.substr(0, pos));
  }
  // Example: the previous segment ended at 99 and this one starts at 105, so records 100 to 104
  // count as lost.
  if (*prev_last != 0 && first_seq > *prev_last + 1)
    report_.lost_records += first_seq - *prev_last - 1;
  // A segment without a whole group gets last_seq 0; prev_last then moves to this segment's last
  // record, or for an empty one to the number before its start, so a later segment starting at or
  // below it is set aside.
  segments_[first_seq] = segment{seq == first_seq ? 0 : seq - 1, pos};
  if (seq != first_seq) {
    *prev_last = seq - 1;
  } else if (first_seq > 0) {
    *prev_last = std::max(*prev_last, first_seq - 1);
  }
}

// Creates the segment for next_seq_ and writes its header; the directory is synced so the new
// file's entry survives a power loss. On failure the file is removed and no segment is recorded.
bool append_log::open_segment() {
  std::string name = segment_name(next_seq_);
  std::FILE* f = os::open_file(path(name).c_str(), "wb");
  if (f == nullptr) return false;
  file_ptr file(f);
  std::string header;
  fmt::encode_segment_header(next_seq_, &header);
  if (!os::write_all(f, header.data(), header.size()) || !os::flush_file(f) ||
      !os::sync_directory(dir_.c_str())) {
    file.reset();
    os::remove_file(path(name).c_str());
    return false;
  }
  active_ = std::move(file);
  active_first_ = next_seq_;
  active_unsynced_ = true;
  segments_[next_seq_] = segment{0, header.size()};
  return true;
}

void append_log::close_active(bool sync) {
  if (!active_) return;
  if (sync && active_unsynced_) {
    if (os::sync_file(active_.get())) {
      ++counters_.syncs;
    } else {
      ++counters_.write_errors;
    }
  }
  active_.reset();
}

append_log::append_result append_log::append(log_group& group, bool fsync, uint64_t* first_seq) {
  if (group.empty()) return append_result::written;
  uint64_t size = group.frame_.size();
  if (size > options_.max_group_bytes) return append_result::too_large;
  if (active_) {
    const segment& s = segments_[active_first_];
    // A new segment starts only when the current one already holds a group, so a group larger than
    // segment_bytes still goes alone into an empty one. Example: 15 MiB written in a 16 MiB
    // segment, a 2 MiB group starts a new segment.
    if (s.last_seq != 0 && s.file_bytes + size > options_.segment_bytes) close_active(true);
  }
  if (!active_ && !open_segment()) {
    ++counters_.write_errors;
    return append_result::write_failed;
  }
  const uint64_t first = next_seq_;
  // Numbers are taken whatever happens next: a group that may be partly on
  // disk never shares its numbers with a later one.
  next_seq_ += group.records_;
  char* frame = group.frame_.data();
  const uint64_t body = size - fmt::FRAME_HEADER;
  // The fixed fields are filled once the first number is known; the CRC, written last, covers the
  // whole body, number and count included.
  set_le(frame, body, 4);
  set_le(frame + fmt::FRAME_HEADER, first, 8);
  set_le(frame + fmt::FRAME_HEADER + 8, group.records_, 4);
  set_le(frame + 4, crc_of(frame + fmt::FRAME_HEADER, body), 4);
  if (!os::write_all(active_.get(), frame, size) || !os::flush_file(active_.get())) {
    // Part of the frame may be in the file; nothing goes after it, and
    // opening cuts it.
    ++counters_.write_errors;
    active_.reset();
    return append_result::write_failed;
  }
  segment& s = segments_[active_first_];
  s.file_bytes += size;
  s.last_seq = next_seq_ - 1;
  active_unsynced_ = true;
  ++counters_.groups;
  counters_.records += group.records_;
  counters_.bytes += size;
  if (first_seq != nullptr) *first_seq = first;
  if (fsync && !sync()) {
    // After a failed fsync the kernel may have dropped the pages: what is on
    // disk is unknown, so this segment takes nothing more.
    active_.reset();
    return append_result::sync_failed;
  }
  return append_result::written;
}

bool append_log::sync() {
  if (!active_ || !active_unsynced_) return true;
  if (!os::sync_file(active_.get())) {
    ++counters_.write_errors;
    return false;
  }
  ++counters_.syncs;
  active_unsynced_ = false;
  return true;
}

bool append_log::start_segment(uint64_t* mark) {
  // An active segment without a group already starts at the next number, so it is reused as the
  // mark instead of leaving an empty file per checkpoint.
  if (active_ && segments_[active_first_].last_seq == 0) {
    *mark = active_first_;
    return true;
  }
  close_active(true);
  if (!open_segment()) {
    ++counters_.write_errors;
    return false;
  }
  *mark = active_first_;
  return true;
}

void append_log::delete_before(uint64_t mark) {
  // A segment goes only when the next one's first number is at or below mark, which puts all its
  // records before mark. Example: segments at 1, 50 and 120 with mark 100 delete only 1; with mark
  // 120, 1 and 50.
  for (auto it = segments_.begin(); it != segments_.end();) {
    auto next = std::next(it);
    // A segment ends where the next begins; the newest is never deleted.
    if (next == segments_.end() || next->first > mark) break;
    if (active_ && it->first == active_first_) break;
    os::remove_file(path(segment_name(it->first)).c_str());
    it = segments_.erase(it);
  }
}

}  // namespace bvm
