// The daily message log: one compact JSON line per routed message, in files
// named by local day and split into numbered parts by size, and the
// retention sweep that removes old files by age and by total size.
//
// Everything here runs with s_fs_iomutex held (writer tick, flush, stop);
// counters and the published path of the open file go under s_fs_qmutex.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "base/text.h"
#include "codec/base64.h"
#include "codec/json.h"
#include "os/file.h"
#include "storage/fs_state.h"

namespace bvm {
namespace {

constexpr size_t PATH_SIZE = 1100;
constexpr size_t MAX_LISTED = 8192;
constexpr int64_t MIB = 1048576;
constexpr int64_t DAY_MS = 86400000;

// The open log file.
std::FILE* s_fs_log_fp GUARDED_BY(s_fs_iomutex) = nullptr;
char s_fs_log_day[40] GUARDED_BY(s_fs_iomutex) = {};
int32_t s_fs_log_part GUARDED_BY(s_fs_iomutex) = 1;
char s_fs_log_name[64] GUARDED_BY(s_fs_iomutex) = {};
int64_t s_fs_log_bytes GUARDED_BY(s_fs_iomutex) = 0;
// Bytes handed to the open file since its writeback was last started.
int64_t s_fs_log_unstarted GUARDED_BY(s_fs_iomutex) = 0;

// Closing a part commits it to disk, and the drain waits for that: at a
// high message rate a part of 64 MiB fills in well under a second, and
// committing it whole took up to 0.7 s on a virtual disk, while the queue
// holds about 50 ms of records, so lines were lost at every part. Writing
// back as the part grows leaves the commit little to wait for; the bytes
// and the commit are the same.
constexpr int64_t WRITEBACK_EVERY = 8 * MIB;

void note_handed_to_file(size_t bytes) noexcept REQUIRES(s_fs_iomutex) {
  s_fs_log_unstarted += static_cast<int64_t>(bytes);
  if (s_fs_log_unstarted < WRITEBACK_EVERY) return;
  os::start_writeback(s_fs_log_fp);
  s_fs_log_unstarted = 0;
}
// Full path of the open file, "" when none is open. Published under
// s_fs_qmutex for the status report, which does not take s_fs_iomutex.
char s_fs_log_path[1120] GUARDED_BY(s_fs_qmutex) = {};

void publish_open_path(const char* path) noexcept {
  lock_guard lock(s_fs_qmutex);
  copy_text(s_fs_log_path, path);
}

// Flushes, commits and closes the open file; false when its buffered lines
// could not be handed to the system (they are lost).
bool close_log() noexcept REQUIRES(s_fs_iomutex) {
  bool flushed = true;
  if (s_fs_log_fp != nullptr) {
    flushed = os::flush_file(s_fs_log_fp);
    // The commit's result cannot bring anything back; a failed flush is
    // what loses lines, and the caller counts those.
    if (flushed) (void)os::sync_file(s_fs_log_fp);
    (void)os::close_file(s_fs_log_fp);
    s_fs_log_fp = nullptr;
    publish_open_path("");
  }
  s_fs_log_day[0] = '\0';
  s_fs_log_name[0] = '\0';
  s_fs_log_bytes = 0;
  s_fs_log_unstarted = 0;
  return flushed;
}

int64_t part_limit_bytes() noexcept {
  int32_t mb = s_fs_max_file_mb.load(std::memory_order_relaxed);
  return mb > 0 ? static_cast<int64_t>(mb) * MIB : 0;
}

void log_file_name(char (&out)[64], const char* day, int32_t part) noexcept {
  if (part <= 1) {
    (void)std::snprintf(out, sizeof out, "%s.jsonl", day);
  } else {
    (void)std::snprintf(out, sizeof out, "%s.%d.jsonl", day, part);
  }
}

// Opens a part of a day for appending and makes it the open log file.
bool fs_log_open_part(const char* day_text, int32_t part) noexcept REQUIRES(s_fs_iomutex) {
  char day[40];
  copy_text(day, day_text);
  close_log();
  char name[64];
  log_file_name(name, day, part);
  char path[PATH_SIZE];
  fs_join(path, sizeof path, name);
  // A last line without its line feed is what an interrupted earlier run
  // leaves; it keeps a line of its own.
  uint8_t last = 0;
  bool torn = os::read_last_byte(path, &last) == 1 && last != '\n';
  std::FILE* f = os::open_file(path, "ab");
  if (f == nullptr) return false;
  if (torn) (void)os::write_all(f, "\n", 1);
  int64_t size = os::seek_end(f);
  s_fs_log_bytes = size < 0 ? 0 : size;
  s_fs_log_fp = f;
  s_fs_log_part = part < 1 ? 1 : part;
  copy_text(s_fs_log_day, day);
  copy_text(s_fs_log_name, name);
  publish_open_path(path);
  s_fs_sweep_pending.store(1, std::memory_order_relaxed);
  return true;
}

bool accept_log_name(const char* name) noexcept {
  log_file_entry e;
  return fs_parse_log_name(name, &e);
}

// The log files of the directory, oldest first (none when the directory
// cannot be read); false when memory for the listing is short.
bool fs_list_logs(std::vector<log_file_entry>* out) noexcept {
  try {
    std::vector<os::dir_entry> found;
    found.reserve(64);
    if (!os::list_files(s_fs_dir, ".jsonl", MAX_LISTED, accept_log_name, &found)) {
      out->clear();
      return true;
    }
    out->clear();
    out->reserve(found.size());
    for (const os::dir_entry& d : found) {
      log_file_entry e;
      if (!fs_parse_log_name(d.name.c_str(), &e)) continue;
      e.size = d.size;
      out->push_back(e);
    }
    // Sorted through plain pointers: vector iterators would make the assertion
    // build instantiate a GNU-unique comparison object that the library exports.
    log_file_entry* first = out->data();
    std::sort(first, first + out->size(), [](const log_file_entry& a, const log_file_entry& b) {
      int c = std::strcmp(a.day, b.day);
      return c != 0 ? c < 0 : a.part < b.part;
    });
    return true;
  } catch (...) {
    out->clear();
    return false;
  }
}

// The part a new day's records go to: its highest part, or the next one
// when that part has reached the size limit.
int32_t choose_part(const char* day) noexcept {
  std::vector<log_file_entry> files;
  int32_t part = 1;
  uint64_t size = 0;
  if (fs_list_logs(&files)) {
    for (const log_file_entry& e : files) {
      if (std::strcmp(e.day, day) == 0 && e.part >= part) {
        part = e.part;
        size = e.size;
      }
    }
  }
  int64_t limit = part_limit_bytes();
  if (limit > 0 && size >= static_cast<uint64_t>(limit)) part += 1;
  return part;
}

// A field's formatted text for the latest source bytes seen. Records in a
// row mostly share their topic and their publisher (a burst from one
// client), so a field is escaped once per run of equal texts; the cached
// text is what the formatter made of the same bytes, so the line is the same.
struct field_cache {
  bool valid = false;
  std::string source;
  std::string text;
};

// What a drain has already formatted: the calendar texts of the latest
// second seen (a drain meets the same second thousands of times at a high
// message rate, so the calendar lookups and their formatting run once per
// second of records rather than once per record), the line's opening
// ("ts_ms" and "time") of the latest millisecond, and the topic and client
// fields. Kept for one drain only: a time zone change between drains is
// seen exactly as before.
struct format_cache {
  bool utc_valid = false;
  int64_t utc_second = 0;
  bool utc_failed = false;
  char utc_prefix[64] = {};  // "YYYY-MM-DDTHH:MM:SS."
  size_t utc_prefix_len = 0;
  bool day_valid = false;
  int64_t day_second = 0;
  char day[11] = {};
  bool head_valid = false;
  int64_t head_ms = 0;
  std::string head;  // {"ts_ms":N,"time":"..."
  field_cache topic;
  field_cache client;
};

const char* cached_local_day(format_cache* tc, int64_t ms) noexcept {
  int64_t second = ms / 1000;
  if (!tc->day_valid || tc->day_second != second) {
    fs_local_day(ms, tc->day);
    tc->day_second = second;
    tc->day_valid = true;
  }
  return tc->day;
}

// Appends "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC; milliseconds below zero show as 0).
void append_time_text(format_cache* tc, int64_t ts_ms, std::string* out) {
  int64_t second = ts_ms / 1000;
  if (!tc->utc_valid || tc->utc_second != second) {
    os::calendar c{};
    tc->utc_failed = !os::utc_calendar(second, &c);
    if (!tc->utc_failed) {
      int n = std::snprintf(tc->utc_prefix, sizeof tc->utc_prefix, "%04d-%02d-%02dT%02d:%02d:%02d.",
                            c.year, c.month, c.day, c.hour, c.minute, c.second);
      tc->utc_prefix_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof tc->utc_prefix - 1);
    }
    tc->utc_second = second;
    tc->utc_valid = true;
  }
  if (tc->utc_failed) {
    out->append("1970-01-01T00:00:00.000Z");
    return;
  }
  int64_t ms = ts_ms - 1000 * second;
  if (ms < 0) ms = 0;
  char tail[5] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10), 'Z', 0};
  out->append(tc->utc_prefix, tc->utc_prefix_len);
  out->append(tail, 4);
}

