// mosquitto.conf to this program's settings; the options themselves are
// listed in mosquitto_options.cpp.
#include "mosquitto_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "mosquitto_options.h"

namespace bvm::mqttd {
namespace {

// The characters that separate an option from its value and one word of a value from the next. The
// '\r' lets lines ending in CRLF read like plain ones, since trim drops it from each line's end.
constexpr std::string_view BLANKS = " \t\r";
// include_dir may name folders whose files include more; a folder that
// includes itself ends here.
constexpr int MAX_INCLUDE_DEPTH = 8;
// The count is kept in included_ across every include_dir line at every depth, so a wide tree of
// folders is bounded as well as a deep one.
constexpr size_t MAX_INCLUDED_FILES = 1000;
// The library's bounds, checked here so that a refusal names the line.
constexpr int64_t MAX_QUEUED_MESSAGES = 1000000;
// 1 << 32 is 4294967296 bytes. It is built as int64_t because it does not fit in 32 bits.
constexpr int64_t MAX_QUEUED_BYTES = int64_t{1} << 32;
// The smallest max_packet_size limit, counted after the fixed header. A smaller translated limit
// is raised to this, with a warning.
constexpr int64_t MIN_PACKET = 64;
// 268435455 is 128^4 - 1, the largest Remaining Length that four variable-length bytes hold. It
// caps both message_size_limit and max_packet_size as read, and the limit after the PUBLISH
// overhead is added.
constexpr int64_t MAX_PACKET = 268435455;
// Bounds each max_connections line and also the summed max-clients that max_clients writes.
constexpr int64_t MAX_CLIENTS = 1000000;
// The seconds in a day. A larger sys_interval is lowered to this, with a warning.
constexpr int64_t MAX_SYS_INTERVAL = 86400;
constexpr size_t MAX_LISTENERS = 16;
// Room a PUBLISH takes besides its payload, for message_size_limit: the
// longest topic with its length, and the packet identifier.
constexpr int64_t PUBLISH_OVERHEAD = 2 + 65535 + 2;
constexpr int DEFAULT_PORT = 1883;
constexpr const char* LOOPBACK = "127.0.0.1";

// Returns a view into the same text: empty when every character is blank, else the span from the
// first to the last non-blank. For example, "  port 1883\r" gives "port 1883".
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The bytes of a Remaining Length field holding n.
int64_t varint_size(int64_t n) {
  // Each Remaining Length byte carries 7 bits, so one byte is added for each division by 128. For
  // example 127 gives 1, 128 and 16383 give 2, and 16384 gives 3. Zero gives 1.
  int64_t bytes = 1;
  while (n >= 128) {
    n /= 128;
    ++bytes;
  }
  return bytes;
}

// One "option value" line.
struct line_entry {
  // The first word of the line, up to the first blank; it may hold '=' or any other non-blank
  // character.
  std::string option;
  std::string value;  // the rest of the line, trimmed
  std::string where;  // "FILE:LINE: "
};

// The blank-separated words of a value.
std::vector<std::string_view> words(std::string_view value) {
  // The views point into value, which must outlive them. For example "file /tmp/x.log" gives
  // {"file", "/tmp/x.log"}. An empty or all-blank value gives an empty vector.
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    at = value.find_first_not_of(BLANKS, at);
    if (at == std::string_view::npos) return out;
    const size_t end = value.find_first_of(BLANKS, at);
    // When no blank follows, a count of npos makes substr take the rest of the value.
    out.push_back(value.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return out;
    at = end;
  }
}

// from_chars takes an optional leading '-' but no '+' or blanks. Requiring end == last refuses
// trailing text, so "12x" fails. An out-of-range number sets ec, so it fails too.
bool parse_int64(std::string_view text, int64_t& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, out);
  return !text.empty() && ec == std::errc() && end == last;
}

// A numeric address, without brackets; empty when text is none.
std::string numeric_address(std::string_view text) {
  // Brackets come off only when both are present and something lies between them, so "[::1]"
  // becomes "::1" while "[]" is kept as it is and fails.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string address(text);
  // Sized for an IPv6 address, the larger of the two forms inet_pton may write here.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1 ||
      inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    // The address is returned as written, not rewritten to a canonical form.
    return address;
  }
  return {};
}

// A listener block as read, before it becomes sockets.
struct pending_listener {
  std::string where;  // of its listener line (or the first line of the default one)
  // Used as is only by the default listener; listener_line always sets its own port.
  int port = DEFAULT_PORT;
  std::string address;  // empty: every address
  std::string domain;   // "", "ipv4" or "ipv6"
  bool websocket = false;
  std::string cert, key, ca;
  // The lines that set these fields, so that errors and warnings from sockets_of point at them. A
  // keyfile line also sets cert_where.
  std::string cert_where, ca_where, require_where, identity_where;
  bool require = false;
  bool identity = false;
  bool tls13_only = false;
  std::string ciphers, ciphersuites;
  int64_t max_connections = 0;  // 0: not given; -1: no limit
  std::string max_connections_where;
  // With per_listener_settings: its own security options.
  std::optional<std::string> password_file, acl_file;
  std::optional<bool> allow_anonymous;
  std::string password_where, acl_where;
  std::string first_option_where;  // of the first option that set anything in it
};

