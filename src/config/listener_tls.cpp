/*
 * Checks the "tls" object of one listener and builds a listener_tls record from it, and writes
 * such a record back as JSON for the configuration report. listener_tls_parse walks the members
 * once and refuses a repeated name. It hands each value to read_member, which routes it to a typed
 * reader that fills a fresh record. It then checks the rules that span several members, and only
 * then publishes the record through *out. Each reader fills *error through refuse and returns
 * false, so the first refusal ends the parse and leaves *out untouched.
 */
#include "config/listener_tls.h"

#include <memory>
#include <string_view>

namespace bvm {
namespace {

// Always returns false, so a reader can end with return refuse(...); for example, a missing cert
// gives "Invalid configuration: listeners[0].tls.cert: missing".
bool refuse(std::string* error, const std::string& key, std::string_view reason) {
  error->assign("Invalid configuration: ");
  error->append(key);
  error->append(": ");
  error->append(reason);
  return false;
}

// The longest text accepted is 4095 bytes, the same bound read_path in settings.cpp applies to
// file paths (4096 with the NUL).
constexpr size_t TEXT_MAX = 4095;

bool read_text(const rapidjson::Value& v, const std::string& key, std::string* dst,
               std::string* error) {
  if (!v.IsString()) return refuse(error, key, "must be a string");
  std::string_view t(v.GetString(), v.GetStringLength());
  if (t.size() > TEXT_MAX) return refuse(error, key, "longer than 4095 bytes");
  // An inner NUL would cut the text short wherever it is later used as a C string.
  if (t.find('\0') != std::string_view::npos) return refuse(error, key, "holds a NUL byte");
  dst->assign(t);
  return true;
}

bool read_client_certificates(const rapidjson::Value& v, const std::string& key,
                              tls_client_cert* dst, std::string* error) {
  // One message serves both a value of the wrong type and an unknown word.
  constexpr const char* WANTED = "must be \"none\", \"optional\" or \"required\"";
  if (!v.IsString()) return refuse(error, key, WANTED);
  std::string_view t(v.GetString(), v.GetStringLength());
  if (t == "none") {
    *dst = tls_client_cert::none;
  } else if (t == "optional") {
    *dst = tls_client_cert::optional;
  } else if (t == "required") {
    *dst = tls_client_cert::required;
  } else {
    return refuse(error, key, WANTED);
  }
  return true;
}

bool read_min_version(const rapidjson::Value& v, const std::string& key, bool* tls13_only,
                      std::string* error) {
  // A non-string becomes the empty view, which matches neither word and falls into the same
  // refusal; so 1.3 given as a number is refused with the accepted spellings.
  std::string_view t = v.IsString() ? std::string_view(v.GetString(), v.GetStringLength()) : "";
  if (t == "1.2") {
    *tls13_only = false;
  } else if (t == "1.3") {
    *tls13_only = true;
  } else {
    return refuse(error, key, "must be \"1.2\" or \"1.3\"");
  }
  return true;
}

bool read_member(std::string_view name, const rapidjson::Value& v, const std::string& member,
                 listener_tls* tls, std::string* error) {
  // Every member except use_identity_as_username lands in tls->files.
  tls_settings& f = tls->files;
  if (name == "cert") return read_text(v, member, &f.cert_chain_file, error);
  if (name == "key") return read_text(v, member, &f.key_file, error);
  if (name == "ca") return read_text(v, member, &f.ca_file, error);
  if (name == "ciphers") return read_text(v, member, &f.ciphers, error);
  if (name == "ciphersuites") return read_text(v, member, &f.ciphersuites, error);
  if (name == "client_certificates") {
    return read_client_certificates(v, member, &f.client_cert, error);
  }
  if (name == "use_identity_as_username") {
    if (!v.IsBool()) return refuse(error, member, "must be true or false");
    tls->use_identity_as_username = v.GetBool();
    return true;
  }
  // tls_alpn_read reports failure by returning false; refuse then fills *error with
  // TLS_ALPN_WANTED and yields false, so the || returns the reader's result either way.
  if (name == "alpn") return tls_alpn_read(v, &f.alpn) || refuse(error, member, TLS_ALPN_WANTED);
  if (name == "min_version") return read_min_version(v, member, &f.tls13_only, error);
  // Unknown names are refused, which also bounds how many names listener_tls_parse keeps in seen.
  return refuse(error, member, "unknown key");
}

// Used only by the report; none, and any value outside the three enumerators, leaves the switch
// and comes out as "none".
const char* client_cert_name(tls_client_cert c) noexcept {
  switch (c) {
    case tls_client_cert::optional:
      return "optional";
    case tls_client_cert::required:
      return "required";
    case tls_client_cert::none:
      break;
  }
  return "none";
}

}  // namespace

bool listener_tls_parse(const rapidjson::Value& v, const std::string& key,
                        std::shared_ptr<const listener_tls>* out, std::string* error) {
  if (!v.IsObject()) return refuse(error, key, "must be an object");
  auto tls = std::make_shared<listener_tls>();
  // Views into v's member names, valid while v lives. read_member refuses any name it does not
  // know, so at most nine distinct names are ever stored and the linear search stays short.
  std::vector<std::string_view> seen;
  for (const auto& m : v.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    // The dotted key, for example "listeners[0].tls.ca", is used in every refusal about this
    // member.
    std::string member = key + "." + std::string(name);
    for (std::string_view earlier : seen) {
      if (earlier == name) return refuse(error, member, "given twice");
    }
    seen.push_back(name);
    if (!read_member(name, m.value, member, tls.get(), error)) return false;
  }
  const tls_settings& f = tls->files;
  // The rules that span members run after the loop because members may come in any order;
  // read_text accepts "", so an empty cert or key is refused here as missing.
  if (f.cert_chain_file.empty()) return refuse(error, key + ".cert", "missing");
  if (f.key_file.empty()) return refuse(error, key + ".key", "missing");
  // For example, client_certificates "optional" with no ca, or with ca "", is refused.
  if (f.client_cert != tls_client_cert::none && f.ca_file.empty()) {
    return refuse(error, key + ".ca", "missing: client certificates are checked against it");
  }
  // Without a client certificate no client could ever be named, so every
  // client of the listener would be refused.
  if (tls->use_identity_as_username && f.client_cert == tls_client_cert::none) {
    return refuse(error, key + ".use_identity_as_username",
                  "needs \"client_certificates\" \"optional\" or \"required\"");
  }
  *out = std::move(tls);
  // *out changes only here; every earlier return leaves it as it was.
  return true;
}

// Writes every member on each call, defaults included, in a fixed order, using the names
// read_member accepts; it appends to *out and does not clear it.
void listener_tls_write_json(const listener_tls& tls, std::string* out) {
  const tls_settings& f = tls.files;
  out->append("{\"cert\":");
  append_json_string_lossy(out, f.cert_chain_file);
  out->append(",\"key\":");
  append_json_string_lossy(out, f.key_file);
  out->append(",\"ca\":");
  append_json_string_lossy(out, f.ca_file);
  out->append(",\"client_certificates\":\"");
  out->append(client_cert_name(f.client_cert));
  out->append("\",\"use_identity_as_username\":");
  out->append(tls.use_identity_as_username ? "true" : "false");
  out->append(",\"ciphers\":");
  append_json_string_lossy(out, f.ciphers);
  out->append(",\"ciphersuites\":");
  append_json_string_lossy(out, f.ciphersuites);
  out->append(",\"alpn\":[");
  for (size_t i = 0; i < f.alpn.size(); ++i) {
    if (i > 0) out->append(",");
    append_json_string_lossy(out, f.alpn[i]);
  }
  out->append("],\"min_version\":\"");
  // The inverse of read_min_version: tls13_only true is written as "1.3", false as "1.2".
  out->append(f.tls13_only ? "1.3" : "1.2");
  out->append("\"}");
}

}  // namespace bvm
