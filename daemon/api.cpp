// The dashboard's JSON documents, rebuilt from the library's reports with
// RapidJSON, and the bodies of its actions.
#include "api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "reports.h"

namespace bvm::mqttd {
namespace {

using json_writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The longest prefix of text of at most max bytes that does not cut a UTF-8
// sequence.
size_t utf8_prefix(const char* text, size_t size, size_t max) {
  if (size <= max) return size;
  // Text that already fits is kept whole. Otherwise end starts at the byte just past the cut and
  // steps back over continuation bytes (10xxxxxx), so the cut falls before a lead byte. Example:
  // 61 C3 A9 with max 2 gives text[2] = A9, a continuation byte, so end becomes 1 and one byte is
  // kept.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

size_t base64_decoded_size(const char* text, size_t size) {
  // Each four characters carry three bytes, and each trailing '=' removes one: "xxxx" gives 3,
  // "xxx=" gives 2 and "xx==" gives 1.
  size_t bytes = size / 4 * 3;
  if (size >= 1 && text[size - 1] == '=') --bytes;
  if (size >= 2 && text[size - 2] == '=') --bytes;
  return bytes;
}

// Copies one message or topic object, cutting "payload" or "payload_b64"
// to preview (0: no cut) and adding "payload_size" and "truncated".
void write_entry(json_writer& w, const rapidjson::Value& entry, size_t preview) {
  w.StartObject();
  size_t payload_size = 0;
  bool truncated = false;
  // Keys are copied in the report's order and other members pass through unchanged. The two added
  // members always come last, and an entry with neither payload key gets payload_size 0 and
  // truncated false.
  for (const auto& member : entry.GetObject()) {
    const char* key = member.name.GetString();
    w.Key(key, member.name.GetStringLength());
    const bool text = std::strcmp(key, "payload") == 0;
    const bool b64 = std::strcmp(key, "payload_b64") == 0;
    if ((text || b64) && member.value.IsString()) {
      const char* value = member.value.GetString();
      const size_t size = member.value.GetStringLength();
      // payload_size is the full size before any cut: bytes for text, decoded bytes for base64.
      payload_size = text ? size : base64_decoded_size(value, size);
      size_t kept = size;
      if (preview > 0) {
        // A base64 preview keeps whole four-character groups that cover at least preview decoded
        // bytes. Example: preview 1024 gives (1026 / 3) * 4 = 342 * 4 = 1368 characters, which
        // decode to 1026 bytes.
        kept = text ? utf8_prefix(value, size, preview) : std::min(size, (preview + 2) / 3 * 4);
      }
      truncated = kept < size;
      w.String(value, static_cast<rapidjson::SizeType>(kept));
    } else {
      member.value.Accept(w);
    }
  }
  w.Key("payload_size");
  w.Uint64(payload_size);
  w.Key("truncated");
  w.Bool(truncated);
  w.EndObject();
}

std::string history_with(int64_t after_id, int limit, size_t preview) {
  // after_id and limit go to the report unchanged. A report that does not parse, or has no
  // messages array, gives "{}".
  const std::string text = history_report(after_id, limit);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return "{}";
  auto messages = doc.FindMember("messages");
  if (messages == doc.MemberEnd() || !messages->value.IsArray()) return "{}";
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartObject();
  for (const auto& member : doc.GetObject()) {
    w.Key(member.name.GetString(), member.name.GetStringLength());
    // Members other than messages are copied as they are. Comparing addresses picks out the member
    // found above without comparing keys again.
    if (&member.value != &messages->value) {
      member.value.Accept(w);
      continue;
    }
    w.StartArray();
    for (const rapidjson::Value& m : messages->value.GetArray()) {
      // Entries of messages that are not objects are dropped.
      if (m.IsObject()) write_entry(w, m, preview);
    }
    w.EndArray();
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// The report as it is, or JSON null when the library gave nothing.
std::string or_null(std::string text) { return text.empty() ? std::string("null") : text; }

}  // namespace

// The id after which the newest `limit` messages of the history start: an
// empty read past the end tells the ids the history holds.
int64_t newest_window(int limit) {
  // Asks for at most one message after the largest id, which still returns first_id and last_id. A
  // missing or non-integer id gives 0.
  const std::string text = history_report(INT64_MAX, 1);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return 0;
  auto first = doc.FindMember("first_id");
  auto last = doc.FindMember("last_id");
  if (first == doc.MemberEnd() || last == doc.MemberEnd() || !first->value.IsInt64() ||
      !last->value.IsInt64()) {
    return 0;
  }
  // Steps back limit ids from the newest, but never before the first one held. Example: first 101,
  // last 400, limit 200 gives max(100, 200) = 200, so ids 201 to 400 follow. With first 351 it
  // gives 350. A negative limit counts as 0.
  return std::max(first->value.GetInt64() - 1, last->value.GetInt64() - std::max(limit, 0));
}

std::string history_document(int64_t after_id, int limit) {
  // Any negative after_id asks for the newest page, and a limit of 0 or less sizes that page at
  // HISTORY_PAGE. history_with still receives the limit as given.
  if (after_id < 0) after_id = newest_window(limit > 0 ? limit : HISTORY_PAGE);
  return history_with(after_id, limit, PREVIEW_BYTES);
}

std::string message_document(int64_t id) {
  if (id <= 0) return {};
  // Reads one message after id - 1 with preview 0, so the payload comes whole.
  const std::string text = history_with(id - 1, 1, 0);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return {};
  auto messages = doc.FindMember("messages");
  if (messages == doc.MemberEnd() || !messages->value.IsArray() || messages->value.Empty()) {
    return {};
  }
  const rapidjson::Value& m = messages->value[0];
  auto found = m.FindMember("id");
  // When id itself is gone, the first message after id - 1 may be a later one, so the id must
  // match exactly.
  if (found == m.MemberEnd() || !found->value.IsInt64() || found->value.GetInt64() != id) return {};
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  m.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

// Topics that carry data: the retained store with every payload byte
// (marked "retained":true), then the topics report's entries for topics
// without a retained message. The topics report shows payloads only up to
// a zero byte; should the retained report not parse, its retained entries
// are shown instead.
std::string topics_document() {
  const std::string retained_text = retained_report();
  const std::string topics_text = topics_report();
  rapidjson::Document retained;
  rapidjson::Document topics;
  retained.Parse(retained_text.c_str(), retained_text.size());
  topics.Parse(topics_text.c_str(), topics_text.size());
  // exact records whether the retained report parsed as an array. It decides below whether the
  // topics report's retained entries are skipped or written.
  const bool exact = !retained.HasParseError() && retained.IsArray();
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartArray();
  if (exact) {
    for (rapidjson::Value& t : retained.GetArray()) {
      if (!t.IsObject()) continue;
      // The flag is added to the parsed document itself, hence the non-const loop and the
      // document's allocator.
      t.AddMember("retained", true, retained.GetAllocator());
      write_entry(w, t, TOPIC_PREVIEW_BYTES);
    }
  }
  if (!topics.HasParseError() && topics.IsArray()) {
    for (const rapidjson::Value& t : topics.GetArray()) {
      if (!t.IsObject()) continue;
      auto flag = t.FindMember("retained");
      const bool is_retained =
          flag != t.MemberEnd() && flag->value.IsBool() && flag->value.GetBool();
      // When exact, entries flagged retained are skipped because they were already written above
      // with every byte. Otherwise every object entry is written.
      if (!exact || !is_retained) write_entry(w, t, TOPIC_PREVIEW_BYTES);
    }
  }
  w.EndArray();
  return std::string(sb.GetString(), sb.GetSize());
}

std::string stats_document() {
  std::string stats = stats_report();
  std::vector<listener_entry> listeners;
  // The listeners are spliced in as text. The stats must end in '}', which is dropped and closed
  // again after the new member. Any failure returns the stats unchanged, empty included.
  if (stats.size() < 2 || stats.back() != '}' ||
      !parse_listeners(listeners_report().c_str(), &listeners)) {
    return stats;
  }
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartArray();
  for (const listener_entry& l : listeners) {
    w.StartObject();
    w.Key("transport");
    w.String(l.transport.c_str(), static_cast<rapidjson::SizeType>(l.transport.size()));
    w.Key("address");
    w.String(l.address.c_str(), static_cast<rapidjson::SizeType>(l.address.size()));
    w.Key("port");
    w.Int64(l.port);
    w.EndObject();
  }
  w.EndArray();
  stats.pop_back();
  stats += ",\"listeners\":";
  stats.append(sb.GetString(), sb.GetSize());
  stats += '}';
  return stats;
}

std::string overview_document(const broker_sampler& sampler, int64_t after_id,
                              int64_t rates_after_ms) {
  // Each part is inserted as raw JSON text. An empty library report becomes null so that the
  // object stays valid.
  std::string out = "{\"stats\":" + or_null(stats_document());
  out += ",\"storage\":" + or_null(storage_report());
  out += ",\"clients\":" + or_null(clients_report());
  out += ",\"sessions\":" + or_null(sessions_report());
  out += ",\"topics\":" + topics_document();
  // A first load (after_id negative) gets the newest HISTORY_PAGE messages. Later polls get up to
  // 500 messages after after_id.
  out += ",\"history\":" + history_document(after_id, after_id < 0 ? HISTORY_PAGE : 500);
  out += ",\"rates\":" + sampler.samples_json(rates_after_ms);
  out += '}';
  return out;
}

std::string json_for_html(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 64);
  // Each byte is checked alone: UTF-8 multibyte sequences hold no byte below 0x80, so '<', '>' and
  // '&' never occur inside them.
  for (char ch : json) {
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

int base64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

bool decode_base64(const std::string& text, std::string* out) {
  // Only padded input is accepted, with a length that is a multiple of four. out is cleared only
  // after this check.
  if (text.size() % 4 != 0) return false;
  out->clear();
  uint32_t bits = 0;
  int have = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Only at the end, at most two.
      if (i + 2 < text.size() || ++padding > 2) return false;
      continue;
    }
    // A data character after any '=' is refused, so "xx=x" fails.
    if (padding > 0) return false;
    const int v = base64_value(text[i]);
    if (v < 0) return false;
    // Six bits come in per character, and a byte goes out whenever eight are pending. At most 13
    // pending bits are read, so high bits shifted out of the 32-bit value are never needed.
    // Leftover bits before the padding are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out->push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return true;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Hex digits, with blanks allowed between the bytes ("de ad be ef").
bool decode_hex(const std::string& text, std::string* out) {
  out->clear();
  int high = -1;
  for (char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      // A blank between the two digits of one byte is refused, so "d e" fails while "de ad"
      // passes.
      if (high >= 0) return false;
      continue;
    }
    const int v = hex_value(ch);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // An odd number of digits leaves half a byte and fails. Empty text gives an empty payload.
  return high < 0;
}

bool parse_body(const std::string& body, rapidjson::Document& doc) {
  doc.Parse(body.c_str(), body.size());
  return !doc.HasParseError() && doc.IsObject();
}

}  // namespace

std::string parse_publish(const std::string& body, publish_request* out) {
  rapidjson::Document doc;
  if (!parse_body(body, doc)) return "the body must be a JSON object";
  auto topic = doc.FindMember("topic");
  if (topic == doc.MemberEnd() || !topic->value.IsString()) return "\"topic\" must be a text";
  out->topic.assign(topic->value.GetString(), topic->value.GetStringLength());
  std::string payload;
  // A missing payload counts as empty, whatever encoding follows.
  if (auto p = doc.FindMember("payload"); p != doc.MemberEnd()) {
    if (!p->value.IsString()) return "\"payload\" must be a text";
    payload.assign(p->value.GetString(), p->value.GetStringLength());
  }
  std::string encoding = "text";
  if (auto e = doc.FindMember("encoding"); e != doc.MemberEnd()) {
    if (!e->value.IsString()) return "\"encoding\" must be text, base64 or hex";
    encoding.assign(e->value.GetString(), e->value.GetStringLength());
  }
  if (encoding == "text") {
    // RapidJSON has already turned JSON escapes into bytes, so text is taken as parsed.
    out->payload = std::move(payload);
  } else if (encoding == "base64") {
    if (!decode_base64(payload, &out->payload)) return "\"payload\" is not valid base64";
  } else if (encoding == "hex") {
    if (!decode_hex(payload, &out->payload)) return "\"payload\" is not valid hex";
  } else {
    return "\"encoding\" must be text, base64 or hex";
  }
  // qos and retain are reset here, so a reused publish_request never keeps an earlier value. An
  // error return can still leave topic and payload filled.
  out->qos = 0;
  if (auto q = doc.FindMember("qos"); q != doc.MemberEnd()) {
    // IsInt refuses 1.0 and numbers outside int, so only the integers 0, 1 and 2 pass.
    if (!q->value.IsInt() || q->value.GetInt() < 0 || q->value.GetInt() > 2) {
      return "\"qos\" must be 0, 1 or 2";
    }
    out->qos = q->value.GetInt();
  }
  out->retain = false;
  if (auto r = doc.FindMember("retain"); r != doc.MemberEnd()) {
    if (!r->value.IsBool()) return "\"retain\" must be true or false";
    out->retain = r->value.GetBool();
  }
  return {};
}

std::string parse_text_member(const std::string& body, const char* name, std::string* out) {
  rapidjson::Document doc;
  if (!parse_body(body, doc)) return "the body must be a JSON object";
  auto member = doc.FindMember(name);
  if (member == doc.MemberEnd() || !member->value.IsString()) {
    // The message quotes the member name as the caller passed it, e.g. "client_id" must be a text.
    return std::string("\"") + name + "\" must be a text";
  }
  out->assign(member->value.GetString(), member->value.GetStringLength());
  // The library takes these as C strings; a zero byte would name another.
  if (out->find('\0') != std::string::npos) {
    return std::string("\"") + name + "\" must not contain a zero byte";
  }
  if (out->empty()) return std::string("\"") + name + "\" must not be empty";
  return {};
}

}  // namespace bvm::mqttd