void append_base64(const uint8_t* bytes, size_t len, std::string* out) {
  size_t at = out->size();
  size_t text_len = 4 * ((len + 2) / 3);
  out->resize(at + text_len + 1);
  bv_base64_encode(bytes, len, out->data() + at, text_len + 1);
  out->resize(at + text_len);
}

void append_int(int64_t v, std::string* out) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  out->append(digits, static_cast<size_t>(res.ptr - digits));
}

// Appends ,"key":"text" or, when the text is not UTF-8, ,"key_b64":"...".
void append_text_field(const char* key, const char* key_b64, const char* text, size_t len,
                       std::string* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t mark = out->size();
  out->append(",\"").append(key).append("\":\"");
  if (append_json_text(out, bytes, len)) {
    out->push_back('"');
    return;
  }
  out->resize(mark);
  out->append(",\"").append(key_b64).append("\":\"");
  append_base64(bytes, len, out);
  out->push_back('"');
}

// append_text_field through the field's cache.
void append_cached_field(field_cache* fc, const char* key, const char* key_b64, const char* text,
                         size_t len, std::string* out) {
  if (text == nullptr) text = "";  // only ever with len 0
  if (fc->valid && fc->source.size() == len && std::memcmp(fc->source.data(), text, len) == 0) {
    out->append(fc->text);
    return;
  }
  size_t mark = out->size();
  append_text_field(key, key_b64, text, len, out);
  fc->valid = false;  // until both texts are stored
  fc->source.assign(text, len);
  fc->text.assign(out->data() + mark, out->size() - mark);
  fc->valid = true;
}

