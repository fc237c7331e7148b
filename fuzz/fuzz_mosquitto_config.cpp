// brelvane-mqttd reading a mosquitto.conf. Input: the main file's text, then
// the texts of the files of an included folder, separated by "\n%%\n"; every
// include_dir names that folder, whose files are 0.conf, 1.conf, ... (and
// skip.txt, which is not loaded). Checked: a refusal names a file of the input
// and a line of it; an accepted file gives valid sockets, known native
// options once each and warnings that say where; the same input translates
// the same way twice; the program's options take the translation as it is.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config_reader.h"
#include "fuzz_support.h"
#include "mosquitto_config.h"
#include "options.h"

namespace {

using namespace bvm::mqttd;

constexpr std::string_view SEPARATOR = "\n%%\n";
constexpr const char* MAIN = "main.conf";

struct files {
  std::string main;
  std::vector<std::string> included;  // "DIR/N.conf" holds included[N]
};

files split(std::string_view input) {
  files f;
  size_t at = input.find(SEPARATOR);
  f.main = std::string(input.substr(0, at));
  while (at != std::string_view::npos) {
    input = input.substr(at + SEPARATOR.size());
    at = input.find(SEPARATOR);
    f.included.emplace_back(input.substr(0, at));
  }
  return f;
}

// The index N of "DIR/N.conf", or -1.
int included_index(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!name.ends_with(".conf")) return -1;
  int n = -1;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size() - 5, n);
  return ec == std::errc() && end == name.data() + name.size() - 5 ? n : -1;
}

config_reader reader_of(const files& f) {
  config_reader r;
  r.read_file = [&f](const std::string& path, std::string& text) {
    if (path == MAIN) {
      text = f.main;
      return std::string();
    }
    const int n = included_index(path);
    if (n < 0 || static_cast<size_t>(n) >= f.included.size()) return std::string("no such file");
    text = f.included[static_cast<size_t>(n)];
    return std::string();
  };
  r.list_dir = [&f](const std::string&, std::vector<std::string>& names) {
    names = {"skip.txt"};
    for (size_t i = 0; i < f.included.size(); ++i) names.push_back(std::to_string(i) + ".conf");
    return std::string();
  };
  r.exists = [](const std::string& path) { return path.ends_with("mosquitto.db"); };
  return r;
}

// "FILE:LINE: " at the start of text, with FILE one of the input's files and
// LINE one of its lines. File names may hold colons, even ":DIGITS: " (a folder
// named "conf.d:1: x"), so every ":DIGITS: " is tried as the end of the name.
bool names_a_line(const std::string& text, const files& f) {
  for (size_t colon = text.find(':'); colon != std::string::npos;
       colon = text.find(':', colon + 1)) {
    const size_t end = text.find_first_not_of("0123456789", colon + 1);
    if (end == colon + 1 || end == std::string::npos || text.compare(end, 2, ": ") != 0) continue;
    const std::string file = text.substr(0, colon);
    const std::string* body = nullptr;
    if (file == MAIN) {
      body = &f.main;
    } else {
      const int n = included_index(file);
      if (n < 0 || static_cast<size_t>(n) >= f.included.size()) continue;
      body = &f.included[static_cast<size_t>(n)];
    }
    int line = 0;
    const auto [p, ec] = std::from_chars(text.data() + colon + 1, text.data() + end, line);
    if (ec != std::errc() || p != text.data() + end) continue;
    const auto lines = static_cast<int>(std::count(body->begin(), body->end(), '\n')) + 1;
    if (line >= 1 && line <= lines) return true;
  }
  return false;
}

bool numeric(const std::string& address) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, address.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

void check_translation(const files& f, const config_reader& reader) {
  mosquitto_translation t;
  const std::string error = translate_mosquitto(MAIN, f.main, reader, t);
  mosquitto_translation again;
  FUZZ_CHECK(translate_mosquitto(MAIN, f.main, reader, again) == error);
  if (!error.empty()) {
    FUZZ_CHECK(names_a_line(error, f));
    FUZZ_CHECK(t.listeners.empty() && t.settings.empty() && t.warnings.empty());
    return;
  }
  FUZZ_CHECK(t.listeners == again.listeners && t.warnings == again.warnings);
  FUZZ_CHECK(!t.listeners.empty() && t.listeners.size() <= 16);
  for (const listener_spec& l : t.listeners) {
    FUZZ_CHECK(l.port >= 1 && l.port <= 65535);
    FUZZ_CHECK(numeric(l.address));
    FUZZ_CHECK(l.tls_cert.empty() == l.tls_key.empty());
    if (!l.tls()) FUZZ_CHECK(!l.tls_require_client_cert && !l.use_identity_as_username);
    if (l.tls_require_client_cert) FUZZ_CHECK(!l.tls_ca.empty());
    if (l.use_identity_as_username) FUZZ_CHECK(l.tls_require_client_cert);
    FUZZ_CHECK(names_a_line(l.origin + ": ", f));
  }
  for (size_t i = 0; i < t.settings.size(); ++i) {
    FUZZ_CHECK(names_a_line(t.settings[i].where, f));
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(t.settings[j].option != t.settings[i].option);
  }
  for (const std::string& w : t.warnings) FUZZ_CHECK(names_a_line(w, f));

  // The program's options: the same listeners, or a refusal that says why
  // (a value the native options check, such as a storage folder that is not
  // UTF-8).
  char program[] = "brelvane-mqttd";
  char flag[] = "-c";
  char name[] = "main.conf";
  char* argv[] = {program, flag, name, nullptr};
  options opts;
  const std::string refused = parse_options(3, argv, opts, reader);
  if (refused.empty()) {
    FUZZ_CHECK(opts.listeners == t.listeners && opts.warnings == t.warnings);
    FUZZ_CHECK(opts.ws_port == 0);
  } else {
    FUZZ_CHECK(names_a_line(refused, f) || refused.starts_with("main.conf: "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const files f = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const config_reader reader = reader_of(f);
  if (is_mosquitto_text(f.main)) check_translation(f, reader);
  // The load order of include_dir is a strict order.
  for (size_t i = 0; i + 1 < f.included.size(); ++i) {
    const std::string& a = f.included[i];
    const std::string& b = f.included[i + 1];
    FUZZ_CHECK(!include_order(a, a));
    FUZZ_CHECK(!(include_order(a, b) && include_order(b, a)));
  }
  return 0;
}
