// The JSON documents the dashboard reads and the bodies of its actions.
//
// The library's reports carry whole payloads; the page shows lists of them,
// so the lists carry a preview of each payload (PREVIEW_BYTES) with its full
// size, and one message is read whole by its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sampler.h"

namespace bvm::mqttd {

inline constexpr size_t PREVIEW_BYTES = 4096;
// The topics go out whole every second, so theirs are shorter: the page
// shows the first 200 characters.
inline constexpr size_t TOPIC_PREVIEW_BYTES = 1024;
inline constexpr int HISTORY_PAGE = 200;

// brelvane_history_since's object with each payload cut to PREVIEW_BYTES
// and two more members per message: "payload_size" (bytes) and "truncated".
// A negative after_id asks for the newest `limit` messages (a page that
// opens shows the latest, not the oldest the history still holds). "{}"
// when the report cannot be read.
std::string history_document(int64_t after_id, int limit);

// One message of the history, whole, in the form of history_document's
// messages; empty when the history no longer holds it.
std::string message_document(int64_t id);

// mqtt_get_stats_json with one more member, "listeners": every socket the
// broker listens on, [{"transport":"mqtt"|"ws"|"mqtts"|"wss","address",
// "port"}] ([] while stopped). The report as it is when the listeners cannot
// be read; empty when the stats cannot.
std::string stats_document();

// mqtt_get_topics_json with each payload cut to TOPIC_PREVIEW_BYTES.
std::string topics_document();

// Everything the page shows, as one object: stats, storage, clients,
// sessions, topics, history (after after_id, up to the whole history; the
// newest HISTORY_PAGE when after_id is negative) and rates (samples newer
// than rates_after_ms).
std::string overview_document(const broker_sampler& sampler, int64_t after_id,
                              int64_t rates_after_ms);

// JSON made safe to sit inside a <script type="application/json"> element:
// '<', '>' and '&' (which occur only inside strings) written as \u escapes,
// so no "</script>" or "<!--" can end or change the element.
std::string json_for_html(const std::string& json);

// A publish as the page sends it:
// {"topic":"t","payload":"...","encoding":"text"|"base64"|"hex","qos":0,"retain":false}
struct publish_request {
  std::string topic;
  std::string payload;  // the bytes, decoded
  int qos = 0;
  bool retain = false;
};

// Each returns an empty text, or what is wrong with the body.
std::string parse_publish(const std::string& body, publish_request* out);
// {"client_id":"..."} and {"topic":"..."}: the one text member named.
std::string parse_text_member(const std::string& body, const char* name, std::string* out);

}  // namespace bvm::mqttd