// Appends {"ts_ms":N,"time":"...", the same for every record of a millisecond.
void append_head(format_cache* tc, int64_t ts_ms, std::string* out) {
  if (!tc->head_valid || tc->head_ms != ts_ms) {
    tc->head_valid = false;  // until the text is complete
    tc->head.assign("{\"ts_ms\":");
    append_int(ts_ms, &tc->head);
    tc->head.append(",\"time\":\"");
    append_time_text(tc, ts_ms, &tc->head);
    tc->head.push_back('"');
    tc->head_ms = ts_ms;
    tc->head_valid = true;
  }
  out->append(tc->head);
}

// The line of one record, in the order and escaping the JSON writer used:
// ts_ms, time, topic, enc, payload, qos, retain, client; with the line feed
// when the drain asks for it.
bool format_line(const log_record& r, format_cache* tc, bool line_feed, std::string* out) noexcept {
  try {
    append_head(tc, r.ts_ms, out);
    append_cached_field(&tc->topic, "topic", "topic_b64", r.topic, r.topic_len, out);

    static constexpr uint8_t EMPTY[1] = {0};
    const uint8_t* payload = r.payload_len > 0 ? r.payload : EMPTY;
    size_t mark = out->size();
    out->append(",\"enc\":\"utf8\",\"payload\":\"");
    if (!append_json_text(out, payload, r.payload_len)) {
      out->resize(mark);
      out->append(",\"enc\":\"base64\",\"payload\":\"");
      append_base64(payload, r.payload_len, out);
    }
    out->append("\",\"qos\":");
    append_int(r.qos, out);
    out->append(r.retain != 0 ? ",\"retain\":true" : ",\"retain\":false");
    append_cached_field(&tc->client, "client", "client_b64", r.client, r.client_len, out);
    out->append(line_feed ? "}\n" : "}");
    return true;
  } catch (...) {
    return false;
  }
}

// Counts of one drain.
struct drain_result {
  int64_t written = 0;
  int64_t lost = 0;
  int64_t unflushed = 0;  // lines in the stream's buffer since the last flush
  bool failed = false;
};

