// The host's configuration document (brelvane_configure): any text through
// settings_parse. Checked: a refusal says "Invalid configuration: ..." and
// leaves the record untouched; an accepted record is within every range,
// and what the report writes reads back as the same record.
#include <cstring>
#include <string>

#include "config/listener_tls.h"
#include "config/settings.h"
#include "fuzz_support.h"

namespace {

std::string written(const bvm::broker_settings& s) {
  std::string text;
  bvm::settings_write_json(s, &text);
  return text + "}";
}

void check_ranges(const bvm::broker_settings& s) {
  FUZZ_CHECK(s.max_clients >= 1 && s.max_clients <= 1000000);
  FUZZ_CHECK(s.connect_timeout_ms >= 100 && s.connect_timeout_ms <= 3600000);
  FUZZ_CHECK(s.max_packet_size >= 64 && s.max_packet_size <= 268435455);
  FUZZ_CHECK(s.max_client_output >= 1024 && s.max_client_output <= (int64_t{1} << 32));
  FUZZ_CHECK(s.receive_size >= 8192 && s.receive_size <= 1048576);
  FUZZ_CHECK(s.listen_backlog >= 0 && s.listen_backlog <= 65535);
  FUZZ_CHECK(s.max_pending_connects >= 0 && s.max_pending_connects <= 1000000);
  FUZZ_CHECK(s.max_pending_connects_per_address >= 0 &&
             s.max_pending_connects_per_address <= 1000000);
  FUZZ_CHECK(s.max_retained_messages >= 0 && s.max_retained_bytes >= 0);
  FUZZ_CHECK(s.max_sessions >= 1 && s.max_queued_messages >= 1 && s.max_queued_bytes >= 1);
  FUZZ_CHECK(s.history_size >= 1 && s.history_size <= 1000000);
  FUZZ_CHECK(s.listener_count <= bvm::MAX_LISTENERS);
  FUZZ_CHECK(s.listeners_given == (s.listener_count > 0));
  for (size_t i = 0; i < s.listener_count; ++i) {
    FUZZ_CHECK(s.listeners[i].port >= -1 && s.listeners[i].port <= 65535);
    FUZZ_CHECK(std::memchr(s.listeners[i].address, '\0', sizeof s.listeners[i].address));
    // A TLS listener always names its files; client certificates always
    // come with the CA they are checked against.
    if (const auto& tls = s.listeners[i].tls) {
      FUZZ_CHECK(!tls->files.cert_chain_file.empty() && !tls->files.key_file.empty());
      FUZZ_CHECK(tls->files.client_cert == bvm::tls_client_cert::none ||
                 !tls->files.ca_file.empty());
      FUZZ_CHECK(!tls->use_identity_as_username ||
                 tls->files.client_cert != bvm::tls_client_cert::none);
    }
  }
  FUZZ_CHECK(std::memchr(s.websocket_path, '\0', sizeof s.websocket_path) != nullptr);
  FUZZ_CHECK(s.websocket_path[0] == '\0' || s.websocket_path[0] == '/');
  // Paths are NUL-terminated within their fields; any other byte is the
  // system's to judge when the start opens them.
  FUZZ_CHECK(std::memchr(s.password_file, '\0', sizeof s.password_file) != nullptr);
  FUZZ_CHECK(std::memchr(s.acl_file, '\0', sizeof s.acl_file) != nullptr);
}

// The mode key is in the report exactly when it is on.
void check_mode_report(const bvm::broker_settings& s, const std::string& report) {
  const bool listed = report.find("\"full_protocol\":true") != std::string::npos;
  FUZZ_CHECK(listed == s.full_protocol);
  FUZZ_CHECK(report.find("\"full_protocol\":false") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bvm;
  // The host's text is NUL-terminated; anything after a zero byte is unseen.
  std::string text(reinterpret_cast<const char*>(data), size);
  broker_settings s;
  s.max_clients = 77;  // a record that a refusal must leave as it is
  const std::string before = written(s);
  std::string error;
  bool ok = settings_parse(text.c_str(), &s, &error);
  if (!ok) {
    FUZZ_CHECK(error.rfind("Invalid configuration: ", 0) == 0);
    FUZZ_CHECK(written(s) == before);
    return 0;
  }
  FUZZ_CHECK(error.empty());
  check_ranges(s);
  const std::string report = written(s);
  check_mode_report(s, report);
  broker_settings again;
  FUZZ_CHECK(settings_parse(report.c_str(), &again, &error));
  FUZZ_CHECK(written(again) == report);
  return 0;
}
