// brelvane-mqttd's configuration file: the whole input is the file's text,
// read through the same path as `brelvane-mqttd -c FILE`. Checked: the
// syntax gives trimmed, NUL-free entries in line order that read back the
// same when written out again; accepted settings are within their ranges
// and consistent with each other; a refusal says something.
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config_file.h"
#include "fuzz_support.h"
#include "options.h"
#include "render.h"

namespace {

// True when text is empty or its first and last characters are none of space, tab or carriage
// return; " a" fails, while "a b" passes because inner blanks are allowed.
bool trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r";
  return text.empty() || (blanks.find(text.front()) == std::string_view::npos &&
                          blanks.find(text.back()) == std::string_view::npos);
}

// Parses the text once and checks each entry, then writes the entries back as "option = value"
// lines and parses that again, expecting the same pairs in the same order.
void check_syntax(std::string_view text) {
  using namespace bvm::mqttd;
  std::vector<config_entry> entries;
  int line = 0;
  // On a refusal, line must point at a line (at least 1); on success it must stay 0.
  const std::string error = parse_config_text(text, entries, line);
  if (!error.empty()) {
    FUZZ_CHECK(line >= 1);
    return;
  }
  FUZZ_CHECK(line == 0);
  std::string written;
  // Starting at 0 means the first entry's line is at least 1, and each later entry's line must be
  // strictly greater.
  int previous = 0;
  for (const config_entry& e : entries) {
    FUZZ_CHECK(e.line > previous);
    previous = e.line;
    FUZZ_CHECK(!e.option.empty() && e.option.front() != '#');
    FUZZ_CHECK(e.option.find('=') == std::string::npos);
    FUZZ_CHECK(trimmed(e.option) && trimmed(e.value));
    FUZZ_CHECK(e.option.find('\n') == std::string::npos && e.value.find('\n') == std::string::npos);
    FUZZ_CHECK((e.option + e.value).find('\0') == std::string::npos);
    // Options hold no '=' and both sides are trimmed, so the reparse below must recover each pair
    // exactly.
    written += e.option + " = " + e.value + "\n";
  }
  std::vector<config_entry> again;
  FUZZ_CHECK(parse_config_text(written, again, line).empty());
  FUZZ_CHECK(again.size() == entries.size());
  // Line numbers are not compared, since the rewritten text puts one entry on each line.
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].option == entries[i].option && again[i].value == entries[i].value);
  }
}

// Runs parse_options as "brelvane-mqttd -c fuzz.conf", with a reader that serves the fuzz text as
// that file.
void check_options(const std::string& text) {
  using namespace bvm::mqttd;
  char program[] = "brelvane-mqttd";
  char flag[] = "-c";
  char name[] = "fuzz.conf";
  char* argv[] = {program, flag, name, nullptr};
  options opts;
  config_reader reader;
  reader.read_file = [&](const std::string& path, std::string& out) {
    FUZZ_CHECK(path == "fuzz.conf");
    out = text;
    return std::string();
  };
  // Directory listings always fail with a message, and no path is reported as existing.
  reader.list_dir = [](const std::string&, std::vector<std::string>&) {
    return std::string("no folders here");
  };
  reader.exists = [](const std::string&) { return false; };
  const std::string error = parse_options(3, argv, opts, reader);
  if (!error.empty()) return;
  FUZZ_CHECK(opts.config_path == "fuzz.conf");
  FUZZ_CHECK(opts.tcp_port >= 1 && opts.tcp_port <= 65535);
  // ws_port may be 0, which still differs from tcp_port because tcp_port is at least 1.
  FUZZ_CHECK(opts.ws_port >= 0 && opts.ws_port <= 65535 && opts.ws_port != opts.tcp_port);
  FUZZ_CHECK(opts.http_port >= 0 && opts.http_port <= 65535);
  if (opts.http_port != 0) {
    FUZZ_CHECK(opts.http_port != opts.tcp_port && opts.http_port != opts.ws_port);
  }
  FUZZ_CHECK(!opts.http_bind.empty());
  if (opts.storage) FUZZ_CHECK(!opts.storage_dir.empty() && valid_utf8(opts.storage_dir));
  FUZZ_CHECK(opts.retention_days >= -1 && opts.max_total_mb >= -1 && opts.max_file_mb >= -1);
  FUZZ_CHECK(opts.status_interval_s >= 0 && opts.status_interval_s <= 3600);
  FUZZ_CHECK(!(opts.quiet && opts.status_interval_s != 0));
  FUZZ_CHECK(!opts.show_help && !opts.show_version);
}

}  // namespace

// The same text goes through both the bare syntax check and the full option parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_syntax(text);
  check_options(text);
  return 0;
}