// A drain formats its lines straight into one block and hands the block to
// the file when it is full, when the file changes and at the end: one
// stream call and, beyond the stream's small buffer, one system call per
// block instead of a stream call per line and a system call per 4 KiB. The
// block's lines are neither written nor lost until then.
constexpr size_t BLOCK_BYTES = size_t{256} * 1024;

struct pending_block {
  std::string text;
  int64_t lines = 0;
};

// Kept across drains (under s_fs_iomutex like the open file), so
// a steady flow formats into memory already mapped; given back at close.
pending_block& pending() noexcept REQUIRES(s_fs_iomutex) {
  static no_destructor<pending_block> block;
  return *block;
}

// Closes the open file within a drain: lines still buffered when the flush
// fails never reached the file and are counted as lost, not written.
void close_in_drain(drain_result* d) noexcept REQUIRES(s_fs_iomutex) {
  if (s_fs_log_fp != nullptr && !close_log()) {
    d->written -= d->unflushed;
    d->lost += d->unflushed;
    d->failed = true;
  }
  d->unflushed = 0;
}

// Hands the block's first `bytes` bytes (whole lines, `lines` of them) to
// the open file and removes them from the block. The stream takes all of
// them or they are lost, and the file is closed as after any failed write.
void write_front(pending_block* b, size_t bytes, int64_t lines, drain_result* d) noexcept
    REQUIRES(s_fs_iomutex) {
  if (lines == 0) return;
  if (s_fs_log_fp != nullptr && os::write_all(s_fs_log_fp, b->text.data(), bytes)) {
    d->written += lines;
    d->unflushed += lines;
    note_handed_to_file(bytes);
  } else {
    d->lost += lines;
    d->failed = true;
    close_in_drain(d);
  }
  b->text.erase(0, bytes);
  b->lines -= lines;
}

void write_block(pending_block* b, drain_result* d) noexcept REQUIRES(s_fs_iomutex) {
  write_front(b, b->text.size(), b->lines, d);
}

// The record cannot be logged: what is pending goes first, then the file is
// closed, so the next record starts over with a fresh open.
void lose_record(pending_block* b, drain_result* d) noexcept REQUIRES(s_fs_iomutex) {
  write_block(b, d);
  d->lost += 1;
  d->failed = true;
  close_in_drain(d);
}

void drain_one(const log_record& r, format_cache* tc, pending_block* b, drain_result* d) noexcept
    REQUIRES(s_fs_iomutex) {
  const char* day = cached_local_day(tc, r.ts_ms);
  if (s_fs_log_fp == nullptr || std::strcmp(day, s_fs_log_day) != 0) {
    write_block(b, d);
    close_in_drain(d);
    if (!fs_log_open_part(day, choose_part(day))) {
      lose_record(b, d);
      return;
    }
  }
  size_t mark = b->text.size();
  if (!format_line(r, tc, true, &b->text)) {
    b->text.resize(mark);
    lose_record(b, d);
    return;
  }
  int64_t limit = part_limit_bytes();
  auto len = static_cast<int64_t>(b->text.size() - mark) - 1;  // without the line feed
  if (limit > 0 && s_fs_log_bytes > 0 && s_fs_log_bytes + len >= limit) {
    // A record never splits a part it would be the first line of, so one
    // larger than the limit still goes, alone, into a fresh part. The lines
    // before it belong to the part being closed.
    write_front(b, mark, b->lines, d);
    char open_day[40];
    copy_text(open_day, s_fs_log_day);
    int32_t next = s_fs_log_part + 1;
    close_in_drain(d);
    if (!fs_log_open_part(open_day, next)) {
      b->text.clear();
      lose_record(b, d);
      return;
    }
  }
  b->lines += 1;
  s_fs_log_bytes += len + 1;
  if (b->text.size() >= BLOCK_BYTES) write_block(b, d);
}

}  // namespace

void fs_local_day(int64_t ms, char (&out)[11]) noexcept {
  os::calendar c{};
  if (!os::local_calendar(ms / 1000, &c) || c.year < 0 || c.year > 9999) {
    copy_text(out, "1970-01-01");
    return;
  }
  (void)std::snprintf(out, sizeof out, "%04d-%02d-%02d", c.year, c.month, c.day);
}

bool fs_log_line(const log_record& r, std::string* out) noexcept {
  format_cache tc;
  return format_line(r, &tc, false, out);
}

