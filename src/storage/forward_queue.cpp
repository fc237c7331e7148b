#include "storage/forward_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "os/clock.h"
#include "os/file.h"

namespace bvm {
namespace {

constexpr char SEGMENT_SUFFIX[] = ".fqs";
constexpr size_t SEGMENT_NAME_DIGITS = 20;
constexpr char SEGMENT_MAGIC[] = "BVFQSEG1";  // 8 bytes without the NUL
constexpr char ACK_LOG[] = "acked.log";
constexpr char ACK_MAGIC[] = "BVFA";  // 4 bytes without the NUL
constexpr size_t ACK_RECORD = 16;     // magic, seq, CRC of the first 12 bytes
// The ack log is rewritten to one record once it holds this many, so it
// stays a few kilobytes however long the queue lives.
constexpr uint64_t ACK_LOG_COMPACT_AT = 1024;
constexpr size_t ACK_LOG_READ_MAX = 1u << 20;
constexpr size_t TOPIC_MAX = 65535;
// Header, fixed body fields, the longest topic and the largest payload an
// MQTT packet can carry.
constexpr uint64_t RECORD_MAX = 8 + 11 + TOPIC_MAX + 268435455;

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

uint64_t get_le(const char* p, int bytes) noexcept {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

std::string segment_name(uint64_t first_seq) {
  char name[SEGMENT_NAME_DIGITS + sizeof SEGMENT_SUFFIX];
  (void)std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(first_seq),
                      SEGMENT_SUFFIX);
  return name;
}

// The first sequence number a segment's name gives, or false when the name
// is not 20 digits and the suffix, or the number does not fit.
bool parse_segment_name(const char* name, uint64_t* first_seq) noexcept {
  if (std::strlen(name) != SEGMENT_NAME_DIGITS + sizeof SEGMENT_SUFFIX - 1) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < SEGMENT_NAME_DIGITS; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    auto digit = static_cast<uint64_t>(name[i] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *first_seq = v;
  return std::strcmp(name + SEGMENT_NAME_DIGITS, SEGMENT_SUFFIX) == 0;
}

bool accept_segment_name(const char* name) {
  uint64_t seq = 0;
  return parse_segment_name(name, &seq);
}

// Leftovers of a rewrite that a crash interrupted; only the queue's own.
bool accept_leftover_name(const char* name) {
  std::string_view n(name);
  return n == "acked.log.tmp" || (n.size() > 8 && n.substr(n.size() - 8) == ".fqs.tmp");
}

std::string ack_record(uint64_t seq) {
  std::string r(ACK_MAGIC, 4);
  put_le(&r, seq, 8);
  put_le(&r, crc_of(r.data(), r.size()), 4);
  return r;
}

}  // namespace

namespace forward_record_format {

void encode(uint64_t seq, std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
            bool retain, std::string* out) {
  size_t body = BODY_FIXED + topic.size() + payload.size();
  size_t start = out->size();
  out->reserve(start + HEADER + body);
  put_le(out, body, 4);
  put_le(out, 0, 4);  // the CRC, filled in below
  put_le(out, seq, 8);
  put_le(out, static_cast<uint64_t>((qos & 3u) | (retain ? 4u : 0u)), 1);
  put_le(out, topic.size(), 2);
  out->append(topic);
  out->append(reinterpret_cast<const char*>(payload.data()), payload.size());
  uint32_t crc = crc_of(out->data() + start + HEADER, body);
  for (int i = 0; i < 4; ++i)
    (*out)[start + 4 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
}

void encode_segment_header(uint64_t first_seq, std::string* out) {
  out->append(SEGMENT_MAGIC, 8);
  put_le(out, first_seq, 8);
}

size_t decode(std::string_view bytes, uint64_t expected_seq, forward_record* out) {
  if (bytes.size() < HEADER) return 0;
  uint64_t body = get_le(bytes.data(), 4);
  if (body < BODY_FIXED || body > bytes.size() - HEADER) return 0;
  const char* b = bytes.data() + HEADER;
  if (crc_of(b, body) != get_le(bytes.data() + 4, 4)) return 0;
  if (get_le(b, 8) != expected_seq) return 0;
  auto flags = static_cast<uint8_t>(b[8]);
  if ((flags & ~7u) != 0 || (flags & 3u) == 3) return 0;
  uint64_t topic_len = get_le(b + 9, 2);
  if (topic_len > body - BODY_FIXED) return 0;
  if (out != nullptr) {
    out->seq = expected_seq;
    out->qos = static_cast<uint8_t>(flags & 3u);
    out->retain = (flags & 4u) != 0;
    out->topic.assign(b + BODY_FIXED, topic_len);
    out->payload.assign(b + BODY_FIXED + topic_len, body - BODY_FIXED - topic_len);
  }
  return HEADER + body;
}

}  // namespace forward_record_format

namespace fmt = forward_record_format;

void forward_queue::file_closer::operator()(std::FILE* f) const noexcept { os::close_file(f); }

forward_queue::forward_queue(private_tag, std::string dir, const forward_queue_options& options)
    : dir_(std::move(dir)), options_(options) {}

forward_queue::~forward_queue() {
  sync();
  close_active();
}

std::string forward_queue::path(const std::string& name) const {
  std::string p = dir_;
  if (!p.empty() && !os::is_path_separator(p.back())) p += '/';
  return p + name;
}

std::unique_ptr<forward_queue> forward_queue::open(const std::string& dir,
                                                   const forward_queue_options& options,
                                                   std::string* error) {
  auto q = std::make_unique<forward_queue>(private_tag{}, dir, options);
  if (!q->load(error)) return nullptr;
  return q;
}

bool forward_queue::load(std::string* error) {
  if (!os::is_directory(dir_.c_str()) && !os::make_directory(dir_.c_str()) &&
      !os::is_directory(dir_.c_str())) {
    *error = "cannot create the queue directory " + dir_ + ": " + os::last_error_text();
    return false;
  }
  std::vector<os::dir_entry> files;
  if (!os::list_files(dir_.c_str(), ".tmp", 1u << 16, accept_leftover_name, &files)) {
    *error = "cannot read the queue directory " + dir_ + ": " + os::last_error_text();
    return false;
  }
  for (const auto& f : files) os::remove_file(path(f.name).c_str());

  load_acks();

  files.clear();
  if (!os::list_files(dir_.c_str(), SEGMENT_SUFFIX, 1u << 20, accept_segment_name, &files)) {
    *error = "cannot read the queue directory " + dir_ + ": " + os::last_error_text();
    return false;
  }
  std::sort(files.begin(), files.end(),
            [](const os::dir_entry& a, const os::dir_entry& b) { return a.name < b.name; });
  uint64_t prev_last = 0;
  uint64_t highest = 0;
  for (const auto& f : files) {
    uint64_t first = 0;
    parse_segment_name(f.name.c_str(), &first);
    load_segment(first, f.name, &prev_last);
    highest = std::max(highest, prev_last);
  }
  report_.records = entries_.size();
  report_.ack_beyond_end = !segments_.empty() && consumed_ > highest;
  next_seq_ = std::max(highest, consumed_) + 1;

  delete_consumed_segments();
  uint64_t before = counters_.dropped_records;
  drop_to_fit(0);
  report_.dropped_records = counters_.dropped_records - before;
  if (report_.dropped_records > 0) {
    write_consumed();
    delete_consumed_segments();
  }
  report_.records = entries_.size();
  return true;
}

void forward_queue::load_acks() {
  std::string bytes;
  os::read_status st = os::read_whole_file(path(ACK_LOG).c_str(), ACK_LOG_READ_MAX, &bytes);
  if (st == os::read_status::absent) return;
  if (st == os::read_status::unreadable) {
    // Too large or not a file: what it held is unknown, so nothing counts as
    // acknowledged (at worst records go out again) and a fresh log starts.
    report_.ack_cut_bytes +=
        static_cast<uint64_t>(std::max<int64_t>(os::file_size(path(ACK_LOG).c_str()), 0));
    set_aside(ACK_LOG);
    return;
  }
  size_t valid = 0;
  for (size_t pos = 0; pos + ACK_RECORD <= bytes.size(); pos += ACK_RECORD) {
    const char* r = bytes.data() + pos;
    if (std::memcmp(r, ACK_MAGIC, 4) != 0 || crc_of(r, 12) != get_le(r + 12, 4)) continue;
    consumed_ = std::max(consumed_, get_le(r + 4, 8));
    ++valid;
  }
  report_.ack_cut_bytes = bytes.size() - valid * ACK_RECORD;
  // Start the log afresh with one record, so appends are aligned again after
  // a torn tail and the log never grows across restarts.
  if (valid != 1 || report_.ack_cut_bytes != 0) {
    if (consumed_ == 0) {
      os::remove_file(path(ACK_LOG).c_str());
    } else {
      rewrite_file(ACK_LOG, ack_record(consumed_));
    }
  }
  ack_log_records_ = consumed_ == 0 ? 0 : 1;
}

void forward_queue::set_aside(const std::string& name) {
  std::string from = path(name);
  if (!os::rename_over(from.c_str(), (from + ".bad").c_str())) os::remove_file(from.c_str());
}

bool forward_queue::rewrite_file(const std::string& name, std::string_view bytes) {
  std::string tmp = path(name + ".tmp");
  std::FILE* f = os::open_file(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = os::write_all(f, bytes.data(), bytes.size()) && os::sync_file(f);
  ok = os::close_file(f) && ok;
  ok = ok && os::rename_over(tmp.c_str(), path(name).c_str());
  if (!ok) os::remove_file(tmp.c_str());
  return ok;
}

void forward_queue::load_segment(uint64_t first_seq, const std::string& name, uint64_t* prev_last) {
  std::string bytes;
  // A segment holds records up to segment_bytes plus the one that crossed
  // it, which may be as large as an MQTT message; max_bytes may have been
  // larger when it was written, so it is no limit here.
  size_t cap = static_cast<size_t>(std::min<uint64_t>(
      options_.segment_bytes + RECORD_MAX + fmt::SEGMENT_MAGIC_LEN, SIZE_MAX / 2));
  os::read_status st = os::read_whole_file(path(name).c_str(), cap, &bytes);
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
    // Created but its header not (wholly) written: a crash right after the
    // rotation. Nothing in it was ever reported as stored.
    ++report_.cuts;
    report_.cut_bytes += bytes.size();
    os::remove_file(path(name).c_str());
    return;
  }
  if (bytes.compare(0, header.size(), header) != 0 || first_seq <= *prev_last) {
    // Not our header, another segment's name, or records that overlap the
    // previous segment's: keep it out of the queue but do not destroy it.
    ++report_.bad_segments;
    set_aside(name);
    return;
  }
  size_t pos = header.size();
  uint64_t seq = first_seq;
  std::string_view view(bytes);
  while (pos < bytes.size()) {
    size_t n = fmt::decode(view.substr(pos), seq, nullptr);
    if (n == 0) break;
    if (seq > consumed_) entries_.push_back(entry{seq, first_seq, pos, static_cast<uint32_t>(n)});
    if (seq > consumed_) bytes_ += n;
    ++seq;
    pos += n;
  }
  if (pos < bytes.size()) {
    ++report_.cuts;
    report_.cut_bytes += bytes.size() - pos;
  }
  if (seq == first_seq) {
    os::remove_file(path(name).c_str());
    return;
  }
  if (pos < bytes.size()) rewrite_file(name, view.substr(0, pos));
  uint64_t base = std::max(*prev_last, consumed_);
  if (first_seq > base + 1 && (*prev_last != 0 || ack_log_records_ != 0)) {
    report_.lost_records += first_seq - base - 1;
  }
  segments_[first_seq] = segment{first_seq, seq - 1, pos};
  *prev_last = seq - 1;
}

void forward_queue::drop_to_fit(uint64_t incoming) {
  while (!entries_.empty() && bytes_ + incoming > options_.max_bytes) {
    const entry& e = entries_.front();
    ++counters_.dropped_records;
    counters_.dropped_bytes += e.size;
    consumed_ = std::max(consumed_, e.seq);
    bytes_ -= e.size;
    entries_.pop_front();
  }
}

void forward_queue::pop_through(uint64_t seq) {
  while (!entries_.empty() && entries_.front().seq <= seq) {
    bytes_ -= entries_.front().size;
    entries_.pop_front();
  }
  consumed_ = std::max(consumed_, seq);
}

bool forward_queue::write_consumed() {
  std::string record = ack_record(consumed_);
  if (ack_log_ && ack_log_records_ < ACK_LOG_COMPACT_AT) {
    if (os::write_all(ack_log_.get(), record.data(), record.size()) &&
        os::flush_file(ack_log_.get())) {
      ++ack_log_records_;
      note_unsynced();
      return true;
    }
    // What reached the file is unknown: later records must not land at an
    // offset that is not a multiple of the record size, so start afresh.
  }
  // First write after opening, compaction due, or the append failed: the
  // log is replaced by one record, atomically.
  ack_log_.reset();
  if (!rewrite_file(ACK_LOG, record)) {
    ++counters_.write_errors;
    return false;
  }
  ack_log_.reset(os::open_file(path(ACK_LOG).c_str(), "ab"));
  ack_log_records_ = 1;
  return true;
}

void forward_queue::delete_consumed_segments() {
  bool synced = false;
  for (auto it = segments_.begin(); it != segments_.end();) {
    const segment& s = it->second;
    if (s.last_seq == 0 || s.last_seq > consumed_) break;
    // The acknowledgement must be on disk before its records are deleted,
    // or a power loss could leave neither the records nor the knowledge
    // that they were delivered.
    if (!synced && ack_log_) os::sync_file(ack_log_.get());
    synced = true;
    if (active_ && it->first == active_first_) active_.reset();
    os::remove_file(path(segment_name(it->first)).c_str());
    it = segments_.erase(it);
  }
}

bool forward_queue::start_segment() {
  close_active();
  std::string name = segment_name(next_seq_);
  std::FILE* f = os::open_file(path(name).c_str(), "wb");
  if (f == nullptr) return false;
  file_ptr file(f);
  std::string header;
  fmt::encode_segment_header(next_seq_, &header);
  if (!os::write_all(f, header.data(), header.size()) || !os::flush_file(f)) {
    file.reset();
    os::remove_file(path(name).c_str());
    return false;
  }
  os::sync_directory(dir_.c_str());
  active_ = std::move(file);
  active_first_ = next_seq_;
  segments_[next_seq_] = segment{next_seq_, 0, header.size()};
  return true;
}

void forward_queue::close_active() {
  if (!active_) return;
  os::sync_file(active_.get());
  active_.reset();
  auto it = segments_.find(active_first_);
  if (it != segments_.end() && it->second.last_seq == 0) {
    os::remove_file(path(segment_name(active_first_)).c_str());
    segments_.erase(it);
  }
}

forward_queue::append_result forward_queue::append(std::string_view topic,
                                                   std::span<const uint8_t> payload, uint8_t qos,
                                                   bool retain, uint64_t* seq) {
  if (qos > 2 || topic.size() > TOPIC_MAX) {
    ++counters_.refused_records;
    return append_result::invalid;
  }
  uint64_t size = fmt::HEADER + fmt::BODY_FIXED + topic.size() + payload.size();
  if (size > options_.max_bytes || size > std::numeric_limits<uint32_t>::max()) {
    ++counters_.refused_records;
    return append_result::too_large;
  }
  if (active_) {
    const segment& s = segments_[active_first_];
    if (s.last_seq != 0 && s.file_bytes + size > options_.segment_bytes) close_active();
  }
  if (!active_ && !start_segment()) {
    ++counters_.write_errors;
    return append_result::write_failed;
  }
  std::string record;
  fmt::encode(next_seq_, topic, payload, qos, retain, &record);
  if (!os::write_all(active_.get(), record.data(), record.size()) ||
      !os::flush_file(active_.get())) {
    // Part of the record may be in the file. Nothing more goes after it: the
    // next append starts a new segment, and opening cuts the torn record.
    ++counters_.write_errors;
    active_.reset();
    auto it = segments_.find(active_first_);
    if (it != segments_.end() && it->second.last_seq == 0) {
      os::remove_file(path(segment_name(active_first_)).c_str());
      segments_.erase(it);
    }
    return append_result::write_failed;
  }
  uint64_t dropped_before = counters_.dropped_records;
  drop_to_fit(size);
  segment& s = segments_[active_first_];
  entries_.push_back(entry{next_seq_, active_first_, s.file_bytes, static_cast<uint32_t>(size)});
  s.file_bytes += size;
  s.last_seq = next_seq_;
  bytes_ += size;
  if (seq != nullptr) *seq = next_seq_;
  ++next_seq_;
  if (counters_.dropped_records != dropped_before) {
    write_consumed();
    delete_consumed_segments();
  }
  note_unsynced();
  return append_result::stored;
}

bool forward_queue::peek(size_t n, std::vector<forward_record>* out, uint64_t after) {
  out->clear();
  auto it = std::upper_bound(entries_.begin(), entries_.end(), after,
                             [](uint64_t s, const entry& e) { return s < e.seq; });
  file_ptr file;
  uint64_t file_segment = 0;
  std::string buf;
  for (; it != entries_.end() && out->size() < n; ++it) {
    if (!file || file_segment != it->segment) {
      file.reset(os::open_file(path(segment_name(it->segment)).c_str(), "rb"));
      file_segment = it->segment;
    }
    buf.resize(it->size);
    forward_record r;
    if (!file || !os::read_at(file.get(), static_cast<int64_t>(it->offset), buf.data(), it->size) ||
        fmt::decode(buf, it->seq, &r) != it->size) {
      ++counters_.read_errors;
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

bool forward_queue::acknowledge(uint64_t seq) {
  seq = std::min(seq, next_seq_ - 1);
  if (seq <= consumed_) return true;
  pop_through(seq);
  bool ok = write_consumed();
  delete_consumed_segments();
  return ok;
}

void forward_queue::note_unsynced() {
  if (unsynced_since_ms_ == 0) unsynced_since_ms_ = os::mono_millis();
  if (options_.sync_interval_ms == 0) {
    sync();
  } else {
    sync_if_due();
  }
}

bool forward_queue::sync_if_due() {
  if (unsynced_since_ms_ == 0 || options_.sync_interval_ms < 0) return true;
  if (os::mono_millis() - unsynced_since_ms_ < options_.sync_interval_ms) return true;
  return sync();
}

bool forward_queue::sync() {
  bool ok = true;
  if (active_) ok = os::sync_file(active_.get());
  if (ack_log_) ok = os::sync_file(ack_log_.get()) && ok;
  unsynced_since_ms_ = 0;
  return ok;
}

}  // namespace bvm
