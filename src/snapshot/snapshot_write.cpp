// Writing the state snapshots retained.json and sessions.json.
//
// A pass serialises the retained store and the sessions in one consistent
// cut while holding s_mutex, then writes the texts with no broker lock held.
// Each file is replaced atomically (temporary file, fsync, rename, fsync of
// the directory), so a crash leaves either the old or the new complete file.
// A file whose text could not be built or written keeps its dirty flag, and
// the writer thread tries again at its next tick.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/alloc.h"
#include "codec/base64.h"
#include "codec/json.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/file.h"
#include "routing/retained.h"
#include "session/outgoing.h"
#include "session/session.h"
#include "snapshot/stored_extras.h"
#include "storage/fs_state.h"
#include "storage/snapshot_files.h"

namespace bvm {
namespace {

constexpr size_t b64_length(size_t n) noexcept { return (n + 2) / 3 * 4; }

// Generous bounds of the JSON text each piece can produce: a text field is
// at most 6 bytes per input byte ("\u0001") or its Base64, whichever it
// becomes; keys, numbers and punctuation fit in the fixed allowance.
constexpr size_t FIELD_ALLOWANCE = 64;
size_t text_bound(const char* text) noexcept {
  size_t n = std::strlen(text);
  return FIELD_ALLOWANCE + (6 * n > b64_length(n) ? 6 * n : b64_length(n));
}
size_t payload_bound(size_t n) noexcept { return FIELD_ALLOWANCE + b64_length(n); }

// RapidJSON's string buffer does not check its allocations (a failed
// realloc is written through). So the whole text is reserved up front at a
// size no document of this state exceeds, after a checked allocation of
// that size has shown that the memory is there; the writer then never
// grows the buffer. Memory exhaustion thus shows as a clean failure here.
bool reserve_text(rapidjson::StringBuffer* sb, size_t bound) noexcept {
  if (alloc_should_fail()) return false;
  void* probe = std::malloc(bound);
  if (probe == nullptr) return false;
  std::free(probe);
  sb->Reserve(bound);
  return true;
}

// Base64 of the bytes as a JSON string value; *scratch is reused between
// calls. Throws std::bad_alloc when memory is short.
bool write_b64(json_writer& w, const uint8_t* bytes, size_t len, std::string* scratch) {
  scratch->resize(b64_length(len) + 8);
  bv_base64_encode(bytes, len, scratch->data(), scratch->size());
  size_t n = std::strlen(scratch->c_str());
  return w.String(scratch->data(), static_cast<rapidjson::SizeType>(n), true);
}

// The text-or-Base64 rule: valid UTF-8 without a zero byte is written as a
// string under `name`, anything else as Base64 under "<name>_b64".
bool add_text(json_writer& w, const char* name, const char* text, std::string* scratch) {
  size_t n = std::strlen(text);
  if (fs_valid_utf8(reinterpret_cast<const uint8_t*>(text), n)) {
    return w.Key(name) && write_checked_string(w, text, n);
  }
  char key[32];
  (void)std::snprintf(key, sizeof key, "%s_b64", name);
  return w.Key(key) && write_b64(w, reinterpret_cast<const uint8_t*>(text), n, scratch);
}

// The same rule for a text given with its length (no NUL inside it).
bool add_text(json_writer& w, const char* name, std::string_view text, std::string* scratch) {
  auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (fs_valid_utf8(bytes, text.size())) {
    return w.Key(name) && write_checked_string(w, text.data(), text.size());
  }
  char key[32];
  (void)std::snprintf(key, sizeof key, "%s_b64", name);
  return w.Key(key) && write_b64(w, bytes, text.size(), scratch);
}

// A topic or filter: `name` holds at most its first 255 bytes, which every
// loader reads; a longer text (kept in full protocol mode) is also written
// whole as `<name>_whole`, a member older loaders skip, so they load the cut
// text they always kept.
bool add_topic_text(json_writer& w, const char* name, std::string_view text, std::string* scratch) {
  if (!add_text(w, name, text.substr(0, STORED_TOPIC_MAX), scratch)) return false;
  if (text.size() <= STORED_TOPIC_MAX) return true;
  char key[32];
  (void)std::snprintf(key, sizeof key, "%s_whole", name);
  return add_text(w, key, text, scratch);
}

// What a snapshot pass takes under s_mutex: references to the messages and
// copies of the small records, so the lock is held for a walk of the
// entries and the text, which grows with payload bytes, is built after it.
struct retained_row {
  message_ref msg;
  int32_t qos;
  int64_t updated;
};
struct retained_cut {
  // Retained messages' properties and expiry are written only in full
  // protocol mode, as for queued messages.
  bool with_extras = false;
  std::vector<retained_row> rows;
};
struct sub_row {
  std::string filter;
  int32_t qos;
  uint8_t options;      // SUB_NO_LOCAL, SUB_RETAIN_AS_PUBLISHED
  uint32_t identifier;  // Subscription Identifier, 0 for none
};
struct queued_row {
  message_ref msg;
  uint8_t retain;
  uint16_t pid;
  uint8_t qos;
  uint8_t released;
};
struct session_row {
  std::string client_id;
  std::vector<sub_row> subs;
  std::vector<queued_row> queue;
  std::vector<uint16_t> awaiting_release;
  uint32_t expiry_interval = SESSION_NEVER_EXPIRES;
};
struct sessions_cut {
  int32_t next_pid = 0;
  // Queued messages' properties and expiry are written only in full
  // protocol mode, so a broker in the default mode writes what it always did.
  bool with_extras = false;
  std::vector<session_row> sessions;
};

// False when memory is short (*out is then incomplete).
bool take_retained(retained_cut* out) noexcept REQUIRES(s_mutex) {
  try {
    out->with_extras = s_settings.full_protocol;
    out->rows.reserve(static_cast<size_t>(retained_count()));
    for (const retained_message* m = s_retained; m != nullptr; m = m->next) {
      out->rows.push_back(retained_row{m->msg, m->qos, m->updated});
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A bound session is written with its client's live subscriptions; the
// session's own list is empty while the client has it on loan.
const subscription* session_subs(const mqtt_session* s) noexcept {
  return s->owner != nullptr ? s->owner->subs : s->subs;
}

void take_sessions_or_throw(sessions_cut* out) REQUIRES(s_mutex) {
  sessions_cut& cut = *out;
  cut.next_pid = s_out_pkt_id;
  cut.with_extras = s_settings.full_protocol;
  cut.sessions.reserve(static_cast<size_t>(s_session_count));
  for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    session_row& row = cut.sessions.emplace_back();
    row.client_id = s->client_id;
    for (const subscription* sub = session_subs(s); sub != nullptr; sub = sub->next) {
      row.subs.push_back(sub_row{sub->filter_text(), sub->qos, sub->options, sub->identifier});
    }
    row.queue.reserve(s->queue_count);
    for (const queued_message* q = s->queue_head; q != nullptr; q = q->next) {
      row.queue.push_back(queued_row{q->msg, q->retain, q->pid, q->qos, q->released});
    }
    row.awaiting_release = s->awaiting_release.ids();
    row.expiry_interval = s->expiry_interval;
  }
}

// False when memory is short (*out is then incomplete).
bool take_sessions(sessions_cut* out) noexcept REQUIRES(s_mutex) {
  try {
    take_sessions_or_throw(out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool build_retained(const retained_cut& cut, rapidjson::StringBuffer* sb) {
  const std::vector<retained_row>& rows = cut.rows;
  size_t bound = 256;
  for (const retained_row& r : rows) {
    bound += 2 * FIELD_ALLOWANCE + 2 * text_bound(r.msg->topic_c()) +
             payload_bound(r.msg->payload_size()) + 2 * FIELD_ALLOWANCE;
    if (cut.with_extras) bound += stored_extras_bound(*r.msg);
  }
  if (!reserve_text(sb, bound)) return false;
  json_writer w(*sb);
  std::string scratch;
  const extras_clock now = extras_clock_now();
  bool ok = w.StartObject() && w.Key("format") && w.Int(1) && w.Key("saved_ms") &&
            w.Int64(fs_now_ms()) && w.Key("retained") && w.StartArray();
  for (size_t i = 0; ok && i < rows.size(); ++i) {
    const retained_row& r = rows[i];
    ok = w.StartObject() && add_topic_text(w, "topic", r.msg->topic(), &scratch) &&
         w.Key("payload_b64") && write_b64(w, r.msg->payload(), r.msg->payload_size(), &scratch) &&
         w.Key("qos") && w.Int(r.qos) && w.Key("updated") && w.Int64(r.updated) &&
         (!cut.with_extras || write_stored_extras(w, *r.msg, now, &scratch)) && w.EndObject();
  }
  return ok && w.EndArray() && w.EndObject() && w.IsComplete();
}

// QoS 2 state (full protocol mode) is written only where there is some, as
// keys older loaders skip: a broker without it writes the files it always did.
bool add_qos2_state(json_writer& w, const queued_row& q) {
  if (q.qos != 2) return true;
  bool ok = w.Key("qos") && w.Int(2);
  if (ok && q.released != 0) ok = w.Key("released") && w.Bool(true);
  return ok;
}

// A subscription's options (full protocol mode), each key only when set, so
// a file without them is as it always was.
bool add_sub_options(json_writer& w, uint8_t options) {
  bool ok = true;
  if ((options & SUB_NO_LOCAL) != 0) ok = w.Key("no_local") && w.Bool(true);
  if ((options & SUB_RETAIN_AS_PUBLISHED) != 0) {
    ok = ok && w.Key("retain_as_published") && w.Bool(true);
  }
  return ok;
}

// A level 5 subscription's identifier (full protocol mode), only when it
// has one: no other file changes.
bool add_sub_identifier(json_writer& w, uint32_t identifier) {
  if (identifier == 0) return true;
  return w.Key("subscription_identifier") && w.Uint(identifier);
}

bool add_awaiting_release(json_writer& w, const std::vector<uint16_t>& ids) {
  if (ids.empty()) return true;
  bool ok = w.Key("awaiting_release") && w.StartArray();
  for (size_t i = 0; ok && i < ids.size(); ++i) ok = w.Int(ids[i]);
  return ok && w.EndArray();
}

// Only a level 5 session (full protocol mode) expires: the key is left out
// for every other, so files without such sessions stay as they were.
bool add_session_expiry(json_writer& w, uint32_t interval) {
  if (interval == SESSION_NEVER_EXPIRES) return true;
  return w.Key("session_expiry") && w.Uint(interval);
}

bool build_sessions(const sessions_cut& cut, rapidjson::StringBuffer* sb) {
  size_t bound = 256;
  for (const session_row& s : cut.sessions) {
    bound += 2 * FIELD_ALLOWANCE + text_bound(s.client_id.c_str());
    for (const sub_row& sub : s.subs) {
      bound += 2 * FIELD_ALLOWANCE + 2 * text_bound(sub.filter.c_str());
      if (sub.options != 0) bound += FIELD_ALLOWANCE;
      if (sub.identifier != 0) bound += FIELD_ALLOWANCE;
    }
    bound += 2 * FIELD_ALLOWANCE + 8 * s.awaiting_release.size();
    for (const queued_row& q : s.queue) {
      bound += 4 * FIELD_ALLOWANCE + 12 * q.msg->stored_topic().size() +
               payload_bound(q.msg->payload_size());
      if (cut.with_extras) bound += stored_extras_bound(*q.msg);
    }
  }
  if (!reserve_text(sb, bound)) return false;
  json_writer w(*sb);
  std::string scratch;
  const extras_clock now = extras_clock_now();
  bool ok = w.StartObject() && w.Key("format") && w.Int(1) && w.Key("saved_ms") &&
            w.Int64(fs_now_ms()) && w.Key("next_pid") && w.Int(cut.next_pid) && w.Key("sessions") &&
            w.StartArray();
  for (size_t i = 0; ok && i < cut.sessions.size(); ++i) {
    const session_row& s = cut.sessions[i];
    ok = w.StartObject() && add_text(w, "client_id", s.client_id.c_str(), &scratch) &&
         w.Key("subs") && w.StartArray();
    for (size_t k = 0; ok && k < s.subs.size(); ++k) {
      ok = w.StartObject() && add_topic_text(w, "filter", s.subs[k].filter, &scratch) &&
           w.Key("qos") && w.Int(s.subs[k].qos) && add_sub_options(w, s.subs[k].options) &&
           add_sub_identifier(w, s.subs[k].identifier) && w.EndObject();
    }
    ok = ok && w.EndArray() && w.Key("queue") && w.StartArray();
    for (size_t k = 0; ok && k < s.queue.size(); ++k) {
      const queued_row& q = s.queue[k];
      ok = w.StartObject() && add_topic_text(w, "topic", q.msg->stored_topic(), &scratch) &&
           w.Key("payload_b64") &&
           write_b64(w, q.msg->payload(), q.msg->payload_size(), &scratch) && w.Key("retain") &&
           w.Bool(q.retain != 0) && w.Key("pid") && w.Int(q.pid) && add_qos2_state(w, q) &&
           (!cut.with_extras || write_stored_extras(w, *q.msg, now, &scratch)) && w.EndObject();
    }
    ok = ok && w.EndArray() && add_awaiting_release(w, s.awaiting_release) &&
         add_session_expiry(w, s.expiry_interval) && w.EndObject();
  }
  return ok && w.EndArray() && w.EndObject() && w.IsComplete();
}

// Runs a builder; false (an incomplete text that must not be written) when
// it fails or memory runs out on the way.
template <class Build>
bool build_text(Build build) noexcept {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

int fs_write_atomic(const char* name, const char* bytes, size_t length) noexcept {
  char path[1100];
  fs_join(path, sizeof path, name);
  char tmp[1108];
  (void)std::snprintf(tmp, sizeof tmp, "%s.tmp", path);

  std::FILE* f = os::open_file(tmp, "wb");
  if (f == nullptr) return -1;
  bool ok = os::write_all(f, bytes, length) && os::sync_file(f);
  ok = os::close_file(f) && ok;
  if (ok && os::rename_over(tmp, path)) return 0;
  os::remove_file(tmp);
  return -1;
}

void fs_snapshot(bool force) noexcept {
  if (s_fs_cfg_persist.load(std::memory_order_relaxed) == 0 ||
      s_fs_usable.load(std::memory_order_relaxed) == 0) {
    return;
  }
  rapidjson::StringBuffer ret_text;
  rapidjson::StringBuffer sess_text;
  bool want_ret = false;
  bool want_sess = false;
  bool ret_taken = false;
  bool sess_taken = false;
  retained_cut ret_cut;
  sessions_cut sess_cut;
  {
    lock_guard lock(s_mutex);
    want_ret = force || s_fs_dirty_ret.load(std::memory_order_relaxed) != 0;
    want_sess = force || s_fs_dirty_sess.load(std::memory_order_relaxed) != 0;
    if (!want_ret && !want_sess) return;
    // A flag is cleared in the same hold of s_mutex as every change that
    // sets it, together with taking the cut its file is written from; a
    // text that then fails to build or write sets it again below.
    if (want_ret) {
      ret_taken = take_retained(&ret_cut);
      if (ret_taken) s_fs_dirty_ret.store(0, std::memory_order_relaxed);
    }
    if (want_sess) {
      sess_taken = take_sessions(&sess_cut);
      if (sess_taken) s_fs_dirty_sess.store(0, std::memory_order_relaxed);
    }
  }
  bool ret_built = ret_taken && build_text([&] { return build_retained(ret_cut, &ret_text); });
  bool sess_built = sess_taken && build_text([&] { return build_sessions(sess_cut, &sess_text); });

  bool failed = false;
  if (want_ret && (!ret_built ||
                   fs_write_atomic(RETAINED_FILE, ret_text.GetString(), ret_text.GetSize()) != 0)) {
    mark_retained_dirty();
    failed = true;
  }
  if (want_sess && (!sess_built || fs_write_atomic(SESSIONS_FILE, sess_text.GetString(),
                                                   sess_text.GetSize()) != 0)) {
    mark_sessions_dirty();
    failed = true;
  }

  if (failed) {
    {
      lock_guard lock(s_fs_qmutex);
      s_fs_write_errors += 1;
    }
    fs_set_warning("storage: state snapshot write failed (%s); will retry", s_fs_dir);
    return;
  }
  lock_guard lock(s_fs_qmutex);
  s_fs_snapshots += 1;
  s_fs_last_snapshot_ms = fs_now_ms();
}

}  // namespace bvm