// The security options of the whole broker.
struct security {
  // Options left empty mean "not given". An allow_anonymous that is not given falls back in finish
  // to whether the file defines no listener.
  std::optional<std::string> password_file, acl_file;
  std::optional<bool> allow_anonymous;
  std::string password_where, acl_where;
};

// One translator per translation, and its state is never reset. run reads every line with collect,
// reads per_listener_settings first, hands each line in file order to apply, and finish then turns
// the gathered listener blocks and settings into out_. The first error text stops the whole run.
class translator {
 public:
  translator(const config_reader& reader, mosquitto_translation& out)
      : reader_(reader), out_(out) {}

  // per_listener_settings is read in its own pass first because set_security picks its target by
  // it, and a password_file line may come before it. When the option is given several times, the
  // last value wins.
  std::string run(const std::string& path, std::string_view text) {
    std::vector<line_entry> lines;
    if (std::string error = collect(path, text, 0, lines); !error.empty()) return error;
    for (const line_entry& e : lines) {
      if (e.option == "per_listener_settings") {
        bool value = false;
        if (std::string error = boolean(e, value); !error.empty()) return error;
        per_listener_ = value;
        per_listener_where_ = e.where;
      }
    }
    for (const line_entry& e : lines) {
      if (std::string error = apply(e); !error.empty()) return error;
    }
    return finish(path);
  }