bool fs_parse_log_name(const char* name, log_file_entry* out) noexcept {
  size_t len = std::strlen(name);
  if (len < 16 || len > 47) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool hyphen = i == 4 || i == 7;
    if (hyphen ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  if (std::strcmp(name + len - 6, ".jsonl") != 0) return false;
  int32_t part = 1;
  if (len != 16) {
    // "YYYY-MM-DD." then one to six digits forming a number above 1
    size_t digits = len - 16 - 1;
    if (name[10] != '.' || digits < 1 || digits > 6) return false;
    int32_t n = 0;
    for (size_t i = 11; i < 11 + digits; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      n = n * 10 + (name[i] - '0');
    }
    if (n <= 1) return false;
    part = n;
  }
  copy_text(out->name, name);
  copy_text(out->day, name, 10);
  out->part = part;
  out->size = 0;
  return true;
}

void fs_log_drain() noexcept {
  // What the producers have not taken since the last drain is freed here.
  fs_log_reclaim_handed_back();
  log_chunk* list = fs_log_take_all();
  if (list == nullptr) return;
  drain_result d;
  format_cache tc;
  pending_block& block = pending();
  if (block.text.capacity() < BLOCK_BYTES) {
    try {
      // A line may end a little past the block's size; whatever is short
      // here shows up as a failed line below.
      block.text.reserve(BLOCK_BYTES + BLOCK_BYTES / 4);
    } catch (...) {
    }
  }
  {
    log_consuming_cursor cursor(list);
    log_record r;
    while (cursor.next(&r)) drain_one(r, &tc, &block, &d);
  }
  write_block(&block, &d);
  fs_log_free_list(list);
  if (s_fs_log_fp != nullptr && !os::flush_file(s_fs_log_fp)) {
    // The lines of this drain did not reach the file: lost, not written.
    d.written -= d.unflushed;
    d.lost += d.unflushed;
    d.failed = true;
    close_log();
  }
  {
    lock_guard lock(s_fs_qmutex);
    s_fs_log_written += d.written;
    s_fs_log_dropped += d.lost;
    if (d.failed) s_fs_write_errors += 1;
  }
  if (d.failed) fs_set_warning("storage: daily log write failed (%s); messages dropped", s_fs_dir);
}

void fs_log_close() noexcept {
  close_log();
  std::string().swap(pending().text);  // a stopped broker holds no log memory
}

void fs_log_current_path(char* out, size_t size) noexcept { copy_text(out, size, s_fs_log_path); }

void fs_retention_sweep() noexcept {
  s_fs_sweep_pending.store(0, std::memory_order_relaxed);
  int64_t now = fs_now_ms();
  s_fs_last_sweep_ms.store(now, std::memory_order_relaxed);
  if (s_fs_usable.load(std::memory_order_relaxed) == 0) return;
  std::vector<log_file_entry> files;
  if (!fs_list_logs(&files)) return;  // no room for the listing: counters kept

  uint64_t total = 0;
  for (const log_file_entry& e : files) total += e.size;
  int32_t days = s_fs_ret_days.load(std::memory_order_relaxed);
  char cutoff[11] = {};
  if (days > 0) {
    int64_t span = static_cast<int64_t>(days) * DAY_MS;
    fs_local_day(fs_elapsed_ms(span, now), cutoff);
  }
  int32_t max_total_mb = s_fs_max_total_mb.load(std::memory_order_relaxed);
  uint64_t max_total = max_total_mb > 0 ? static_cast<uint64_t>(max_total_mb) * MIB : 0;

  int64_t deleted = 0;
  for (const log_file_entry& e : files) {
    if (s_fs_log_fp != nullptr && std::strcmp(e.name, s_fs_log_name) == 0) continue;
    bool too_old = days > 0 && std::strcmp(e.day, cutoff) < 0;
    bool over_total = max_total > 0 && total > max_total;
    if (!too_old && !over_total) continue;
    char path[PATH_SIZE];
    fs_join(path, sizeof path, e.name);
    os::remove_file(path);  // a file that stays is found again by the next sweep
    total -= e.size;
    deleted += 1;
  }
  lock_guard lock(s_fs_qmutex);
  s_fs_log_files = static_cast<int64_t>(files.size()) - deleted;
  s_fs_log_total_bytes = static_cast<int64_t>(total);
  s_fs_log_deleted += deleted;
}

}  // namespace bvm
