// mosquitto.conf's options, as mosquitto.conf(5) of mosquitto 2.0 lists them.
#include "mosquitto_options.h"

namespace bvm::mqttd {
namespace {

using k = mosquitto_kind;

// Said of every bridge option.
constexpr std::string_view BRIDGE_MEANING = "a bridge to another broker";
// The advice shared by every row of the Bridges section, so each bridge option gives the same
// text. That section also holds generic names such as address, topic, username and password, so
// any of these in a mosquitto.conf is treated as a bridge option. Each bridge row names "bridges"
// as its native counterpart, so the same name written into a native file is pointed at the bridges
// option.
constexpr std::string_view BRIDGE_INSTEAD =
    "bridges are described in JSON here: give them with --bridges FILE (docs/scaling.md shows "
    "the keys); starting without them would leave the messages they carry undelivered";

// The advice shared by the five plugin rows: auth_plugin, plugin, global_plugin and the prefixes
// auth_opt_ and plugin_opt_. All five are of kind refuse rather than warn, because a broker
// started without the plugin would let in clients the plugin turns away. The text offers two ways
// to get the same checks here: a password file with an acl_file, or host decisions when the
// library is embedded.
constexpr std::string_view PLUGIN_INSTEAD =
    "brelvane-mqttd loads no plugins, and starting without this one would let in the clients "
    "it refuses: give the users in a password file (password_file) and the rules in an "
    "acl_file, or embed the library and decide each CONNECT in the host (docs/security.md, "
    "\"Host decisions on CONNECT\")";

// One row per mosquitto option. The fields are, in order: name, kind, quiet_value, meaning,
// instead and native. Rows of kind read leave meaning and instead empty, since those two are told
// only for warn and refuse. native feeds the hint shown when a mosquitto name is written into a
// native file, e.g. persistence points to "storage, or no-storage", and both message_size_limit
// and max_packet_size point to max-packet-size. Under quiet_value's rule, "max_qos 2" passes
// unremarked while any other max_qos value is told.
constexpr mosquitto_option OPTIONS[] = {
    // Listeners.
    {"listener", k::read, {}, {}, {}, "port, ws-port, tls-port, wss-port and bind"},
    {"port", k::read, {}, {}, {}, "port"},
    {"bind_address", k::read, {}, {}, {}, "bind"},
    {"protocol", k::read, {}, {}, {}, "ws-port"},
    {"socket_domain", k::read, {}, {}, {}, "bind"},
    {"max_connections", k::read, {}, {}, {}, "max-clients"},
    {"certfile", k::read, {}, {}, {}, "tls-cert"},
    {"keyfile", k::read, {}, {}, {}, "tls-key"},
    {"cafile", k::read, {}, {}, {}, "tls-ca"},
    {"require_certificate", k::read, {}, {}, {}, "tls-require-client-cert"},
    {"use_identity_as_username", k::read, {}, {}, {}, ""},
    {"tls_version", k::read, {}, {}, {}, ""},
    {"ciphers", k::read, {}, {}, {}, ""},
    {"ciphers_tls1.3", k::read, {}, {}, {}, ""},
    {"capath",
     k::refuse,
     {},
     "a folder of CA certificates that client certificates must chain to",
     "brelvane-mqttd takes the CAs as one file, and starting without them would check client "
     "certificates against no CA: put them into one PEM file (cat DIR/*.pem > ca.pem) and "
     "give it as cafile",
     "tls-ca"},
    {"http_dir",
     k::warn,
     {},
     "files served over HTTP on a WebSocket listener",
     "this program serves no files on its MQTT listeners; its own dashboard is --http PORT",
     ""},
    {"mount_point",
     k::refuse,
     {},
     "a topic prefix that keeps this listener's clients in their own part of the topic tree",
     "brelvane-mqttd has no mount points, and starting without it would let these clients "
     "read and write every topic: separate them with an acl_file (pattern rules with %u or "
     "%c), or run a broker of their own",
     ""},
    {"bind_interface",
     k::refuse,
     {},
     "listening on the addresses of one network interface only",
     "brelvane-mqttd binds addresses, and starting without it would listen on every "
     "interface: give the interface's address instead (listener PORT ADDRESS)",
     "bind"},
    {"max_qos", k::warn, "2", "the highest QoS this listener's clients may publish with",
     "clients may publish at QoS 2 here; --protocol basic refuses QoS 2 for the whole broker", ""},
    {"max_topic_alias",
     k::warn,
     {},
     "how many topic aliases a level 5 client may set up",
     "brelvane-mqttd allows 16 per client",
     ""},
    {"use_username_as_clientid", k::refuse, "false",
     "a client's user name used as its client id, so one user cannot take over another's "
     "session",
     "brelvane-mqttd keeps the client id a client gives, and starting without it would let a "
     "client take over any session whose id it knows: restrict client ids with acl_file "
     "patterns (%c) or leave the option out",
     ""},
    {"use_subject_as_username", k::refuse, "false",
     "the whole subject of a client certificate used as the user name",
     "brelvane-mqttd can use the certificate's CN (use_identity_as_username), and starting "
     "without it would give these clients other user names than the access rules expect",
     ""},
    {"crlfile",
     k::refuse,
     {},
     "a list of revoked client certificates",
     "brelvane-mqttd reads no revocation lists, and starting without it would accept revoked "
     "certificates: issue certificates from a CA whose revoked ones no longer chain (a new "
     "intermediate), or leave the option out once none is revoked",
     ""},
    {"dhparamfile",
     k::warn,
     {},
     "Diffie-Hellman parameters for DHE key exchange",
     "brelvane-mqttd offers ECDHE key exchange, which needs none",
     ""},
    {"tls_engine",
     k::refuse,
     {},
     "an OpenSSL engine that holds the private key",
     "brelvane-mqttd reads the key from a PEM file, and could not serve TLS without it: "
     "export the key to a file for keyfile",
     ""},
    {"tls_engine_kpass_sha1",
     k::refuse,
     {},
     "the password of a key held by an OpenSSL engine",
     "brelvane-mqttd reads the key from a PEM file, and could not serve TLS without it: "
     "export the key to a file for keyfile",
     ""},
    {"tls_keyform", k::refuse, "pem", "a private key held by an OpenSSL engine",
     "brelvane-mqttd reads the key from a PEM file, and could not serve TLS without it: "
     "export the key to a file for keyfile",
     ""},
    {"psk_hint",
     k::refuse,
     {},
     "TLS with pre-shared keys on this listener",
     "brelvane-mqttd has no pre-shared-key TLS, and starting without it would leave this "
     "listener without its encryption and its check of the clients: use certificates "
     "(certfile, keyfile, and cafile with require_certificate for the clients)",
     ""},
    {"psk_file",
     k::refuse,
     {},
     "the pre-shared keys of TLS-PSK listeners",
     "brelvane-mqttd has no pre-shared-key TLS, and starting without it would leave those "
     "listeners without their check of the clients: use certificates",
     ""},
    {"websockets_log_level", k::warn, {}, "libwebsockets' own log", "there is none here", ""},
    {"websockets_headers_size",
     k::warn,
     {},
     "the room for a WebSocket upgrade request's headers",
     "brelvane-mqttd takes requests of up to 8 KiB",
     ""},

    // Security.
    {"password_file", k::read, {}, {}, {}, "password-file"},
    {"acl_file", k::read, {}, {}, {}, "acl-file"},
    {"allow_anonymous", k::read, {}, {}, {}, "allow-anonymous"},
    {"per_listener_settings", k::read, {}, {}, {}, ""},
    {"auth_plugin",
     k::refuse,
     {},
     "a plugin that decides who may connect and what they may do",
     PLUGIN_INSTEAD,
     ""},
    {"plugin",
     k::refuse,
     {},
     "a plugin that decides who may connect and what they may do",
     PLUGIN_INSTEAD,
     ""},
    {"global_plugin",
     k::refuse,
     {},
     "a plugin that decides who may connect and what they may do",
     PLUGIN_INSTEAD,
     ""},
    {"auth_opt_", k::refuse, {}, "an option of an authentication plugin", PLUGIN_INSTEAD, ""},
    {"plugin_opt_", k::refuse, {}, "an option of a plugin", PLUGIN_INSTEAD, ""},
    {"auth_plugin_deny_special_chars", k::warn, "true",
     "whether a plugin is asked about client ids and user names with + or #",
     "there are no plugins here; the access rules refuse such names in patterns", ""},
    {"clientid_prefixes",
     k::refuse,
     {},
     "only clients whose id starts with this prefix connect",
     "brelvane-mqttd has no such check, and starting without it would let every client id "
     "in: require credentials (password_file, allow_anonymous false) instead",
     ""},
    {"allow_zero_length_clientid", k::warn, "true",
     "whether a client may connect without a client id and get one from the broker",
     "brelvane-mqttd gives one to such a client, as MQTT allows", ""},
    {"auto_id_prefix",
     k::warn,
     {},
     "the prefix of the client ids the broker makes up",
     "brelvane-mqttd makes up ids of its own form",
     ""},
    {"check_retain_source", k::warn, "false",
     "a retained message is checked against its publisher's current rights before each "
     "delivery",
     "brelvane-mqttd checks the reader's rights only: delete a retained message whose "
     "publisher lost the right to it (the dashboard's delete, or an empty retained publish)",
     ""},

    // Storage.
    {"persistence", k::read, {}, {}, {}, "storage, or no-storage"},
    {"persistence_location", k::read, {}, {}, {}, "storage"},
    {"persistence_file",
     k::warn,
     {},
     "the name of mosquitto's state file in persistence_location",
     "brelvane-mqttd keeps its own files there (retained.json, sessions.json), whatever the name",
     ""},
    {"autosave_interval", k::read, {}, {}, {}, ""},
    {"autosave_on_changes", k::read, {}, {}, {}, ""},
    {"persistent_client_expiration",
     k::warn,
     {},
     "persistent sessions of clients away longer than this are removed",
     "brelvane-mqttd keeps them until max-sessions (10000) evicts the least recently seen; a "
     "level 5 client's own session expiry is honoured",
     "max-sessions"},
    {"queue_qos0_messages", k::refuse, "false",
     "QoS 0 messages are queued for persistent clients while they are away",
     "brelvane-mqttd queues only QoS 1 and 2 messages, as MQTT says, and starting without it "
     "would drop the QoS 0 messages these clients expect: publish what they must get at QoS 1",
     ""},

    // Limits.
    {"max_queued_messages", k::read, {}, {}, {}, "max-queued-messages"},
    {"max_queued_bytes", k::read, {}, {}, {}, "max-queued-bytes"},
    {"max_inflight_messages",
     k::warn,
     {},
     "how many QoS 1 and 2 messages are in flight to one client at once",
     "brelvane-mqttd keeps in flight as many as a level 5 client's Receive Maximum allows and "
     "does not limit level 4 clients",
     ""},
    {"max_inflight_bytes", k::warn, "0", "how many bytes of QoS 1 and 2 messages are in flight",
     "brelvane-mqttd has no such limit", ""},
    {"message_size_limit", k::read, {}, {}, {}, "max-packet-size"},
    {"max_packet_size", k::read, {}, {}, {}, "max-packet-size"},
    {"max_keepalive", k::warn, "65535", "the longest keep-alive a level 5 client is granted",
     "brelvane-mqttd grants what the client asks for", ""},
    {"memory_limit", k::warn, "0", "a cap on the memory the broker allocates",
     "brelvane-mqttd bounds memory through its other limits (max-client-output, "
     "max-queued-messages and max-queued-bytes, max-retained-messages and max-retained-bytes, "
     "max-sessions)",
     ""},
    {"retain_available", k::warn, "true",
     "false: retained messages are not supported and clients that send one are disconnected",
     "brelvane-mqttd keeps retained messages; max-retained-messages and max-retained-bytes "
     "bound them",
     "max-retained-messages"},
    {"upgrade_outgoing_qos", k::warn, "false",
     "messages are delivered at the subscription's QoS even when published at a lower one",
     "brelvane-mqttd delivers at the lower of the two, as MQTT says", ""},
    // MQTT's one copy per client, which is what this broker delivers.
    {"allow_duplicate_messages", k::read, {}, {}, {}, ""},
    {"set_tcp_nodelay", k::warn, "true", "Nagle's algorithm on client sockets",
     "brelvane-mqttd turns it off (TCP_NODELAY) on every client socket", ""},
    {"sys_interval", k::read, {}, {}, {}, "sys-interval"},

    // Files, logging and the process.
    {"include_dir", k::read, {}, {}, {}, ""},
    {"pid_file", k::read, {}, {}, {}, "pid-file"},
    {"log_dest", k::read, {}, {}, {}, ""},
    {"log_type", k::read, {}, {}, {}, ""},
    {"connection_messages", k::warn, "false", "a log line for each client that connects or leaves",
     "brelvane-mqttd counts connections and disconnections by reason in its metrics (--http "
     "PORT, /metrics) instead",
     ""},
    {"log_timestamp",
     k::warn,
     {},
     "a time stamp on each log line",
     "brelvane-mqttd's lines carry none; the journal (or a redirection through ts) adds it",
     ""},
    {"log_timestamp_format",
     k::warn,
     {},
     "the form of the log's time stamps",
     "brelvane-mqttd's lines carry none; the journal (or a redirection through ts) adds it",
     ""},
    {"log_facility",
     k::warn,
     {},
     "the syslog facility of the log",
     "brelvane-mqttd writes to standard output and error; under systemd the journal keeps "
     "them",
     ""},
    {"user",
     k::warn,
     {},
     "the user mosquitto switches to when started as root",
     "brelvane-mqttd runs as the user that starts it: start it as that user (User= or the "
     "packaged unit's DynamicUser= under systemd, runuser -u USER -- brelvane-mqttd ... "
     "elsewhere)",
     ""},

    // Bridges.
    {"connection", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"address", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"addresses", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"topic", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_alpn", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_attempt_unsubscribe", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_bind_address", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_cafile", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_capath", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_certfile", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_identity", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_insecure", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_keyfile", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_max_packet_size", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_outgoing_retain", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_protocol_version", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_psk", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_require_ocsp", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"bridge_tls_version", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"cleansession", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"local_cleansession", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"clientid", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"keepalive_interval", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"idle_timeout", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"local_clientid", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"local_password", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"local_username", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"notifications", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"notifications_local_only", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"notification_topic", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"password", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"remote_clientid", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"remote_password", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"remote_username", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"restart_timeout", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"round_robin", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"start_type", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"threshold", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"try_private", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
    {"username", k::bridge, {}, BRIDGE_MEANING, BRIDGE_INSTEAD, "bridges"},
};

}  // namespace

// Finds an option by a linear scan of the table and returns the first row that matches. Only
// auth_opt_ and plugin_opt_ are prefix rows, and no exact name in the table starts with either of
// them, so the order of the rows never changes the result. Names are compared byte for byte:
// "Port" or "PORT" finds nothing.
const mosquitto_option* find_mosquitto_option(std::string_view name) {
  // The table is a few hundred short rows and is read once for each option met, so a plain scan is
  // used rather than an index.
  for (const mosquitto_option& o : OPTIONS) {
    // A trailing underscore is what marks a prefix row. No exact option name ends in one, so only
    // the two plugin-option prefixes take the starts_with branch.
    const bool prefix = o.name.ends_with('_');
    // Example: "auth_opt_db_host" starts with "auth_opt_" and is longer, so it matches. A bare
    // "auth_opt_" matches nothing, because the size test needs at least one byte after the prefix.
    // "plugin_opt_x" cannot match the row "plugin", which is compared exactly, and matches the
    // prefix row "plugin_opt_" further down instead.
    if (prefix ? name.starts_with(o.name) && name.size() > o.name.size() : name == o.name) {
      // The pointer is into a static constexpr table, so callers may keep it for the life of the
      // program without copying the row.
      return &o;
    }
  }
  // Null means a name that mosquitto's option list does not hold. mosquitto_hint then adds nothing
  // to an unknown-option fault, and mosquitto_line_hint gives no hint for the line.
  return nullptr;
}

}  // namespace bvm::mqttd