 private:
  // Reads the lines of text (and of the files its include_dir lines name,
  // where they stand) into lines.
  std::string collect(const std::string& file, std::string_view text, int depth,
                      std::vector<line_entry>& lines) {
    // Each file counts its own lines from 1, because every recursive call starts its own counter.
    int number = 0;
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // A last line with no newline is still read, and a final newline ends the loop without an
      // extra empty line.
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      ++number;
      const std::string where = file + ":" + std::to_string(number) + ": ";
      // Values become paths handed on as C strings, which a NUL would cut.
      if (line.find('\0') != std::string_view::npos) return where + "the line contains a NUL byte";
      // Trimming comes after the NUL check, so a NUL anywhere on the line is caught.
      line = trim(line);
      // Only a '#' as the first non-blank character makes a comment; a '#' later on the line is
      // part of the value.
      if (line.empty() || line.front() == '#') continue;
      // For example "persistence  true" gives option "persistence" and value "true". A line of one
      // word gets an empty value, which each handler refuses in its own terms.
      const size_t gap = line.find_first_of(BLANKS);
      line_entry e{
          std::string(line.substr(0, gap)),
          gap == std::string_view::npos ? std::string() : std::string(trim(line.substr(gap))),
          where};
      // include_dir lines never reach apply. The lines of the files they name are inserted at
      // their place, so file order holds across includes.
      if (e.option != "include_dir") {
        lines.push_back(std::move(e));
        continue;
      }
      if (e.value.empty()) return where + "include_dir needs a folder";
      // The top file is depth 0, so files down to depth 7 are read, and an include_dir inside a
      // depth-7 file is refused.
      if (depth + 1 >= MAX_INCLUDE_DEPTH) {
        return where + "include_dir nests more than " + std::to_string(MAX_INCLUDE_DEPTH) +
               " folders deep; does a folder include itself?";
      }
      std::vector<std::string> names;
      if (std::string why = reader_.list_dir(e.value, names); !why.empty()) {
        return where + "include_dir " + e.value + ": cannot read the folder: " + why;
      }
      // Keeps names that end in ".conf" and have at least one character before it; a file named
      // just ".conf" is dropped.
      std::erase_if(names, [](const std::string& n) {
        return n.size() <= 5 || !std::string_view(n).ends_with(".conf");
      });
      // A fixed order by include_order, whatever order list_dir returns the names in.
      std::sort(names.begin(), names.end(),
                [](const std::string& a, const std::string& b) { return include_order(a, b); });
      for (const std::string& name : names) {
        // The pre-increment counts this file first, so the 1001st file in the whole run is
        // refused.
        if (++included_ > MAX_INCLUDED_FILES) {
          return where + "include_dir: more than " + std::to_string(MAX_INCLUDED_FILES) +
                 " files in all";
        }
        // Adds a '/' only when the folder does not end in one, so "conf.d/" and "conf.d" give the
        // same path.
        const std::string path = e.value + (e.value.ends_with('/') ? "" : "/") + name;
        std::string included;
        if (std::string why = reader_.read_file(path, included); !why.empty()) {
          return where + "include_dir: cannot read " + path + ": " + why;
        }
        // Errors from an included file already carry that file's name and line, so they are passed
        // up unchanged.
        if (std::string error = collect(path, included, depth + 1, lines); !error.empty()) {
          return error;
        }
      }
    }
    return {};
  }

  // The line as written, for messages; the option alone when there is no value.
  static std::string shown(const line_entry& e) {
    return e.value.empty() ? e.option : e.option + " " + e.value;
  }

  // A value that is one word.
  static std::string one_word(const line_entry& e, std::string_view& word) {
    // For example "persistence true false" is refused with a message naming 'false'.
    const std::vector<std::string_view> w = words(e.value);
    if (w.empty()) return e.where + e.option + " needs a value";
    if (w.size() > 1) {
      return e.where + e.option + ": unexpected '" + std::string(w[1]) + "' after the value";
    }
    word = w[0];
    return {};
  }

  // Only the exact lowercase words are taken; "True", "yes" or "1" are refused. On error out is
  // left as it was.
  static std::string boolean(const line_entry& e, bool& out) {
    std::string_view w;
    if (std::string error = one_word(e, w); !error.empty()) return error;
    if (w != "true" && w != "false") {
      return e.where + "invalid " + e.option + " '" + std::string(w) + "': expected true or false";
    }
    out = w == "true";
    return {};
  }

  // Both bounds are inclusive. For example, max_connections passes -1 as min_value so that "-1" is
  // taken.
  static std::string integer(const line_entry& e, int64_t min_value, int64_t max_value,
                             int64_t& out) {
    std::string_view w;
    if (std::string error = one_word(e, w); !error.empty()) return error;
    if (!parse_int64(w, out) || out < min_value || out > max_value) {
      return e.where + "invalid " + e.option + " '" + std::string(w) +
             "': expected a number from " + std::to_string(min_value) + " to " +
             std::to_string(max_value);
    }
    return {};
  }

  // Takes the whole trimmed value, inner blanks included, so a file name with spaces survives.
  // Only an empty value is refused.
  static std::string path_value(const line_entry& e, std::string& out) {
    if (e.value.empty()) return e.where + e.option + " needs a file name";
    out = e.value;
    return {};
  }

  // Warnings read "FILE:LINE: option value: meaning; instead".
  void warn(const line_entry& e, std::string_view meaning, std::string_view instead) {
    out_.warnings.push_back(e.where + shown(e) + ": " + std::string(meaning) + "; " +
                            std::string(instead));
  }

  // Options before the first listener line belong to the default listener; later ones belong to
  // the latest listener line.
  pending_listener& current(const line_entry& e) {
    if (listeners_.empty()) return default_listener(e);
    return listeners_.back();
  }

  // Created on first use. Its where is the first line that needed it, and that line is what
  // messages name.
  pending_listener& default_listener(const line_entry& e) {
    if (!default_) {
      default_ = std::make_unique<pending_listener>();
      default_->where = e.where;
    }
    return *default_;
  }

  // Where per_listener_settings puts the security options: the listener
  // being read, else the whole broker.
  std::string set_security(const line_entry& e) {
    std::optional<std::string>* file = nullptr;
    std::string* file_where = nullptr;
    std::optional<bool>* anonymous = nullptr;
    if (per_listener_) {
      pending_listener& l = current(e);
      if (l.first_option_where.empty()) l.first_option_where = e.where;
      // For allow_anonymous these select acl_file's fields, but the branch below returns before
      // using them.
      file = e.option == "password_file" ? &l.password_file : &l.acl_file;
      file_where = e.option == "password_file" ? &l.password_where : &l.acl_where;
      anonymous = &l.allow_anonymous;
    } else {
      file = e.option == "password_file" ? &global_.password_file : &global_.acl_file;
      file_where = e.option == "password_file" ? &global_.password_where : &global_.acl_where;
      anonymous = &global_.allow_anonymous;
    }
    // The substr further on drops the trailing ": " of the stored where, so the message shows
    // "FILE:LINE".
    if (e.option == "allow_anonymous") {
      bool value = false;
      if (std::string error = boolean(e, value); !error.empty()) return error;
      *anonymous = value;
      return {};
    }
    std::string path;
    if (std::string error = path_value(e, path); !error.empty()) return error;
    // mosquitto refuses a second one too: which list would hold?
    if (file->has_value() && !per_listener_) {
      return e.where + e.option + " is already set on " +
             file_where->substr(0, file_where->size() - 2);
    }
    *file = path;
    *file_where = e.where;
    return {};
  }

  // Each listener line appends a new block; the options that follow go to it through current()
  // until the next listener line.
  std::string listener_line(const line_entry& e) {
    const std::vector<std::string_view> w = words(e.value);
    if (w.empty() || w.size() > 2) {
      return e.where + "listener: expected 'listener PORT [ADDRESS]', found '" + shown(e) + "'";
    }
    int64_t port = 0;
    // Port 0 together with an address is how mosquitto names a Unix socket. A bare "listener 0"
    // does not match here and is refused by the port range check below.
    if (w.size() == 2 && parse_int64(w[0], port) && port == 0) {
      return e.where + shown(e) +
             ": a listener on a Unix socket; brelvane-mqttd listens on TCP only, and starting "
             "without it would leave the clients of this socket without a broker: give a port "
             "(listener PORT 127.0.0.1 for this machine only)";
    }
    // Parsed again because the check above only parses when there is a second word.
    if (!parse_int64(w[0], port) || port < 1 || port > 65535) {
      return e.where + "invalid listener port '" + std::string(w[0]) +
             "': expected a port from 1 to 65535";
    }
    // With no address word the address stays empty, and sockets_of then opens it on every address
    // of the chosen domains.
    pending_listener l;
    l.where = e.where;
    l.port = static_cast<int>(port);
    if (w.size() == 2) {
      if (std::string error = address_of(e, w[1], l.address); !error.empty()) return error;
    }
    listeners_.push_back(std::move(l));
    return {};
  }

  // Only the literal "localhost" is mapped, and only to the IPv4 loopback. Other names are
  // refused. A bracketed IPv6 address is stored without its brackets.
  static std::string address_of(const line_entry& e, std::string_view text, std::string& out) {
    if (text == "localhost") {
      out = LOOPBACK;
      return {};
    }
    out = numeric_address(text);
    if (out.empty()) {
      return e.where + shown(e) + ": '" + std::string(text) +
             "' is not a numeric IPv4 or IPv6 address; brelvane-mqttd does not look names up "
             "(one may stand for several addresses): give the address";
    }
    return {};
  }

  // The options of a listener block (or of the default listener before the
  // first one).
  std::string listener_option(const line_entry& e, bool& handled) {
    handled = true;
    const std::string& o = e.option;
    if (o == "port" || o == "bind_address") {
      pending_listener& d = default_listener(e);
      default_given_ = true;
      if (o == "port") {
        int64_t port = 0;
        if (std::string error = integer(e, 1, 65535, port); !error.empty()) return error;
        d.port = static_cast<int>(port);
        return {};
      }
      std::string_view w;
      if (std::string error = one_word(e, w); !error.empty()) return error;
      return address_of(e, w, d.address);
    }
    // The options that belong to the current listener block. Any other name leaves handled false.
    static constexpr std::string_view LISTENER_OPTIONS[] = {
        "protocol", "socket_domain",  "max_connections",     "certfile",
        "keyfile",  "cafile",         "require_certificate", "use_identity_as_username",
        "ciphers",  "ciphers_tls1.3", "tls_version"};
    if (std::find(std::begin(LISTENER_OPTIONS), std::end(LISTENER_OPTIONS), o) ==
        std::end(LISTENER_OPTIONS)) {
      handled = false;
      return {};
    }
    pending_listener& l = current(e);
    // Recorded so that finish can name this line when the default listener got options but is not
    // opened.
    if (l.first_option_where.empty()) l.first_option_where = e.where;
    if (o == "protocol") {
      std::string_view w;
      if (std::string error = one_word(e, w); !error.empty()) return error;
      if (w != "mqtt" && w != "websockets") {
        return e.where + "invalid protocol '" + std::string(w) + "': expected mqtt or websockets";
      }
      l.websocket = w == "websockets";
    } else if (o == "socket_domain") {
      std::string_view w;
      if (std::string error = one_word(e, w); !error.empty()) return error;
      if (w != "ipv4" && w != "ipv6") {
        return e.where + "invalid socket_domain '" + std::string(w) + "': expected ipv4 or ipv6";
      }
      l.domain = std::string(w);
    } else if (o == "max_connections") {
      // On an out-of-range number the field may hold the refused value, but run stops at the error
      // anyway.
      if (std::string error = integer(e, -1, MAX_CLIENTS, l.max_connections); !error.empty()) {
        return error;
      }
      // 0 is also the struct's "not given" mark, so a written 0 is refused rather than stored.
      if (l.max_connections == 0) {
        return e.where +
               "max_connections 0 lets no client in: give a number from 1, or -1 "
               "for no limit";
      }
      l.max_connections_where = e.where;
    } else if (o == "certfile" || o == "keyfile" || o == "cafile") {
      // certfile and keyfile both record their line in cert_where, so the later of the two is the
      // one a certificate error names.
      std::string& target = o == "certfile" ? l.cert : o == "keyfile" ? l.key : l.ca;
      if (std::string error = path_value(e, target); !error.empty()) return error;
      (o == "cafile" ? l.ca_where : l.cert_where) = e.where;
    } else if (o == "require_certificate" || o == "use_identity_as_username") {
      bool value = false;
      if (std::string error = boolean(e, value); !error.empty()) return error;
      (o == "require_certificate" ? l.require : l.identity) = value;
      (o == "require_certificate" ? l.require_where : l.identity_where) = e.where;
    } else if (o == "tls_version") {
      std::string_view w;
      if (std::string error = one_word(e, w); !error.empty()) return error;
      // tlsv1.1 is taken with a warning and, like tlsv1.2, leaves tls13_only false.
      if (w == "tlsv1.1") {
        warn(e, "TLS 1.1 and later",
             "brelvane-mqttd takes TLS 1.2 and later, so clients limited to TLS 1.1 cannot "
             "connect");
      } else if (w != "tlsv1.2" && w != "tlsv1.3") {
        return e.where + "invalid tls_version '" + std::string(w) +
               "': expected tlsv1.3, tlsv1.2 or tlsv1.1";
      }
      l.tls13_only = w == "tlsv1.3";
    } else {
      // This branch is ciphers or ciphers_tls1.3. The whole value is kept as text, inner blanks
      // included.
      std::string& target = o == "ciphers" ? l.ciphers : l.ciphersuites;
      if (std::string error = path_value(e, target); !error.empty()) return error;
    }
    return {};
  }

  // The checks run in order: an option not in the table is an error, a bridge option is always an
  // error, and a warn or refuse option whose value equals its quiet_value passes silently. Only
  // then do the option-specific handlers below run.
  std::string apply(const line_entry& e) {
    const std::string& o = e.option;
    const mosquitto_option* known = find_mosquitto_option(o);
    if (known == nullptr) {
      std::string hint;
      // '-' or '=' in an option name suggests the file holds this program's own "option = value"
      // form, so the hint says how the file was detected.
      if (o.find('-') != std::string::npos || o.find('=') != std::string::npos) {
        hint =
            " (this file is read as a mosquitto.conf, since its first setting has no '='; "
            "this program's own options are written 'option = value', in a file of their "
            "own)";
      }
      return e.where + "unknown option '" + o + "'" + hint;
    }
    if (known->kind == mosquitto_kind::bridge) {
      return e.where + shown(e) + ": " + std::string(known->meaning) + "; " +
             std::string(known->instead);
    }
    if (known->kind == mosquitto_kind::warn || known->kind == mosquitto_kind::refuse) {
      if (!known->quiet_value.empty() && e.value == known->quiet_value) return {};
      if (known->kind == mosquitto_kind::refuse) {
        return e.where + shown(e) + ": " + std::string(known->meaning) + "; " +
               std::string(known->instead);
      }
      warn(e, known->meaning, known->instead);
      return {};
    }
    if (o == "listener") return listener_line(e);
    bool handled = false;
    // Returns when listener_option reported an error or took the line; otherwise it falls through.
    if (std::string error = listener_option(e, handled); !error.empty() || handled) return error;
    if (o == "password_file" || o == "acl_file" || o == "allow_anonymous") return set_security(e);
    if (o == "per_listener_settings") return {};  // read before the rest
    // A later persistence line overwrites an earlier one.
    if (o == "persistence") return boolean(e, persistence_);
    if (o == "persistence_location") {
      if (std::string error = path_value(e, persistence_location_); !error.empty()) return error;
      persistence_where_ = e.where;
      return {};
    }
    if (o == "autosave_interval" || o == "sys_interval") {
      // autosave_interval: snapshots are written as the state changes,
      // never later than an interval would.
      int64_t seconds = 0;
      // Both options take 0 to INT32_MAX. autosave_interval is only checked and then dropped.
      if (std::string error = integer(e, 0, INT32_MAX, seconds); !error.empty()) return error;
      if (o == "sys_interval") sys_interval(e, seconds);
      return {};
    }
    // Checked for a well-formed true or false, then ignored.
    if (o == "autosave_on_changes" || o == "allow_duplicate_messages") {
      bool ignored = false;
      return boolean(e, ignored);
    }
    if (o == "max_queued_messages" || o == "max_queued_bytes") return queue_limit(e);
    if (o == "message_size_limit" || o == "max_packet_size") return packet_limit(e);
    if (o == "pid_file") {
      if (std::string error = path_value(e, pid_file_); !error.empty()) return error;
      pid_file_where_ = e.where;
      return {};
    }
    if (o == "log_dest") return log_dest(e);
    if (o == "log_type") return log_type(e);
    return e.where + "option '" + o + "' is not handled";  // every read option is above
  }

  // The status topics' interval: 0 publishes none, as in mosquitto.
  void sys_interval(const line_entry& e, int64_t seconds) {
    // For example sys_interval 100000 becomes 86400 with a warning; 0 and smaller values pass
    // unchanged.
    if (seconds > MAX_SYS_INTERVAL) {
      warn(e, "seconds between two publications of the $SYS/broker topics",
           "brelvane-mqttd publishes them at least once a day, every " +
               std::to_string(MAX_SYS_INTERVAL) + " seconds here");
      seconds = MAX_SYS_INTERVAL;
    }
    // set_native keeps one entry per option, so a repeated sys_interval leaves only the last
    // value.
    set_native("sys-interval", std::to_string(seconds), e);
  }

  // For example max_queued_messages 500 gives max-queued-messages 500. A value of 0 gives 1000000
  // with a warning, and 2000000 is refused. Negative values fail the range check.
  std::string queue_limit(const line_entry& e) {
    const bool messages = e.option == "max_queued_messages";
    const int64_t bound = messages ? MAX_QUEUED_MESSAGES : MAX_QUEUED_BYTES;
    int64_t value = 0;
    if (std::string error = integer(e, 0, INT64_MAX, value); !error.empty()) return error;
    if (value > bound) {
      return e.where + shown(e) + ": brelvane-mqttd queues at most " + std::to_string(bound) +
             (messages ? " messages" : " bytes") +
             " for one session, and a lower limit would drop messages this file keeps: give " +
             std::to_string(bound) + " or less";
    }
    if (value == 0) {
      warn(e, "no limit on the queue of one client",
           "brelvane-mqttd bounds every queue, here at its most, " + std::to_string(bound) +
               (messages ? " messages" : " bytes"));
      value = bound;
    }
    set_native(messages ? "max-queued-messages" : "max-queued-bytes", std::to_string(value), e);
    return {};
  }

  std::string packet_limit(const line_entry& e) {
    int64_t value = 0;
    if (std::string error = integer(e, 0, MAX_PACKET, value); !error.empty()) return error;
    // An earlier message_size_limit or max_packet_size line keeps its limit.
    if (value == 0) return {};  // no limit in mosquitto; the library's default stays
    int64_t limit = 0;
    if (e.option == "message_size_limit") {
      // For example message_size_limit 1000 gives 1000 + 65539 = 66539.
      limit = std::min(value + PUBLISH_OVERHEAD, MAX_PACKET);
      warn(e, "a PUBLISH whose payload is larger is dropped and its QoS flow completed",
           "brelvane-mqttd limits whole packets and closes the connection of a client that "
           "sends a larger one: max-packet-size " +
               std::to_string(limit) + " (this payload, and room for the longest topic)");
    } else {
      // mosquitto counts the fixed header too; the library counts what
      // follows it: the largest Remaining Length whose packet fits.
      limit = value - 2;
      while (limit > 0 && 1 + varint_size(limit) + limit > value) --limit;
      // A trace for the loop above: for 131, limit starts at 129, and 1 + 2 + 129 = 132 exceeds
      // 131, so it steps to 128, where 1 + 2 + 128 = 131 fits. For 100, 1 + 1 + 98 fits at once,
      // giving 98. For a value of 1 the start is -1, the loop does nothing, and this raises it to
      // 64.
      if (limit < MIN_PACKET) {
        warn(e, "the largest packet a client may send",
             "brelvane-mqttd's smallest limit is " + std::to_string(MIN_PACKET) +
                 " bytes after the fixed header, which it takes");
        limit = MIN_PACKET;
      }
    }
    // When both options are given, the smaller limit is kept. packet_where_ follows the latest
    // line that set one.
    packet_limit_ = packet_limit_ == 0 ? limit : std::min(packet_limit_, limit);
    packet_where_ = e.where;
    return {};
  }

  // stdout or stderr alone pass silently. "file" needs a name and warns. syslog, topic, none and
  // dlt warn when they stand alone. Anything else, such as "stdout extra", is refused.
  std::string log_dest(const line_entry& e) {
    const std::vector<std::string_view> w = words(e.value);
    if (w.empty()) return e.where + "log_dest needs a destination";
    const std::string_view d = w[0];
    if ((d == "stdout" || d == "stderr") && w.size() == 1) return {};
    constexpr std::string_view HERE =
        "brelvane-mqttd writes errors and warnings to standard error and its other lines to "
        "standard output; under systemd the journal keeps both (journalctl -u brelvane-mqttd)";
    if (d == "file") {
      if (w.size() < 2) return e.where + "log_dest file needs a file name";
      warn(e, "the log is written to that file",
           std::string(HERE) +
               ": to keep a file, redirect them (>> FILE 2>&1, or "
               "StandardOutput=append:FILE under systemd)");
    } else if (d == "syslog" && w.size() == 1) {
      warn(e, "the log goes to syslog",
           std::string(HERE) + ", which passes them to syslog where one runs");
    } else if (d == "topic" && w.size() == 1) {
      warn(e, "the log is published on $SYS/broker/log/...", "there are no log topics here");
    } else if (d == "none" && w.size() == 1) {
      warn(e, "no log", std::string(HERE) + " all the same");
    } else if (d == "dlt" && w.size() == 1) {
      warn(e, "the log goes to the Diagnostic Log and Trace daemon", HERE);
    } else {
      return e.where + "invalid log_dest '" + e.value +
             "': expected stdout, stderr, syslog, topic, file FILE, dlt or none";
    }
    return {};
  }

  // The four usual kinds pass silently, the other known kinds warn, and any other word is refused.
  // Each log_type line is judged alone, so repeated unusual lines each warn.
  std::string log_type(const line_entry& e) {
    static constexpr std::string_view KNOWN[] = {
        "debug",     "error",       "warning",    "notice", "information",
        "subscribe", "unsubscribe", "websockets", "none",   "all"};
    static constexpr std::string_view USUAL[] = {"error", "warning", "notice", "information"};
    std::string_view w;
    if (std::string error = one_word(e, w); !error.empty()) return error;
    if (std::find(std::begin(KNOWN), std::end(KNOWN), w) == std::end(KNOWN)) {
      return e.where + "invalid log_type '" + std::string(w) +
             "': expected debug, error, warning, notice, information, subscribe, unsubscribe, "
             "websockets, none or all";
    }
    if (std::find(std::begin(USUAL), std::end(USUAL), w) != std::end(USUAL)) return {};
    warn(e, "which kinds of lines the log holds",
         "brelvane-mqttd's log has errors, warnings and notices only; -v (--watch) prints every "
         "message routed, and the metrics (--http PORT) count connections and subscriptions");
    return {};
  }

  void set_native(const std::string& option, const std::string& value, const line_entry& e) {
    set_native(option, value, e.where);
  }
  // One entry per native option. A later call replaces the value and the where in place and keeps
  // the position of the first call.
  void set_native(const std::string& option, const std::string& value, const std::string& where) {
    for (native_setting& s : out_.settings) {
      if (s.option == option) {
        s.value = value;
        s.where = where;
        return;
      }
    }
    out_.settings.push_back({option, value, where});
  }

  // The sockets of one listener block.
  std::string sockets_of(const pending_listener& l, bool local_only) {
    // The listener's "FILE:LINE", without the trailing ": ", carried on every socket it opens.
    const std::string origin = l.where.substr(0, l.where.size() - 2);
    // True when exactly one of certfile and keyfile is given.
    if (!l.cert.empty() != !l.key.empty()) {
      return l.cert_where + "a TLS listener needs both certfile and keyfile";
    }
    const bool tls = !l.cert.empty();
    if (!tls) {
      // The warning names the first of cafile, require_certificate and use_identity_as_username
      // that was set, in that order.
      if (!l.ca.empty() || l.require || l.identity) {
        const std::string& at = !l.ca_where.empty()        ? l.ca_where
                                : !l.require_where.empty() ? l.require_where
                                                           : l.identity_where;
        out_.warnings.push_back(at +
                                "cafile, require_certificate and use_identity_as_username "
                                "take effect on a TLS listener only (certfile and "
                                "keyfile), which this one is not; they are left out");
      }
    } else {
      if (l.require && l.ca.empty()) {
        return l.require_where +
               "require_certificate true needs cafile, the CAs client certificates must chain "
               "to";
      }
      if (l.identity && !l.require) {
        return l.identity_where +
               "use_identity_as_username true without require_certificate true: no client "
               "certificate is asked for, so mosquitto refuses every client of this listener; "
               "set require_certificate true (and cafile)";
      }
    }
    std::vector<std::string> addresses;
    if (!l.address.empty()) {
      addresses.push_back(l.address);
    } else if (local_only) {
      addresses.emplace_back(LOOPBACK);
    } else {
      if (l.domain != "ipv6") addresses.emplace_back("0.0.0.0");
      if (l.domain != "ipv4") addresses.emplace_back("::");
    }
    for (const std::string& address : addresses) {
      listener_spec s;
      s.websocket = l.websocket;
      s.address = address;
      s.port = l.port;
      if (tls) {
        s.tls_cert = l.cert;
        s.tls_key = l.key;
        // On a TLS listener the cafile is passed only with require_certificate; without it the
        // cafile is not used.
        if (l.require) s.tls_ca = l.ca;
        s.tls_require_client_cert = l.require;
        s.use_identity_as_username = l.identity;
        s.tls13_only = l.tls13_only;
        s.ciphers = l.ciphers;
        s.ciphersuites = l.ciphersuites;
      }
      s.origin = origin;
      out_.listeners.push_back(std::move(s));
    }
    return {};
  }

  // The security options of every opened listener, when per_listener_settings
  // gives each its own: they must agree, since the broker has one set.
  std::string merge_per_listener(const std::vector<const pending_listener*>& opened,
                                 bool anonymous_default) {
    const pending_listener* first = nullptr;
    for (const pending_listener* l : opened) {
      const bool anonymous = l->allow_anonymous.value_or(anonymous_default);
      if (first == nullptr) {
        first = l;
        global_.password_file = l->password_file;
        global_.acl_file = l->acl_file;
        global_.password_where = l->password_where;
        global_.acl_where = l->acl_where;
        global_.allow_anonymous = anonymous;
        continue;
      }
      if (l->password_file != first->password_file || l->acl_file != first->acl_file ||
          anonymous != first->allow_anonymous.value_or(anonymous_default)) {
        return per_listener_where_ +
               "per_listener_settings true gives the listeners different users or rules "
               "(listener at " +
               first->where.substr(0, first->where.size() - 2) + " and listener at " +
               l->where.substr(0, l->where.size() - 2) +
               "); brelvane-mqttd applies one password_file, acl_file and allow_anonymous to "
               "every listener, so starting would open one listener to the other's clients: "
               "give them the same settings, or run one brelvane-mqttd for each";
      }
    }
    out_.warnings.push_back(per_listener_where_ +
                            "per_listener_settings true: brelvane-mqttd applies one "
                            "password_file, acl_file and allow_anonymous to every listener; "
                            "these listeners agree, so they apply as written");
    return {};
  }

  std::string finish(const std::string& path) {
    const std::string file_where = path + ":1: ";
    // Without listener lines the default listener opens: on the port given
    // (port, bind_address), else on this machine only, as mosquitto does
    // when a file defines no listener.
    const bool local_only = listeners_.empty() && !default_given_;
    std::vector<const pending_listener*> opened;
    // The default listener opens when port or bind_address was given, or when there are no
    // listener lines at all.
    if (default_ && (default_given_ || listeners_.empty())) {
      opened.push_back(default_.get());
    } else if (default_ && !default_->first_option_where.empty()) {
      out_.warnings.push_back(default_->first_option_where +
                              "this option is for the default listener, which is not opened: "
                              "the file has listener lines and neither port nor bind_address; "
                              "move it below the listener it is meant for");
    }
    pending_listener implicit;
    implicit.where = file_where;
    if (opened.empty() && listeners_.empty()) opened.push_back(&implicit);
    // These pointers stay valid because listeners_ is not changed after apply.
    for (const pending_listener& l : listeners_) opened.push_back(&l);

    for (const pending_listener* l : opened) {
      if (std::string error = sockets_of(*l, local_only); !error.empty()) return error;
    }
    // For example, three listener lines with no address and no socket_domain open six sockets and
    // pass; nine such lines open 18 and are refused.
    if (out_.listeners.size() > MAX_LISTENERS) {
      return out_.listeners.front().origin + ": the listeners open " +
             std::to_string(out_.listeners.size()) + " sockets, more than the " +
             std::to_string(MAX_LISTENERS) +
             " brelvane-mqttd can (one with no address opens two, for IPv4 and IPv6): give "
             "addresses or socket_domain";
    }

    // mosquitto lets anonymous clients in by default only when the file
    // defines no listener.
    const bool anonymous_default = local_only;
    if (per_listener_) {
      if (std::string error = merge_per_listener(opened, anonymous_default); !error.empty()) {
        return error;
      }
    }
    // Written on every translation, so that websocket listeners come only from the listener
    // blocks.
    set_native("ws-port", "0", file_where);
    set_native("allow-anonymous",
               global_.allow_anonymous.value_or(anonymous_default) ? "true" : "false", file_where);
    if (global_.password_file) {
      set_native("password-file", *global_.password_file,
                 global_.password_where.empty() ? file_where : global_.password_where);
    }
    if (global_.acl_file) {
      set_native("acl-file", *global_.acl_file,
                 global_.acl_where.empty() ? file_where : global_.acl_where);
    }
    // Without persistence_location the folder is ".". An existing mosquitto.db there only adds a
    // warning.
    if (persistence_) {
      const std::string dir = persistence_location_.empty() ? "." : persistence_location_;
      const std::string& where = persistence_where_.empty() ? file_where : persistence_where_;
      set_native("storage", dir, where);
      const std::string db = dir + (dir.ends_with('/') ? "" : "/") + "mosquitto.db";
      if (reader_.exists(db)) {
        out_.warnings.push_back(
            where + db +
            " holds mosquitto's retained messages and sessions, which brelvane-mqttd cannot "
            "read: they are not carried over (publishers set retained messages again, "
            "persistent clients subscribe again); the file is left as it is");
      }
    } else {
      set_native("no-storage", "yes", file_where);
    }
    if (!pid_file_.empty()) set_native("pid-file", pid_file_, pid_file_where_);
    if (packet_limit_ != 0)
      set_native("max-packet-size", std::to_string(packet_limit_), packet_where_);
    // Runs last, after the socket count check, so at most 16 blocks reach it.
    return max_clients(opened);
  }

  // mosquitto counts max_connections per listener; here one limit counts
  // every connection.
  std::string max_clients(const std::vector<const pending_listener*>& opened) {
    int64_t sum = 0;
    const pending_listener* unlimited = nullptr;
    const pending_listener* limited = nullptr;
    for (const pending_listener* l : opened) {
      if (l->max_connections > 0) {
        sum += l->max_connections;
        limited = l;
      } else {
        unlimited = l;
      }
    }
    if (limited == nullptr) {
      for (const pending_listener* l : opened) {
        if (l->max_connections == -1) {
          out_.warnings.push_back(l->max_connections_where +
                                  "max_connections -1: no limit in mosquitto; brelvane-mqttd "
                                  "bounds connections, at 1020 unless --max-clients N says more");
          break;
        }
      }
      return {};
    }
    const std::string& where = limited->max_connections_where;
    if (unlimited != nullptr) {
      out_.warnings.push_back(where +
                              "max_connections limits one listener in mosquitto, while other "
                              "listeners here have no limit; brelvane-mqttd has one limit for "
                              "every connection, and keeps it at 1020 unless --max-clients N "
                              "says otherwise");
      return {};
    }
    if (opened.size() > 1) {
      out_.warnings.push_back(where +
                              "max_connections limits one listener in mosquitto; brelvane-mqttd "
                              "has one limit for every connection, here their sum, " +
                              std::to_string(std::min(sum, MAX_CLIENTS)));
    }
    set_native("max-clients", std::to_string(std::min(sum, MAX_CLIENTS)), where);
    return {};
  }

  // reader_ and out_ are references, so both must outlive the translator.
  const config_reader& reader_;
  mosquitto_translation& out_;
  size_t included_ = 0;
  bool per_listener_ = false;
  std::string per_listener_where_;
  // In file order. finish opens them in this order, after the default listener if that opens.
  std::vector<pending_listener> listeners_;
  // Null until a listener option, port, bind_address or security option before the first listener
  // line needs the default listener.
  std::unique_ptr<pending_listener> default_;
  bool default_given_ = false;
  security global_;
  bool persistence_ = false;
  std::string persistence_location_, persistence_where_;
  std::string pid_file_, pid_file_where_;
  // 0 means no line set a packet limit, so max-packet-size is not written.
  int64_t packet_limit_ = 0;
  std::string packet_where_;
};

}  // namespace

