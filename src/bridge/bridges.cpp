/*
 * Owns the running bridge links and connects them to routing. bridges_start builds one link per
 * configuration with a disk or memory outbox and starts its thread. It then publishes the started
 * links, together with offer_to_links as the routing hook, under s_mutex, and routing hands each
 * message to every link. bridges_stop withdraws the hook and the list under the lock before
 * stopping the links, and bridges_write_json copies each link's statistics under the same lock.
 */
#include "bridge/bridges.h"

#include <memory>
#include <utility>

#include "bridge/link.h"
#include "bridge/outbox.h"
#include "codec/json.h"
#include "events/queue.h"
#include "os/file.h"
#include "routing/bridge_hook.h"
#include "state/state.h"

namespace bvm {
namespace {

// The running links; the vector changes only at start and stop, under
// s_mutex, and routing reads it under s_mutex.
std::vector<std::unique_ptr<bridge_link>>* g_links GUARDED_BY(s_mutex) = nullptr;

// Routing calls this with s_mutex held; a null list means no bridge is running, and the message is
// ignored.
void offer_to_links(const message_ref& msg) noexcept REQUIRES(s_mutex) {
  if (g_links == nullptr) return;
  for (const std::unique_ptr<bridge_link>& link : *g_links) link->offer(msg);
}

// Every link gets this as its state callback. An up event carries the upstream in the address
// field and a down event carries the reason in the payload field; a failure while building or
// pushing the record only counts a lost event.
void queue_state_event(const std::string& name, bool up, const std::string& detail) {
  int kind = up ? BRELVANE_EVENT_BRIDGE_UP : BRELVANE_EVENT_BRIDGE_DOWN;
  if (!events_kind_wanted(kind)) return;
  try {
    event_record rec;
    rec.kind = kind;
    rec.texts = std::make_unique<event_texts>();
    rec.texts->client_id = name;
    if (up) {
      rec.texts->address = detail;
    } else {
      rec.texts->payload = detail;
    }
    events_push(std::move(rec));
  } catch (...) {
    events_count_lost();
  }
}

// Writes a field as ,"key":value, so it must follow an earlier field of the same object.
void append_number(std::string* out, const char* key, uint64_t value) {
  out->append(",\"");
  out->append(key);
  out->append("\":");
  out->append(std::to_string(value));
}

// A running broker may own only one set of links: a stop always ends them.
std::vector<std::unique_ptr<bridge_link>>& owned_links() {
  static std::vector<std::unique_ptr<bridge_link>> links;
  return links;
}

}  // namespace

std::string bridges_start(const std::vector<bridge_config>& configs,
                          const std::string& storage_dir) {
  std::string warning;
  std::vector<std::unique_ptr<bridge_link>> links;
  std::string base;
  if (!storage_dir.empty()) {
    base = storage_dir;
    // A storage directory "data" gives "data/bridges", and each bridge's store goes under it by
    // name.
    if (!os::is_path_separator(base.back())) base.push_back('/');
    base += "bridges";
    if (!os::is_directory(base.c_str()) && !os::make_directory(base.c_str())) {
      warning = "Warning: bridges keep their queues in memory: cannot create " + base;
      base.clear();
    }
  }
  for (size_t i = 0; i < configs.size(); ++i) {
    const bridge_config& c = configs[i];
    std::unique_ptr<bridge_outbox> outbox;
    if (!base.empty()) {
      std::string error;
      outbox = open_disk_outbox(base + "/" + c.name, c.queue_max_bytes, &error);
      // Only the first warning is kept; a later failure is still handled but not reported.
      if (!outbox && warning.empty()) {
        warning = "Warning: bridge " + c.name + " keeps its queue in memory: " + error;
      }
    }
    if (!outbox) outbox = make_memory_outbox(c.queue_max_bytes);
    // The index is the configuration position even when an earlier link failed to start, so each
    // link's origin mark stays its own.
    auto link = std::make_unique<bridge_link>(c, static_cast<uint8_t>(i), std::move(outbox),
                                              queue_state_event);
    if (!link->start()) {
      if (warning.empty()) warning = "Warning: bridge " + c.name + ": no thread could be started";
      continue;
    }
    links.push_back(std::move(link));
  }
  if (links.empty()) return warning;
  lock_guard lock(s_mutex);
  owned_links() = std::move(links);
  g_links = &owned_links();
  g_bridge_offer = offer_to_links;
  return warning;
}

void bridges_stop() {
  std::vector<std::unique_ptr<bridge_link>> links;
  {
    lock_guard lock(s_mutex);
    g_bridge_offer = nullptr;
    g_links = nullptr;
    links = std::move(owned_links());
    owned_links().clear();
  }
  // Links are stopped after the lock is released: a link's thread takes s_mutex to route what it
  // receives, so joining it under the lock could wait for ever.
  for (std::unique_ptr<bridge_link>& link : links) link->stop();
}

bool bridges_write_json(std::string* out) {
  std::vector<bridge_stats> all;
  {
    lock_guard lock(s_mutex);
    if (g_links != nullptr) {
      for (const std::unique_ptr<bridge_link>& link : *g_links) all.push_back(link->stats());
    }
  }
  // Statistics are copied under s_mutex and formatted outside it; the result is always true.
  out->clear();
  out->push_back('[');
  for (size_t i = 0; i < all.size(); ++i) {
    const bridge_stats& s = all[i];
    if (i > 0) out->push_back(',');
    out->append("{\"name\":");
    append_json_string_lossy(out, s.name);
    out->append(",\"connected\":");
    out->append(s.connected ? "true" : "false");
    out->append(",\"upstream\":");
    append_json_string_lossy(out, s.upstream);
    append_number(out, "messages_out", s.messages_out);
    append_number(out, "bytes_out", s.bytes_out);
    append_number(out, "messages_in", s.messages_in);
    append_number(out, "bytes_in", s.bytes_in);
    append_number(out, "queued_messages", s.queued_messages);
    append_number(out, "queued_bytes", s.queued_bytes);
    append_number(out, "dropped", s.dropped);
    append_number(out, "reconnects", s.reconnects);
    append_number(out, "protocol_level", s.protocol_level);
    out->append(",\"tls\":");
    out->append(s.tls ? "true" : "false");
    out->append(",\"tls_version\":");
    append_json_string_lossy(out, s.tls_version);
    out->append(",\"queue\":");
    out->append(s.queue_on_disk ? "\"disk\"" : "\"memory\"");
    out->append(",\"last_error\":");
    append_json_string_lossy(out, s.last_error);
    out->push_back('}');
  }
  out->push_back(']');
  return true;
}

}  // namespace bvm