// The first position where the bytes differ decides. If they differ as lowercase letters, the
// lower one comes first; if they differ only in case, the uppercase one comes first. When one name
// is a prefix of the other, the shorter comes first. So "A.conf" precedes "a.conf", which precedes
// "B.conf".
bool include_order(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    const int la = std::tolower(ca);
    const int lb = std::tolower(cb);
    if (la != lb) return la < lb;
    if (ca != cb) return std::isupper(ca) != 0;
  }
  return a.size() < b.size();
}

// Only the first line that is neither blank nor a comment decides. An option word holding '=', or
// a value starting with '=', means the file is not mosquitto text: "port 1883" gives true, while
// "port = 1883" and "port=1883" give false. Text with only comments or blanks gives false.
bool is_mosquitto_text(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t gap = line.find_first_of(BLANKS);
    const std::string_view option = line.substr(0, gap);
    if (option.find('=') != std::string_view::npos) return false;
    return gap == std::string_view::npos || !trim(line.substr(gap)).starts_with('=');
  }
  return false;
}

// out is cleared before a fresh translator runs, and cleared again on error, warnings included, so
// a caller never sees a partial translation.
std::string translate_mosquitto(const std::string& path, std::string_view text,
                                const config_reader& reader, mosquitto_translation& out) {
  out = {};
  translator t(reader, out);
  std::string error = t.run(path, text);
  if (!error.empty()) out = {};
  return error;
}

}  // namespace bvm::mqttd
