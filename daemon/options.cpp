// brelvane-mqttd's command line: parsing, checks between options, usage text.
#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "config_file.h"
#include "journal.h"
#include "mosquitto_config.h"
#include "mosquitto_options.h"
#include "render.h"

namespace bvm::mqttd {

// Formats like printf into any stream. The count vfprintf returns is discarded, so callers learn
// nothing of a short or failed write. va_start and va_end bracket the single use of args, as the
// varargs rules require.
void print(std::FILE* to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(to, format, args);
  va_end(args);
}

// Writes the whole manual in one fputs call, which copies bytes without interpreting them, so the
// % signs in the examples need no escaping. The text is kept by hand beside OPTIONS and apply(),
// and nothing derives one from the other. An option added to the table, or a range changed in
// apply(), needs its paragraph here changed as well.
void print_usage(std::FILE* out) {
  // One block of text per section; the program name is written out since
  // printf arguments would have to be counted by hand for every example.
  (void)std::fputs(
      "NAME\n"
      "    brelvane-mqttd - run the brelvane-mqtt broker as a standalone program\n"
      "\n"
      "SYNOPSIS\n"
      "    brelvane-mqttd [-c|--config FILE] [-p|--port N] [--ws-port N] [--users FILE]\n"
      "                   [--password-file FILE] [--acl-file FILE]\n"
      "                   [--allow-anonymous true|false] [--protocol full|basic]\n"
      "                   [--bind ADDR]... [--websocket-path PATH] [--bridges FILE]\n"
      "                   [--tls-port N] [--wss-port N] [--tls-cert FILE --tls-key FILE\n"
      "                   [--tls-ca FILE [--tls-require-client-cert]]]\n"
      "                   [--max-clients N] [--connect-timeout-ms N] [--max-packet-size N]\n"
      "                   [--max-client-output N] [--max-retained-messages N]\n"
      "                   [--max-retained-bytes N] [--max-subscriptions-per-client N]\n"
      "                   [--max-filters-per-subscribe N]\n"
      "                   [--max-publish-rate N] [--max-publish-bytes-rate N]\n"
      "                   [--max-auth-failures-per-address N] [--auth-failure-window-ms N]\n"
      "                   [--tls-handshake-threads N]\n"
      "                   [--max-sessions N] [--evict-sessions true|false]\n"
      "                   [--max-queued-messages N]\n"
      "                   [--max-queued-bytes N] [--history-size N] [--receive-size N]\n"
      "                   [--listen-backlog N] [--sys-interval N]\n"
      "                   [--max-pending-connects N] [--max-pending-connects-per-address N]\n"
      "                   [--http PORT [--http-bind ADDR] [--http-token TOKEN]\n"
      "                    [--http-workers N] [--http-connections-per-address N]\n"
      "                    [--http-timeout-ms N]]\n"
      "                   [--storage DIR | --no-storage] [--no-persistence] [--log]\n"
      "                   [--retention-days N] [--max-total-mb N] [--max-file-mb N]\n"
      "                   [-v|--watch [--watch-queue N]] [-q|--quiet | --status-interval N]\n"
      "                   [--pid-file FILE]\n"
      "    brelvane-mqttd -h|--help | -V|--version\n"
      "\n"
      "DESCRIPTION\n"
      "    Serves MQTT 3.1.1 and 5.0 over TCP and, unless turned off, over\n"
      "    WebSocket, until it receives SIGINT (Ctrl-C) or SIGTERM; then it\n"
      "    stops the HTTP server, closes every connection, writes what storage\n"
      "    still holds (the last log records and a final snapshot) and exits.\n"
      "    It is closed until its operator opens it: with credentials (--users\n"
      "    or --password-file) clients without a user name are refused unless\n"
      "    --allow-anonymous true; unless every client must so prove who it\n"
      "    is, and without --bind, it listens on 127.0.0.1 only, so that an\n"
      "    open broker is not reachable from other machines by accident. A\n"
      "    line at start says who may connect to which listeners.\n"
      "\n"
      "    By default the retained messages and the persistent sessions are\n"
      "    kept in the folder brelvane-data of the working directory, created\n"
      "    when missing, and loaded back at the next start.\n"
      "\n"
      "    With --http, a web dashboard and Prometheus metrics are served on\n"
      "    one more port, on this machine only unless --http-bind says\n"
      "    otherwise. The dashboard's actions (disconnect a client, delete a\n"
      "    retained message, publish) need a token.\n"
      "\n"
      "OPTIONS\n"
      "  Configuration file\n"
      "    -c FILE, --config FILE\n"
      "        Read settings from FILE first (see CONFIGURATION FILE); the\n"
      "        options given on the command line win over the file's. Without\n"
      "        this option no file is read.\n"
      "            brelvane-mqttd --config /etc/brelvane-mqttd/brelvane-mqttd.conf\n"
      "\n"
      "  MQTT listeners\n"
      "    -p N, --port N\n"
      "        TCP port for MQTT, 1-65535 (default 1883).\n"
      "            brelvane-mqttd --port 18830\n"
      "    --ws-port N\n"
      "        TCP port for MQTT over WebSocket, 1-65535, or 0 for no WebSocket\n"
      "        listener (default 9001). A port that cannot be opened is reported\n"
      "        and the broker serves TCP only.\n"
      "            brelvane-mqttd --ws-port 0\n"
      "    --users FILE\n"
      "        Accept only the users listed in FILE, a JSON array\n"
      "        [{\"username\":\"u\",\"password\":\"p\"}, ...] or an object {\"users\":[...]}.\n"
      "        An empty list [] lets in every client that gives a user name; an\n"
      "        empty file is refused.\n"
      "        Without this option every client is let in.\n"
      "            brelvane-mqttd --users /etc/brelvane/users.json\n"
      "    --password-file FILE\n"
      "        Accept a client that gives a user name only with the password\n"
      "        FILE holds for it, in the form mosquitto_passwd writes ($7$ or\n"
      "        $6$ hashes; brelvane-passwd makes such files). Not together with\n"
      "        --users. SIGHUP reads it again.\n"
      "            brelvane-mqttd --password-file /etc/brelvane/passwd\n"
      "    --acl-file FILE\n"
      "        Which user may read and write which topics, in the acl_file form\n"
      "        of mosquitto (see docs/security.md). Without it every topic is\n"
      "        open to every client. SIGHUP reads it again.\n"
      "            brelvane-mqttd --password-file passwd --acl-file acl\n"
      "    --allow-anonymous true|false\n"
      "        Whether a client without a user name may connect. Default:\n"
      "        false with --password-file, --users or a listener naming\n"
      "        clients by their certificates, else true.\n"
      "            brelvane-mqttd --password-file passwd --allow-anonymous false\n"
      "\n"
      "  Protocol\n"
      "    --protocol full|basic\n"
      "        full (the default): QoS 2 end to end and the semantics of MQTT\n"
      "        5.0 (properties, reason codes, session and message expiry, topic\n"
      "        aliases, shared subscriptions) with strict packet rules. basic:\n"
      "        the library's default mode, MQTT 3.1.1 at QoS 0 and 1, level 5\n"
      "        clients served at the framing level, QoS 2 refused, lenient\n"
      "        packet rules (see docs/protocol.md).\n"
      "            brelvane-mqttd --protocol basic\n"
      "\n"
      "    --bind ADDR\n"
      "        Listen on this numeric IPv4 or IPv6 address only, for TCP and\n"
      "        (with a WebSocket port) WebSocket, on the ports above. Give it\n"
      "        again for more addresses (in the config file: one line, the\n"
      "        addresses separated by commas). :: covers IPv6 only, so add\n"
      "        0.0.0.0 for IPv4 as well. Default: every IPv4 address when\n"
      "        every client must prove who it is (credentials, and anonymous\n"
      "        clients refused), else 127.0.0.1. With --bind, a listener that\n"
      "        cannot be opened fails the start.\n"
      "            brelvane-mqttd --bind 127.0.0.1 --bind ::1\n"
      "    --websocket-path PATH\n"
      "        Accept MQTT over WebSocket only on this path (\"/mqtt\"); other\n"
      "        paths get HTTP 404. Default: every path.\n"
      "            brelvane-mqttd --websocket-path /mqtt\n"
      "    --bridges FILE\n"
      "        Bridge to upstream brokers: FILE holds the JSON array of bridges\n"
      "        (docs/scaling.md). Their queues live in the storage folder's\n"
      "        bridges/NAME/ (in memory with --no-storage).\n"
      "            brelvane-mqttd --bridges /etc/brelvane/bridges.json\n"
      "\n"
      "    --sys-interval N\n"
      "        Publish the broker's status topics ($SYS/broker/...: clients,\n"
      "        messages and bytes, load averages, retained messages,\n"
      "        subscriptions) every N seconds, 1-86400, or 0 for none (default\n"
      "        10). Only filters that begin with $SYS receive them, under the\n"
      "        --acl-file's read rules; clients cannot publish there.\n"
      "            brelvane-mqttd --sys-interval 60\n"
      "\n"
      "  TLS listeners (next to the plain ones, on the --bind addresses)\n"
      "    --tls-port N\n"
      "        TCP port for MQTT over TLS, 1-65535 (default: none; 8883 is\n"
      "        usual). Needs --tls-cert and --tls-key.\n"
      "            brelvane-mqttd --tls-port 8883 --tls-cert s.pem --tls-key s.key\n"
      "    --wss-port N\n"
      "        TCP port for MQTT over secure WebSocket (wss), 1-65535 (default:\n"
      "        none). Needs --tls-cert and --tls-key.\n"
      "            brelvane-mqttd --wss-port 9443 --tls-cert s.pem --tls-key s.key\n"
      "    --tls-cert FILE, --tls-key FILE\n"
      "        The server's certificate chain (PEM: its certificate, then the\n"
      "        intermediates) and its private key (PEM). They are read at start\n"
      "        and again on SIGHUP; a key that does not match the certificate\n"
      "        stops the start, and at SIGHUP keeps the certificate in use.\n"
      "    --tls-ca FILE\n"
      "        Ask clients for a certificate and accept only one that chains to\n"
      "        a CA in FILE (PEM); a client without one is still let in unless\n"
      "        --tls-require-client-cert is given. Here tls.conf sets the port,\n"
      "        the certificate and the key:\n"
      "            brelvane-mqttd -c tls.conf --tls-ca ca.pem\n"
      "    --tls-require-client-cert\n"
      "        Refuse, in the TLS handshake, a client without a valid certificate.\n"
      "        Needs --tls-ca; here tls.conf names it too:\n"
      "            brelvane-mqttd -c tls.conf --tls-require-client-cert\n"
      "\n"
      "  Limits (checked by the library at start)\n"
      "    --max-clients N\n"
      "        Connections at once, 1-1000000 (default 1020); one more is\n"
      "        closed at accept. Raise the process's file limit to match.\n"
      "            brelvane-mqttd --max-clients 5000\n"
      "    --connect-timeout-ms N\n"
      "        Time from accept to CONNECT, 100-3600000 ms (default 10000).\n"
      "            brelvane-mqttd --connect-timeout-ms 3000\n"
      "    --max-packet-size N\n"
      "        Largest packet accepted, in bytes after its fixed header,\n"
      "        64-268435455 (default 1048576).\n"
      "            brelvane-mqttd --max-packet-size 65536\n"
      "    --max-client-output N\n"
      "        Bytes waiting for a client before it is cut off as a slow\n"
      "        consumer, 1024-4294967296 (default 8388608).\n"
      "            brelvane-mqttd --max-client-output 1048576\n"
      "    --max-retained-messages N, --max-retained-bytes N\n"
      "        Retained topics and their payload bytes kept at most (defaults\n"
      "        100000 and 268435456; 0: no limit); a new one past the limit is\n"
      "        not kept, refused with Quota exceeded to a level 5 publisher at\n"
      "        QoS 1 or 2, else routed, and counted in /metrics.\n"
      "            brelvane-mqttd --max-retained-messages 10000\n"
      "            brelvane-mqttd --max-retained-bytes 104857600\n"
      "    --max-subscriptions-per-client N\n"
      "        Topic filters per client; one more is refused in its SUBACK\n"
      "        (default 1000; 0: no limit).\n"
      "            brelvane-mqttd --max-subscriptions-per-client 100\n"
      "    --max-filters-per-subscribe N\n"
      "        Topic filters one SUBSCRIBE or UNSUBSCRIBE may name, 0-1000000\n"
      "        (default 1000; 0: no limit). With --protocol full a request\n"
      "        with more ends the connection (level 5: DISCONNECT Quota\n"
      "        exceeded); the basic protocol reads 32 filters at most anyway.\n"
      "            brelvane-mqttd --max-filters-per-subscribe 100\n"
      "    --max-publish-rate N, --max-publish-bytes-rate N\n"
      "        PUBLISH packets and their bytes one connection may send per\n"
      "        second, each a bucket holding one second's worth, 0-1000000000\n"
      "        and 0-1099511627776 (defaults 5000 and 8388608; 0: no limit).\n"
      "        A client past either is slowed, its socket left unread until\n"
      "        the bucket refills; nothing it sent is dropped or refused, and\n"
      "        its keep-alive counts from the end of the pause. Counted in\n"
      "        brelvane_publish_rate_pauses_total.\n"
      "            brelvane-mqttd --max-publish-rate 100\n"
      "            brelvane-mqttd --max-publish-bytes-rate 0\n"
      "    --max-auth-failures-per-address N, --auth-failure-window-ms N\n"
      "        Failed password checks one source address may have within the\n"
      "        window, 0-1000000 (default 100; 0: no limit), and the window,\n"
      "        1000-86400000 ms (default 60000). Past the limit a CONNECT from\n"
      "        that address with a user name or password is refused as not\n"
      "        authorised without being checked, until the window that began\n"
      "        with its first failure ends. Clients without credentials are\n"
      "        not affected. Counted in brelvane_auth_failures_refused_total.\n"
      "            brelvane-mqttd --max-auth-failures-per-address 20\n"
      "            brelvane-mqttd --auth-failure-window-ms 300000\n"
      "    --tls-handshake-threads N\n"
      "        Threads that run the TLS listeners' handshakes, 0-64 (default 2;\n"
      "        0: the network thread runs them), so that clients reconnecting\n"
      "        over TLS in a crowd do not stall the connected ones.\n"
      "            brelvane-mqttd --tls-handshake-threads 4\n"
      "    --max-sessions N\n"
      "        Persistent sessions kept, 1-1000000 (default 10000). A client\n"
      "        that would add one more is refused (CONNACK Quota exceeded, or\n"
      "        server unavailable at level 4); no stored session is dropped\n"
      "        for it unless --evict-sessions true.\n"
      "            brelvane-mqttd --max-sessions 500\n"
      "    --evict-sessions true|false\n"
      "        true: a new persistent session past --max-sessions evicts the\n"
      "        stored session seen least recently instead (default false).\n"
      "            brelvane-mqttd --evict-sessions true\n"
      "    --max-queued-messages N, --max-queued-bytes N\n"
      "        Messages and payload bytes queued for one persistent session\n"
      "        whose client is away (defaults 1000 and 4194304).\n"
      "            brelvane-mqttd --max-queued-messages 100\n"
      "            brelvane-mqttd --max-queued-bytes 1048576\n"
      "    --history-size N\n"
      "        Messages the broker's history keeps for the dashboard and the\n"
      "        reports, 1-1000000 (default 500).\n"
      "            brelvane-mqttd --history-size 5000\n"
      "    --receive-size N\n"
      "        Most bytes one receive takes from a client's socket over plain\n"
      "        TCP, 8192-1048576 (default 8192). Larger: fewer system calls for\n"
      "        clients that send in bulk, and up to twice N of memory held by a\n"
      "        client left with part of a packet.\n"
      "            brelvane-mqttd --receive-size 65536\n"
      "    --listen-backlog N\n"
      "        Connections each listener holds until they are accepted,\n"
      "        0-65535 (default 4096; 0: 128 for TCP, 64 for WebSocket); the\n"
      "        kernel caps it at net.core.somaxconn. Beyond it the SYNs of a\n"
      "        burst of connections (clients reconnecting at once, or an\n"
      "        attacker reopening many) wait a second or more for their\n"
      "        retransmission.\n"
      "            brelvane-mqttd --listen-backlog 4096\n"
      "    --max-pending-connects N, --max-pending-connects-per-address N\n"
      "        Connections that have not yet sent their CONNECT, at most, in all\n"
      "        and from one address, 0-1000000 (defaults 256 and 64; 0: no\n"
      "        limit). At a limit, or at --max-clients, the oldest of them is\n"
      "        closed to make room: sockets that never speak cannot keep real\n"
      "        clients out. Counted in brelvane_pending_connects_closed_total.\n"
      "            brelvane-mqttd --max-pending-connects 1000\n"
      "            brelvane-mqttd --max-pending-connects-per-address 256\n"
      "\n"
      "  HTTP dashboard and metrics\n"
      "    --http PORT\n"
      "        Serve the dashboard and the metrics over HTTP on PORT, 1-65535\n"
      "        (default: no HTTP server). A port that cannot be opened ends the\n"
      "        program at start, before the broker starts, with exit status 1.\n"
      "            brelvane-mqttd --http 8080\n"
      "    --http-bind ADDR\n"
      "        The numeric IPv4 or IPv6 address the HTTP server listens on\n"
      "        (default 127.0.0.1, this machine only); 0.0.0.0 or :: for every\n"
      "        address. Reading needs no authentication and shows every topic\n"
      "        and payload: open it only to a trusted network. On a loopback\n"
      "        address it answers only requests that name the host as localhost\n"
      "        or by address, so that web pages of other sites cannot read it\n"
      "        through a DNS name that points to this machine.\n"
      "            brelvane-mqttd --http 8080 --http-bind 0.0.0.0\n"
      "    --http-token TOKEN\n"
      "        The token the dashboard's actions must carry (in the header\n"
      "        X-Brelvane-Token), 16 to 256 printable ASCII characters without\n"
      "        blanks. Without it a random token is made at every start and\n"
      "        printed on stderr. Prefer the config file to the command line,\n"
      "        which other users of the machine can read.\n"
      "            brelvane-mqttd --http 8080 --http-token \"$(cat /etc/brelvane/token)\"\n"
      "    --http-workers N\n"
      "        Threads serving HTTP connections, at most, 1-1024 (default 64),\n"
      "        made as connections need them. When all are busy, the oldest\n"
      "        connection still waiting for its request is closed to free one,\n"
      "        so idle and slow clients cannot silence the metrics.\n"
      "            brelvane-mqttd --http 8080 --http-workers 16\n"
      "    --http-connections-per-address N\n"
      "        HTTP connections served at once from one address, 0-1024\n"
      "        (default 16; 0: no bound). Beyond it the oldest of that\n"
      "        address still waiting for its request is closed.\n"
      "            brelvane-mqttd --http 8080 --http-connections-per-address 4\n"
      "    --http-timeout-ms N\n"
      "        The time a whole request may take to arrive, and a whole\n"
      "        response to be taken, 100-60000 ms (default 5000).\n"
      "            brelvane-mqttd --http 8080 --http-timeout-ms 2000\n"
      "\n"
      "  Storage\n"
      "    --storage DIR\n"
      "        Keep storage files in DIR (default brelvane-data), a UTF-8 path of\n"
      "        at most 959 bytes; missing folders are created. A folder that\n"
      "        cannot be created or written turns storage off for this run, with\n"
      "        a warning; the broker still starts.\n"
      "            brelvane-mqttd --storage /var/lib/brelvane\n"
      "    --no-storage\n"
      "        Keep nothing on disk: retained messages and sessions last only as\n"
      "        long as the process. No folder is created.\n"
      "            brelvane-mqttd --no-storage\n"
      "    --no-persistence\n"
      "        Do not load or write the snapshots of retained messages and\n"
      "        sessions (retained.json, sessions.json). Alone, this leaves\n"
      "        nothing to store; with --log only the message log is written.\n"
      "            brelvane-mqttd --no-persistence --log\n"
      "    --log\n"
      "        Also append every routed message to a daily log file in the\n"
      "        storage folder, one JSON object per line (YYYY-MM-DD.jsonl, then\n"
      "        YYYY-MM-DD.2.jsonl and so on once a part reaches --max-file-mb).\n"
      "            brelvane-mqttd --log\n"
      "    --retention-days N\n"
      "        Delete log files older than N days; 0 keeps them regardless of\n"
      "        age (default 30).\n"
      "            brelvane-mqttd --log --retention-days 7\n"
      "    --max-total-mb N\n"
      "        Delete the oldest log files while all of them together exceed N\n"
      "        MiB; 0 for no limit (default 1024). The open file is never\n"
      "        deleted.\n"
      "            brelvane-mqttd --log --max-total-mb 200\n"
      "    --max-file-mb N\n"
      "        Continue a day's log in a new part file once the current one\n"
      "        reaches N MiB; 0 for one file per day (default 64).\n"
      "            brelvane-mqttd --log --max-file-mb 16\n"
      "\n"
      "  Output\n"
      "    -v, --watch\n"
      "        Print every routed message as it arrives, one line each:\n"
      "            14:03:07 [sensor-7] home/kitchen/temp (qos 1, retained): 21.5\n"
      "        that is the time it was routed, the publisher's client id\n"
      "        (\"broker\" for the broker's own), the topic, the QoS offered and\n"
      "        the retain flag, then the payload. Text is shown as it is, with\n"
      "        line breaks and tabs as \\n, \\r and \\t, and cut after 100\n"
      "        characters with a \"…(N bytes)\" marker. Other payloads are shown\n"
      "        as \"hex\" and their first 16 bytes (zero bytes and bytes that\n"
      "        are not UTF-8 included). The broker pushes each message to the\n"
      "        program as it routes it; when the program falls behind by more\n"
      "        than --watch-queue messages, the oldest are dropped and a line\n"
      "        \"(N messages not shown)\" says how many.\n"
      "            brelvane-mqttd --watch\n"
      "    --watch-queue N\n"
      "        Messages (and connection events, with --http) the program may\n"
      "        fall behind by before the oldest are dropped, 1-100000000\n"
      "        (default 65536, and at most 64 MiB of topics and payloads).\n"
      "            brelvane-mqttd --watch --watch-queue 1000\n"
      "    -q, --quiet\n"
      "        No status line.\n"
      "            brelvane-mqttd --quiet --watch\n"
      "    --status-interval N\n"
      "        Print the status line every N seconds, 1-3600 (default 5). Given\n"
      "        explicitly, the line is printed also when the output is not a\n"
      "        terminal (a log file, a service journal).\n"
      "            brelvane-mqttd --status-interval 60 >> broker.log\n"
      "\n"
      "  General\n"
      "    --pid-file FILE\n"
      "        Write the program's process id to FILE at start (a file that\n"
      "        cannot be written stops the start) and remove it at the stop.\n"
      "            brelvane-mqttd --pid-file /run/brelvane-mqttd.pid\n"
      "    -h, --help\n"
      "        Print this text and exit.\n"
      "            brelvane-mqttd --help | less\n"
      "    -V, --version\n"
      "        Print the version and exit.\n"
      "            brelvane-mqttd --version\n"
      "\n"
      "    A value may also be given as --option=VALUE, or right after a short\n"
      "    option (-p1883). When an option is given twice, the last one counts.\n"
      "\n"
      "CONFIGURATION FILE\n"
      "    One setting per line, as 'option = value', where option is the long\n"
      "    name of a command-line option without its dashes. Blank lines and\n"
      "    lines whose first non-blank character is # are ignored; a # inside\n"
      "    a value belongs to it. The value is the rest of the line, blanks\n"
      "    around it removed, without quotes. Options that take no value on the\n"
      "    command line take yes or no (also true/false, on/off, 1/0). Every\n"
      "    option except config, help and version may appear, each at most\n"
      "    once. A fault stops the program with the file name and line:\n"
      "        brelvane-mqttd.conf:12: unknown option 'prot'\n"
      "    Example:\n"
      "        # MQTT for the house\n"
      "        port = 1883\n"
      "        ws-port = 0\n"
      "        storage = /var/lib/brelvane-mqttd\n"
      "        log = yes\n"
      "        retention-days = 14\n"
      "\n"
      "    A file whose first setting is written 'option value', without '=',\n"
      "    is read as a mosquitto.conf: its listener blocks, TLS, password\n"
      "    file, acl_file, persistence, limits and include_dir folders become\n"
      "    the settings above. An option it holds that this program does not\n"
      "    do as asked is reported with its file and line: as a warning when\n"
      "    leaving it out is harmless, as a refusal to start when the broker\n"
      "    would be more open or lose messages without it (an auth plugin, a\n"
      "    mount point, a bridge). The command line's --port, --ws-port,\n"
      "    --bind, --tls-port and --wss-port replace the file's listeners.\n"
      "        brelvane-mqttd -c /etc/mosquitto/mosquitto.conf\n"
      "\n"
      "HTTP ENDPOINTS\n"
      "    Served with --http, for GET and HEAD (the actions for POST only;\n"
      "    other methods get 405):\n"
      "    /\n"
      "        The dashboard, one self-contained page: the counters, a chart of\n"
      "        the message rate over up to the last hour, the clients, the persistent\n"
      "        sessions, the retained messages, the topic tree, the latest\n"
      "        messages and the storage status, refreshed every second.\n"
      "    /metrics\n"
      "        Every figure of the stats and storage reports, deliveries,\n"
      "        connections and subscriptions followed through the client list,\n"
      "        and the process's CPU, memory and file descriptors, in the\n"
      "        Prometheus text format: names start with brelvane_ (process_ for\n"
      "        the process), counters end in _total, sizes are in bytes and\n"
      "        times in seconds.\n"
      "            curl -s http://127.0.0.1:8080/metrics | grep brelvane_clients\n"
      "    /api/stats, /api/topics, /api/messages, /api/storage\n"
      "        The library's own JSON reports: the counters (with the sockets\n"
      "        the broker listens on added as \"listeners\"), the\n"
      "        topics, the latest routed messages (at most 500, oldest first;\n"
      "        ?limit=N gives only the newest N) and the storage status.\n"
      "            curl -s 'http://127.0.0.1:8080/api/messages?limit=10'\n"
      "    /api/overview, /api/clients, /api/sessions, /api/history,\n"
      "    /api/message, /api/rates, /api/config\n"
      "        What the dashboard reads: everything at once, the connected\n"
      "        clients, the persistent sessions, the messages after an id\n"
      "        (?after=ID&limit=N, with how many were missed), one message\n"
      "        whole (?id=ID), the rate samples of the last hour and the\n"
      "        configuration in force. See docs/operations.md.\n"
      "    /api/publish, /api/disconnect, /api/retained/delete,\n"
      "    /api/sessions/discard (POST)\n"
      "        The actions, with the token in the header X-Brelvane-Token and\n"
      "        a JSON body; 403 without the right token.\n"
      "            curl -s -H \"X-Brelvane-Token: $TOKEN\" -d "
      "'{\"topic\":\"t\",\"payload\":\"1\"}' \\\n"
      "                http://127.0.0.1:8080/api/publish\n"
      "\n"
      "STATUS LINE\n"
      "    When the output is a terminal, a line like this one (folded here)\n"
      "    appears every 5 seconds:\n"
      "        14:03:10 3 clients, in 120 msg/s (4.1 KiB/s), out 35.0 KiB/s,\n"
      "        12 retained, 4 sessions (17 queued)\n"
      "    It gives the connected clients; the messages routed per second (from\n"
      "    clients and from the broker itself) and the bytes per second clients\n"
      "    sent; the bytes per second sent to clients; the retained messages;\n"
      "    the persistent sessions and the messages waiting in their queues,\n"
      "    with \", N dropped\" once full queues have dropped any.\n"
      "\n"
      "EXAMPLES\n"
      "    brelvane-mqttd\n"
      "        MQTT on port 1883, WebSocket on 9001, both on 127.0.0.1 only,\n"
      "        state kept in ./brelvane-data.\n"
      "    brelvane-mqttd --password-file passwd --allow-anonymous false\n"
      "        Every address, and only the users of passwd may connect.\n"
      "    brelvane-mqttd --port 18830 --ws-port 0 --no-storage --watch\n"
      "        A throw-away broker for testing that shows every message.\n"
      "    brelvane-mqttd --storage /var/lib/brelvane --log --retention-days 14\n"
      "        State and a two-week message log in /var/lib/brelvane.\n"
      "    brelvane-mqttd --http 8080 --quiet\n"
      "        The dashboard at http://127.0.0.1:8080/ and metrics for\n"
      "        Prometheus at http://127.0.0.1:8080/metrics.\n"
      "\n"
      "FILES\n"
      "    DIR/retained.json, DIR/sessions.json\n"
      "        The snapshots, each replaced as a whole. A file that cannot be\n"
      "        loaded at start is moved aside as retained.json.corrupt or\n"
      "        sessions.json.corrupt, with a warning.\n"
      "    DIR/YYYY-MM-DD.jsonl, DIR/YYYY-MM-DD.N.jsonl\n"
      "        The daily message log (--log), by local day.\n"
      "\n"
      "ENVIRONMENT\n"
      "    JOURNAL_STREAM  Set by systemd: stderr lines get priority prefixes.\n"
      "    TZ  The local time zone: of the times in --watch lines and the\n"
      "        status line, and of the days that name the log files.\n"
      "    NOTIFY_SOCKET  Set by systemd (Type=notify): READY=1 is sent there once\n"
      "        every listener is open, RELOADING=1 and READY=1 around a reload,\n"
      "        STOPPING=1 at the stop.\n"
      "    WATCHDOG_USEC, WATCHDOG_PID  Set by systemd (WatchdogSec=): WATCHDOG=1\n"
      "        is sent every half of it while the broker runs.\n"
      "    CREDENTIALS_DIRECTORY  Set by systemd (LoadCredential=): the files\n"
      "        tls-key, password-file, users and http-token there set those\n"
      "        options over the configuration file's (a blank one is none);\n"
      "        the command line still wins.\n"
      "\n"
      "SIGNALS\n"
      "    SIGINT, SIGTERM  stop the broker, write the final snapshot, exit 0.\n"
      "    SIGHUP  read the configuration file and the command line again and\n"
      "        apply log, retention-days, max-total-mb, max-file-mb, quiet and\n"
      "        status-interval at once (one left out returns to its default),\n"
      "        and reads the TLS certificate, key and CA files again for the\n"
      "        connections made from then on (connections already made keep\n"
      "        theirs; files that cannot be used are reported and the ones in\n"
      "        use stay). The other settings change only at a restart; a reload\n"
      "        that changes one says so. A file with a fault is reported and\n"
      "        the running settings stay. The password file and the acl file in\n"
      "        force are read again too; one that cannot be read or has a bad\n"
      "        line is reported and the rules in force stay.\n"
      "\n"
      "LOGGING\n"
      "    Errors and warnings go to stderr, one line each, and so do the\n"
      "    dashboard's token made at start and its disconnects and deletes.\n"
      "    When stderr is the systemd journal (JOURNAL_STREAM), each line\n"
      "    starts with its syslog priority (<3> error, <4> warning, <5>\n"
      "    notice) for journalctl -p.\n"
      "\n"
      "EXIT STATUS\n"
      "    0  stopped by SIGINT or SIGTERM\n"
      "    1  the broker could not start or stopped on its own, or the HTTP\n"
      "       port could not be opened\n"
      "    2  bad command line or configuration file, the users file could not\n"
      "       be read, or the storage folder name was refused\n",
      out);
}

// Reports a refusal as two error-priority lines: the message after the program name, then a
// pointer to --help. It returns EXIT_USAGE so the caller can hand it on as the exit status. The
// message is printed as given, so a FILE:LINE: prefix built by the parsing below appears in it
// unchanged.
int usage_error(const std::string& message) {
  report(priority::error, "%s: %s\n", PROGRAM, message.c_str());
  report(priority::error, "Try '%s --help' for more information.\n", PROGRAM);
  return EXIT_USAGE;
}

namespace {

// Parses a decimal integer in [min_value, max_value]; the whole text must be
// digits.
bool parse_int(std::string_view text, int min_value, int max_value, int& out) {
  // from_chars reads an optional minus sign and decimal digits only, with no plus sign, no leading
  // blanks and no 0x. A value that overflows int yields result_out_of_range, and trailing text
  // leaves end short of last. Both are refused, so "80x", " 80" and "99999999999" all fail.
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // The range comes last: "65536" for a port parses, but exceeds the maximum of 65535 and is
  // refused, while "0" passes for ws-port, whose minimum is 0. out is written only on success, so
  // a refused text leaves the earlier value in place.
  if (text.empty() || ec != std::errc() || end != last || value < min_value || value > max_value) {
    return false;
  }
  out = value;
  return true;
}

// Whether text can be the dashboard's token (see MIN_HTTP_TOKEN). A fault
// never echoes it: it is a secret, and the fault may end up in a log.
// A whole number from 0 up.
bool parse_count(std::string_view text, int64_t& out) {
  // The 64-bit counterpart of parse_int, used for the limits. "-1" parses but is refused by the
  // sign test, and a number past the int64_t range fails with result_out_of_range. No upper bound
  // is applied here: the number goes into opts.limits as given.
  int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last || value < 0) return false;
  out = value;
  return true;
}

// Searches LIMIT_OPTIONS linearly by long name. The row found supplies the key under which apply()
// stores the number in opts.limits. Null means the option is not a limit, and apply() goes on to
// its remaining branches.
const limit_option* find_limit(std::string_view option) {
  for (const limit_option& l : LIMIT_OPTIONS) {
    if (option == l.option) return &l;
  }
  return nullptr;
}

// The length must lie from MIN_HTTP_TOKEN to MAX_HTTP_TOKEN inclusive, and every byte from '!' to
// '~'.
bool valid_token(std::string_view text) {
  if (text.size() < MIN_HTTP_TOKEN || text.size() > MAX_HTTP_TOKEN) return false;
  for (char ch : text) {
    // ch <= ' ' refuses space and control bytes. Where char is signed it also refuses every byte
    // from 0x80 up, since those are negative. Where char is unsigned those bytes exceed '~'
    // instead. Either way non-ASCII text is refused, and DEL (0x7F) is refused by the second test.
    if (ch <= ' ' || ch > '~') return false;
  }
  return true;
}

// A numeric IPv4 or IPv6 address (an IPv6 one also in brackets), returned
// without brackets; empty when text is not one. Host names are refused:
// one may resolve to several addresses, and the server would listen on only
// the first.
std::string numeric_address(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return {};
  }
  // inet_pton takes a NUL-terminated C string, and a string_view cut out of a larger value need
  // not end in one, hence the copy.
  const std::string address(text);
  // Large enough for the binary form of either family. The converted bytes are never used: only
  // whether conversion succeeded matters.
  unsigned char buf[sizeof(in6_addr)];
  // IPv4 is tried first, then IPv6. The IPv4 form needs four dotted decimal parts, so "127.1"
  // fails both calls, as does a host name such as "localhost".
  if (inet_pton(AF_INET, address.c_str(), buf) == 1 ||
      inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    // The text is returned as written, without brackets, not in a canonical form: "::0001" stays
    // "::0001".
    return address;
  }
  return {};
}

// Every option: its long name (the config file's key), its short letter,
// whether it takes a value and whether a config file may set it.
struct option_def {
  // The option name without its dashes. It is what follows "--" on the command line and serves as
  // the key in a config file, and find_option compares it exactly.
  std::string_view name;
  // The short form written after a single dash, or 0 when there is none. find_letter is never
  // asked for 0, because the byte after '-' in an argument of two or more bytes cannot be NUL.
  char letter;
  // False for switches. read_command_line then refuses a value attached to them, and in a config
  // file they take yes or no instead.
  bool takes_value;
  // False only for config, help and version. read_config_entries and read_translated refuse these
  // three as unknown, so a file can neither name another config file nor make the program print
  // text and exit.
  bool in_file;
};

// Names are unique, and so are the non-zero letters (p, v, q, c, h, V), so the first-match lookups
// below never depend on the order. An option added here also needs its own branch in apply();
// otherwise apply() handles it in its final branch, the one for the log-file numbers.
constexpr option_def OPTIONS[] = {
    {"port", 'p', true, true},
    {"ws-port", 0, true, true},
    {"tls-port", 0, true, true},
    {"wss-port", 0, true, true},
    {"tls-cert", 0, true, true},
    {"tls-key", 0, true, true},
    {"tls-ca", 0, true, true},
    {"tls-require-client-cert", 0, false, true},
    {"users", 0, true, true},
    {"password-file", 0, true, true},
    {"acl-file", 0, true, true},
    {"allow-anonymous", 0, true, true},
    {"evict-sessions", 0, true, true},
    {"protocol", 0, true, true},
    {"http", 0, true, true},
    {"http-bind", 0, true, true},
    {"http-token", 0, true, true},
    {"http-workers", 0, true, true},
    {"http-connections-per-address", 0, true, true},
    {"http-timeout-ms", 0, true, true},
    {"storage", 0, true, true},
    {"no-storage", 0, false, true},
    {"no-persistence", 0, false, true},
    {"log", 0, false, true},
    {"retention-days", 0, true, true},
    {"max-total-mb", 0, true, true},
    {"max-file-mb", 0, true, true},
    {"watch", 'v', false, true},
    {"watch-queue", 0, true, true},
    {"quiet", 'q', false, true},
    {"status-interval", 0, true, true},
    {"pid-file", 0, true, true},
    {"config", 'c', true, false},
    {"help", 'h', false, false},
    {"version", 'V', false, false},
    // The listeners and the limits, handed to the library's configuration.
    {"bind", 0, true, true},
    {"websocket-path", 0, true, true},
    {"bridges", 0, true, true},
    {"max-clients", 0, true, true},
    {"connect-timeout-ms", 0, true, true},
    {"max-packet-size", 0, true, true},
    {"max-client-output", 0, true, true},
    {"max-retained-messages", 0, true, true},
    {"max-retained-bytes", 0, true, true},
    {"max-subscriptions-per-client", 0, true, true},
    {"max-filters-per-subscribe", 0, true, true},
    {"max-publish-rate", 0, true, true},
    {"max-publish-bytes-rate", 0, true, true},
    {"max-auth-failures-per-address", 0, true, true},
    {"auth-failure-window-ms", 0, true, true},
    {"tls-handshake-threads", 0, true, true},
    {"max-sessions", 0, true, true},
    {"max-queued-messages", 0, true, true},
    {"max-queued-bytes", 0, true, true},
    {"history-size", 0, true, true},
    {"receive-size", 0, true, true},
    {"listen-backlog", 0, true, true},
    {"max-pending-connects", 0, true, true},
    {"max-pending-connects-per-address", 0, true, true},
    {"sys-interval", 0, true, true},
};

// Exact, case-sensitive match on the long name. Null is returned for an unknown name, which
// callers turn into an "unknown option" fault; abbreviations are not expanded.
const option_def* find_option(std::string_view name) {
  for (const option_def& def : OPTIONS) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// First row with that short letter. A letter no option has, as in "-x", gives null.
const option_def* find_letter(char letter) {
  for (const option_def& def : OPTIONS) {
    if (def.letter == letter) return &def;
  }
  return nullptr;
}

// One option as given, on the command line or in the file.
struct setting {
  // Points into the static OPTIONS table, so it stays valid for the program's life. Every setting
  // built in this file gets a row found by name or letter, and apply() dereferences it without a
  // null check.
  const option_def* def = nullptr;
  std::string value;  // empty for a switch
  int line = 0;       // in the file; 0 on the command line
  // When set, apply() uses it in place of the source's FILE:LINE. This lets a setting translated
  // from a mosquitto line, or one from a credential, be reported at its own origin.
  std::string where;  // "FILE:LINE: " when it came from another line than `line` says
};

// Where settings come from: their names are shown as written there
// ("--port" on the command line, "port" in the file) and the file's faults
// start with "FILE:LINE: ".
struct source {
  // The config file's path as given to --config. An empty path stands for the command line, so
  // every prefix below comes out empty for it.
  std::string file;  // empty: the command line

  bool is_file() const { return !file.empty(); }
  // Example: name("port") gives "--port" for the command line and "port" for a file, matching the
  // way the user wrote the option.
  std::string name(std::string_view option) const {
    return (is_file() ? "" : "--") + std::string(option);
  }
  std::string at(int line) const {
    return is_file() ? file + ":" + std::to_string(line) + ": " : std::string();
  }
  // Used for faults between two or more lines of one file, such as options that exclude each
  // other, where no single line is to blame.
  std::string whole() const { return is_file() ? file + ": " : std::string(); }
};

// What one source gave explicitly, for the checks between options.
struct given_flags {
  // Set by the first bind of a source, which clears the list an earlier source built. Later binds
  // of the same source append to that list.
  bool binds = false;
  // Set before the value is checked. When the command line sets it, parse_options drops the
  // listeners a mosquitto file gave.
  bool listener = false;  // one of the options that make the listeners
  // Paired with no_storage: check_source refuses storage and no-storage given together in one
  // source.
  bool storage_dir = false;
  bool no_storage = false;
  // These two are read by parse_options only when no HTTP port is set, to name the option that has
  // no effect without it.
  bool http_bind = false;
  bool http_token = false;
  // The long name without dashes, e.g. "http-workers". The caller adds "--", or the file's prefix,
  // when building the fault.
  std::string http_bound;  // the first of the HTTP bounds given
  // quiet and status_interval given together in one source are refused by check_source. Across
  // sources the later one simply wins.
  bool quiet = false;
  bool status_interval = false;
  // Already spelled the way its source writes it ("--log" or "log"), so the fault can quote it as
  // is.
  std::string storage_option;  // the first option that needs storage
};

// Splits the command line into settings; faults are in its form alone
// (unknown options, missing values).
std::string read_command_line(int argc, char** argv, std::vector<setting>& out) {
  // argv[0] is the program's own name, so the scan starts at 1.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    const option_def* def = nullptr;
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // The split is at the first '=': "--http-token=a=b" gives the value "a=b", and "--storage="
      // gives an empty value that still counts as given.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      // Matched exactly, so an abbreviation such as "--prot" is reported as unknown.
      def = find_option(name);
      if (def == nullptr) return "unknown option '" + std::string(argv[i]) + "'";
    } else if (arg.size() >= 2 && arg[0] == '-') {
      // -p 1883 or -p1883; switches one at a time.
      def = find_letter(arg[1]);
      // Bundled switches are not taken: "-vq" is refused because -v takes no value, while "-p1883"
      // passes with 1883 attached.
      if (def == nullptr || (arg.size() > 2 && !def->takes_value)) {
        return "unknown option '" + std::string(argv[i]) + "'";
      }
      if (arg.size() > 2) {
        value = arg.substr(2);
        has_value = true;
      }
    } else {
      // A bare word, and a lone "-" (one byte, so not a short option), are refused, since the
      // program takes no positional arguments.
      return "unexpected argument '" + std::string(arg) + "'";
    }
    // The spelling used in this argument's faults: "--NAME" for long forms, even when written with
    // =VALUE, or the first two bytes, e.g. "-p", for short ones.
    const std::string shown =
        arg.starts_with("--") ? "--" + std::string(def->name) : std::string(arg.substr(0, 2));
    // Only a long switch can still carry a value at this point ("--watch=1"), since a short switch
    // with attached bytes was refused above.
    if (!def->takes_value) {
      if (has_value) return "option '" + shown + "' takes no value";
      out.push_back({def, {}, 0, {}});
      continue;
    }
    // A value that is not attached is taken from the next argument, whatever it looks like.
    // "--port --ws-port" takes "--ws-port" as the port, which apply() then refuses as not a
    // number. At the end of argv the option has no value and is refused.
    if (!has_value) {
      if (i + 1 >= argc) return "option '" + shown + "' needs a value";
      value = argv[++i];
    }
    // Values are not checked here. apply() checks them later, after the config file has been
    // applied, so a file's fault is reported before a bad value on the command line.
    out.push_back({def, std::string(value), 0, {}});
  }
  // Empty means the command line was split without a fault.
  return {};
}

// For a mosquitto option written into the native file: what to write here.
std::string mosquitto_hint(std::string_view name) {
  // Adds to an unknown-option fault of the native file. A mosquitto name with a native counterpart
  // names it, e.g. "password_file" gives " (a mosquitto option; here: password-file)". Another
  // mosquitto name explains how a file comes to be read as a mosquitto.conf. A name mosquitto
  // lacks gets nothing. The leading space lets the hint be appended directly to the fault.
  const mosquitto_option* m = find_mosquitto_option(name);
  if (m == nullptr) return {};
  if (!m->native.empty()) return " (a mosquitto option; here: " + std::string(m->native) + ")";
  return " (a mosquitto option, which has no counterpart among the options of this file; a "
         "file whose first setting is written in mosquitto's own form, 'option value', is read "
         "as a mosquitto.conf)";
}

// For a native file's line that is not "option = value": whether it is a
// line of a mosquitto.conf, which a file is read as only when its first
// setting is one.
std::string mosquitto_line_hint(std::string_view text, int line) {
  for (int n = 1; n < line; ++n) {
    const size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  // Only the line the parser blamed is examined, cut at its newline.
  text = text.substr(0, text.find('\n'));
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text = text.substr(first);
  // The first word ends at a blank, a tab or CR, so files with CRLF line endings still match. For
  // "  listener 8883" the word is "listener", which is a mosquitto option, and the hint follows.
  // For "prot 1" nothing is added.
  if (find_mosquitto_option(text.substr(0, text.find_first_of(" \t\r"))) == nullptr) return {};
  return " (a line in mosquitto's form: a file is read as a mosquitto.conf when its first "
         "setting is written that way, and then every line is)";
}

// The settings a mosquitto.conf was translated into, as the native file's
// would be: each a known option once, a switch only when on.
std::string read_translated(const std::vector<native_setting>& translated,
                            std::vector<setting>& out) {
  // Every translated option must be one a file may set. An unknown one is reported at the
  // mosquitto line it came from, through t.where; the setting's own line stays 0, since where
  // already carries the location.
  for (const native_setting& t : translated) {
    const option_def* def = find_option(t.option);
    if (def == nullptr || !def->in_file) return t.where + "no option '" + t.option + "'";
    // Values pass through unchecked; apply() checks them just as it checks a native file's values.
    if (def->takes_value) {
      out.push_back({def, t.value, 0, t.where});
    } else if (t.value == "yes") {
      out.push_back({def, {}, 0, t.where});
    }
  }
  return {};
}

// Turns the file's entries into settings: known options, each once, and a
// switch written as a yes/no value ("log = yes"; "no" leaves it off).
std::string read_config_entries(const std::vector<config_entry>& entries, const source& from,
                                std::vector<setting>& out) {
  // Each option set so far, with the line that set it, for the duplicate check.
  std::vector<std::pair<std::string_view, int>> seen;
  for (const config_entry& entry : entries) {
    const option_def* def = find_option(entry.option);
    // config, help and version land here as unknown too, since in_file is false for them.
    if (def == nullptr || !def->in_file) {
      return from.at(entry.line) + "unknown option '" + entry.option + "'" +
             mosquitto_hint(entry.option);
    }
    for (const auto& [name, line] : seen) {
      // The command line lets the last one count; in a file kept for years a
      // second line is more likely a forgotten edit than an intended override.
      if (name == def->name) {
        return from.at(entry.line) + "option '" + entry.option + "' is already set on line " +
               std::to_string(line);
      }
    }
    seen.emplace_back(def->name, entry.line);
    // Kept as text; apply() parses and range-checks it later, in file order.
    if (def->takes_value) {
      out.push_back({def, entry.value, entry.line, {}});
      continue;
    }
    const std::string_view v = entry.value;
    if (v == "yes" || v == "true" || v == "on" || v == "1") {
      out.push_back({def, {}, entry.line, {}});
    } else if (!(v == "no" || v == "false" || v == "off" || v == "0")) {
      return from.at(entry.line) + "invalid " + entry.option + " '" + entry.value +
             "': expected yes or no";
    }
  }
  return {};
}

// Only the first storage-needing option of a source is kept, so the fault quotes whichever of log,
// no-persistence and the log-file numbers came first.
void note_storage_option(given_flags& given, const source& from, std::string_view option) {
  if (given.storage_option.empty()) given.storage_option = from.name(option);
}

// Applies one setting over what earlier ones (the file's, for the command
// line) set. The pairs that exclude each other are settled here in favour of
// the later source; within one source they are refused by check_source().
std::string apply(const setting& s, const source& from, options& opts, given_flags& given) {
  // Dispatches on the long name. A value is checked only when its branch is reached, so settings
  // apply in the order given, and a later setting of the same option overwrites an earlier one.
  const std::string_view option = s.def->name;
  const std::string_view value = s.value;
  // A translated mosquitto line, or a credential, brings its own location. Otherwise the source's
  // FILE:LINE is used, or nothing for the command line.
  const std::string where = s.where.empty() ? from.at(s.line) : s.where;
  // Built ahead of the branches for the faults that quote the value. http-token builds its own
  // message without the value, since the token is a secret.
  const std::string label = where + "invalid " + from.name(option) + " '" + s.value + "'";
  // Recorded before the value is checked; parse_options uses it to drop a mosquitto file's
  // listeners when the command line names any of these options.
  if (option == "port" || option == "ws-port" || option == "bind" || option == "tls-port" ||
      option == "wss-port") {
    given.listener = true;
  }
  if (option == "help") {
    opts.show_help = true;
  } else if (option == "version") {
    opts.show_version = true;
  } else if (option == "config") {
    // Only the command line reaches this branch, since config has in_file false. parse_options has
    // already taken config_path from the raw settings; this keeps the same value in opts.
    if (value.empty()) return "option '--config' needs a file name";
    opts.config_path = s.value;
  } else if (option == "no-storage") {
    // storage is turned off here. A storage option in a later source turns it back on, and within
    // one source check_source refuses the pair.
    opts.storage = false;
    given.no_storage = true;
  } else if (option == "no-persistence") {
    opts.persistence = false;
    note_storage_option(given, from, option);
  } else if (option == "log") {
    opts.log = true;
    note_storage_option(given, from, option);
  } else if (option == "watch-queue") {
    if (!parse_int(value, 1, 100000000, opts.watch_queue)) {
      return label + ": expected a number of messages from 1 to 100000000";
    }
  } else if (option == "watch") {
    opts.watch = true;
  } else if (option == "quiet") {
    // quiet zeroes the status interval, and status-interval below clears quiet. So across the file
    // and the command line, whichever is applied last wins.
    opts.quiet = true;
    opts.status_interval_s = 0;
    given.quiet = true;
  } else if (option == "pid-file") {
    if (value.empty()) return where + "option '" + from.name(option) + "' needs a file name";
    opts.pid_file = s.value;
  } else if (option == "port") {
    if (!parse_int(value, 1, 65535, opts.tcp_port)) {
      return label + ": expected a port from 1 to 65535";
    }
  } else if (option == "ws-port") {
    // Unlike the other ports, 0 is accepted and means no WebSocket listener.
    if (!parse_int(value, 0, 65535, opts.ws_port)) {
      return label + ": expected a port from 1 to 65535, or 0 for none";
    }
  } else if (option == "tls-port" || option == "wss-port") {
    // The conditional chooses which field parse_int writes. Both are int lvalues, so the reference
    // binds straight to the chosen member.
    if (!parse_int(value, 1, 65535, option == "tls-port" ? opts.tls_port : opts.wss_port)) {
      return label + ": expected a port from 1 to 65535";
    }
  } else if (option == "tls-cert" || option == "tls-key" || option == "tls-ca") {
    if (value.empty()) {
      return where + "option '" + from.name(option) + "' needs a file name";
    }
    // The same choice by reference, among the three TLS paths. The files are only named here, not
    // opened.
    std::string& path = option == "tls-cert"  ? opts.tls_cert
                        : option == "tls-key" ? opts.tls_key
                                              : opts.tls_ca;
    path = s.value;
  } else if (option == "tls-require-client-cert") {
    opts.tls_require_client_cert = true;
  } else if (option == "http") {
    if (!parse_int(value, 1, 65535, opts.http_port)) {
      return label + ": expected a port from 1 to 65535";
    }
  } else if (option == "http-workers") {
    // Only the first of the three HTTP bounds given in a source is remembered, for the "has no
    // effect without --http" fault.
    if (given.http_bound.empty()) given.http_bound = option;
    if (!parse_int(value, 1, 1024, opts.http_workers)) {
      return label + ": expected a number of threads from 1 to 1024";
    }
  } else if (option == "http-connections-per-address") {
    if (given.http_bound.empty()) given.http_bound = option;
    if (!parse_int(value, 0, 1024, opts.http_connections_per_address)) {
      return label + ": expected a number from 1 to 1024, or 0 for no bound";
    }
  } else if (option == "http-timeout-ms") {
    if (given.http_bound.empty()) given.http_bound = option;
    if (!parse_int(value, 100, 60000, opts.http_timeout_ms)) {
      return label + ": expected milliseconds from 100 to 60000";
    }
  } else if (option == "http-bind") {
    // "[::1]" is stored as "::1". On a refused address the field is left empty, but parsing stops
    // with the fault anyway.
    opts.http_bind = numeric_address(value);
    if (opts.http_bind.empty()) return label + ": expected a numeric IPv4 or IPv6 address";
    given.http_bind = true;
  } else if (option == "http-token") {
    if (!valid_token(value)) {
      return where + "invalid " + from.name(option) + ": expected " +
             std::to_string(MIN_HTTP_TOKEN) + " to " + std::to_string(MAX_HTTP_TOKEN) +
             " printable ASCII characters without blanks";
    }
    opts.http_token = s.value;
    given.http_token = true;
  } else if (option == "bind") {
    // Repeated on the command line, a list in the file (where an option is
    // set once): "bind = 127.0.0.1, ::1". The command line's replace the
    // file's.
    if (!given.binds) opts.binds.clear();
    given.binds = true;
    size_t at = 0;
    while (at < value.size()) {
      const size_t end = value.find_first_of(", \t", at);
      const std::string_view one = value.substr(at, end == std::string_view::npos ? end : end - at);
      at = end == std::string_view::npos ? value.size() : end + 1;
      if (one.empty()) continue;
      std::string address = numeric_address(one);
      if (address.empty()) {
        return where + "invalid " + from.name(option) + " '" + std::string(one) +
               "': expected a numeric IPv4 or IPv6 address";
      }
      opts.binds.push_back(std::move(address));
    }
    // A source's first bind whose value holds no address, such as "bind = ,", leaves the list
    // empty and is refused.
    if (opts.binds.empty()) return label + ": expected a numeric IPv4 or IPv6 address";
  } else if (const limit_option* limit = find_limit(option)) {
    int64_t number = 0;
    if (!parse_count(value, number)) return label + ": expected a whole number";
    // Dropping any earlier entry with the same key before appending keeps one entry per key, the
    // last one given, so the command line's number replaces the file's. The replaced key moves to
    // the end of the list.
    std::erase_if(opts.limits, [limit](const auto& l) { return l.first == limit->key; });
    opts.limits.emplace_back(limit->key, number);
  } else if (option == "sys-interval") {
    // 0 is accepted and turns the status topics off.
    if (!parse_int(value, 0, 86400, opts.sys_interval_s)) {
      return label + ": expected seconds from 1 to 86400, or 0 for none";
    }
  } else if (option == "websocket-path") {
    // Stored as given; no form of the path is checked here.
    opts.websocket_path = s.value;
  } else if (option == "bridges") {
    if (value.empty()) return where + "option '" + from.name(option) + "' needs a file name";
    // The bridges file is read at parse time through read_config_file, not through the
    // config_reader. Each bridges setting given is read and parsed, and the last one's text is
    // kept.
    std::string text;
    if (std::string error = read_config_file(s.value, text); !error.empty()) {
      return where + "cannot read the " + from.name(option) + " file '" + s.value + "': " + error;
    }
    // Only its form is checked here; the library checks every bridge at
    // start and names the value it refuses.
    rapidjson::Document doc;
    // Parsed with the text's length. Only the top-level form is required: any JSON array passes,
    // and each bridge inside it is left to the library.
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsArray()) {
      return where + "the " + from.name(option) + " file '" + s.value +
             "' must hold a JSON array of bridges";
    }
    opts.bridges_json = std::move(text);
  } else if (option == "users") {
    // Only the path is kept; the users file is not opened here.
    if (value.empty()) return where + "option '" + from.name(option) + "' needs a file name";
    opts.users_path = s.value;
  } else if (option == "password-file" || option == "acl-file") {
    // The conditional selects the field by reference. As with --users, neither file is read at
    // this point.
    if (value.empty()) return where + "option '" + from.name(option) + "' needs a file name";
    (option == "password-file" ? opts.password_file : opts.acl_file) = s.value;
  } else if (option == "allow-anonymous") {
    // The same four spellings for true and four for false as a config file's switches; anything
    // else is refused.
    if (value == "true" || value == "yes" || value == "on" || value == "1") {
      opts.allow_anonymous = true;
    } else if (value == "false" || value == "no" || value == "off" || value == "0") {
      opts.allow_anonymous = false;
    } else {
      return label + ": expected true or false";
    }
  } else if (option == "evict-sessions") {
    if (value == "true" || value == "yes" || value == "on" || value == "1") {
      opts.evict_sessions = true;
    } else if (value == "false" || value == "no" || value == "off" || value == "0") {
      opts.evict_sessions = false;
    } else {
      return label + ": expected true or false";
    }
  } else if (option == "protocol") {
    // Exactly "full" or "basic", in lower case.
    if (value == "full") {
      opts.full_protocol = true;
    } else if (value == "basic") {
      opts.full_protocol = false;
    } else {
      return label + ": expected full or basic";
    }
  } else if (option == "storage") {
    // The library takes an empty directory as "storage off"; say that with
    // --no-storage instead of by accident.
    if (value.empty()) {
      return where + "option '" + from.name(option) + "' needs a folder name (or use " +
             from.name("no-storage") + ")";
    }
    // The storage status report, where warnings are read, cannot carry a
    // name that is not UTF-8.
    if (!valid_utf8(value)) {
      return where + "the " + from.name(option) + " folder name is not valid UTF-8";
    }
    // Also turns storage back on, so a later source's storage beats an earlier source's
    // no-storage.
    opts.storage_dir = s.value;
    opts.storage = true;
    given.storage_dir = true;
  } else if (option == "status-interval") {
    // Besides setting the interval, this clears quiet, the counterpart of what quiet does above.
    if (!parse_int(value, 1, 3600, opts.status_interval_s)) {
      return label + ": expected seconds from 1 to 3600";
    }
    opts.quiet = false;
    given.status_interval = true;
  } else {
    // For retention-days, max-total-mb and max-file-mb the pointer selects the field. 0 is
    // accepted, and the largest int is the upper bound.
    int* target = option == "retention-days" ? &opts.retention_days
                  : option == "max-total-mb" ? &opts.max_total_mb
                                             : &opts.max_file_mb;
    if (!parse_int(value, 0, INT_MAX, *target)) {
      return label + ": expected a whole number from 0 (no limit) to " + std::to_string(INT_MAX);
    }
    // These numbers only matter with storage on, hence the note for the no-storage checks.
    note_storage_option(given, from, option);
  }
  return {};
}

// The checks between the options of one source.
std::string check_source(const given_flags& given, const source& from) {
  // Checks between options of one source. Example: a file with "log = yes" and "no-storage = yes"
  // gives "FILE: log has no effect with no-storage", with no line number, since two lines are
  // involved.
  if (given.no_storage) {
    if (given.storage_dir) {
      return from.whole() + from.name("storage") + " and " + from.name("no-storage") +
             " exclude each other";
    }
    if (!given.storage_option.empty()) {
      return from.whole() + given.storage_option + " has no effect with " + from.name("no-storage");
    }
  }
  // Across sources the later setting wins instead (see apply()); only a pair within one source is
  // refused.
  if (given.quiet && given.status_interval) {
    return from.whole() + from.name("quiet") + " and " + from.name("status-interval") +
           " exclude each other";
  }
  return {};
}

// Applies in order and stops at the first fault. The checks between options run only once every
// setting of the source is in, since a switch such as no-storage may come after the option it
// conflicts with.
std::string apply_all(const std::vector<setting>& settings, const source& from, options& opts,
                      given_flags& given) {
  for (const setting& s : settings) {
    if (std::string error = apply(s, from, opts, given); !error.empty()) return error;
  }
  return check_source(given, from);
}

// The TLS options agree with each other and their ports with the others'.
std::string check_tls(const options& opts) {
  // The order of the rows matters. The first three are compared with each other in parse_options;
  // the loop here starts at the TLS ports, index 3, and compares each with every port before it.
  const std::pair<const char*, int> ports[] = {{"--port", opts.tcp_port},
                                               {"--ws-port", opts.ws_port},
                                               {"--http", opts.http_port},
                                               {"--tls-port", opts.tls_port},
                                               {"--wss-port", opts.wss_port}};
  for (size_t i = 3; i < std::size(ports); ++i) {
    // A TLS port of 0 means none was given, and is skipped. A 0 among the earlier ports never
    // matches, since the port compared with it is not 0. Example: --port 8883 --tls-port 8883
    // gives "--port and --tls-port are both 8883; they must differ".
    if (ports[i].second == 0) continue;
    for (size_t j = 0; j < i; ++j) {
      if (ports[j].second == ports[i].second) {
        return std::string(ports[j].first) + " and " + ports[i].first + " are both " +
               std::to_string(ports[i].second) + "; they must differ";
      }
    }
  }
  // With TLS on, both a certificate and a key are required.
  if (opts.tls()) {
    if (opts.tls_cert.empty()) return "--tls-port and --wss-port need --tls-cert";
    if (opts.tls_key.empty()) return "--tls-port and --wss-port need --tls-key";
  } else {
    // Without TLS, each TLS file option is refused, in this order, so only the first one given is
    // named. The names carry dashes even when the option came from the file.
    for (const auto& [name, given] :
         {std::pair{"--tls-cert", !opts.tls_cert.empty()},
          {"--tls-key", !opts.tls_key.empty()},
          {"--tls-ca", !opts.tls_ca.empty()},
          {"--tls-require-client-cert", opts.tls_require_client_cert}}) {
      if (given) return std::string(name) + " has no effect without --tls-port or --wss-port";
    }
  }
  // Reached only with TLS on, since the loop above has already refused this switch without it.
  if (opts.tls_require_client_cert && opts.tls_ca.empty()) {
    return "--tls-require-client-cert needs --tls-ca, the CA client certificates must chain to";
  }
  return {};
}

// The secrets a service manager hands over as credentials (systemd's
// LoadCredential=, in $CREDENTIALS_DIRECTORY): a file named after the option
// it sets. They win over the configuration file, whose paths the service's
// user may not be able to read, and lose to the command line. A blank one
// is none: the packaged unit's SetCredential= default, which stands in for
// a file that is not there.
constexpr std::string_view CREDENTIALS[] = {"tls-key", "password-file", "users", "http-token"};

std::string apply_credentials(const config_reader& reader, const std::string& config_path,
                              options& opts, given_flags& given) {
  // Only an absolute directory is used; an unset or relative variable turns credentials off
  // without a fault.
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || dir[0] != '/') return {};
  // The directory acts as the source, so from.name() spells options without dashes. Each setting
  // carries its own where, so no DIR:LINE prefix is ever shown.
  const source from{dir};
  for (const std::string_view name : CREDENTIALS) {
    const std::string path = std::string(dir) + "/" + std::string(name);
    // Missing credential files are skipped. One that exists but cannot be read refuses the start.
    if (!reader.exists(path)) continue;
    std::string text;
    if (std::string why = reader.read_file(path, text); !why.empty()) {
      return "cannot read the credential '" + std::string(name) + "' (" + path + "): " + why;
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const std::string where = "credential " + std::string(name) + ": ";
    // Listeners are present only when a mosquitto file gave them. Each such listener holds its own
    // key, so the credential is written into the listeners instead of into opts.tls_key.
    if (name == "tls-key" && !opts.listeners.empty()) {
      // A mosquitto.conf's listeners have a key each: the credential takes
      // their place when they agree on one.
      std::string key;
      // Example: two TLS listeners, each with keyfile /a.key. The first records /a.key, the second
      // matches it, and both now read the credential file. A second listener with /b.key refuses
      // the start, naming its origin.
      for (listener_spec& l : opts.listeners) {
        if (!l.tls()) continue;
        if (!key.empty() && l.tls_key != key) {
          return where + "the listeners of " + config_path + " have different keys (at " +
                 l.origin +
                 " and before), which one credential "
                 "cannot replace";
        }
        key = l.tls_key;
        l.tls_key = path;
      }
      // No listener speaks TLS, so the key has nowhere to go, and the start is refused rather than
      // the credential ignored.
      if (key.empty()) return where + "no listener of " + config_path + " speaks TLS";
    } else {
      // The other credentials set their option to the credential file's own path, which is then
      // used like a path given in the config. Only the token is taken from the file's text.
      std::string value = path;
      if (name == "http-token") {
        // Trailing line breaks are stripped, since files usually end in one. Blanks are not
        // stripped, and a token ending in one fails valid_token.
        value = text;
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      }
      // Applied with the file's flags, after the file and before the command line, so the command
      // line still overrides. An http-token credential without http is later reported as the
      // file's fault.
      if (std::string error = apply({find_option(name), value, 0, where}, from, opts, given);
          !error.empty()) {
        return error;
      }
    }
    // Only credentials actually applied are listed; blank or missing files are not.
    opts.credentials.emplace_back(name);
  }
  return {};
}

}  // namespace

std::string parse_options(int argc, char** argv, options& opts, const config_reader& reader) {
  std::vector<setting> command_line;
  if (std::string error = read_command_line(argc, argv, command_line); !error.empty()) {
    return error;
  }
  // Found first, since the command line is applied over the file.
  std::string config_path;
  bool only_text = false;
  for (const setting& s : command_line) {
    // The last --config counts, like every other repeated option on the command line.
    if (s.def->name == "config") config_path = s.value;
    // With --help or --version, neither the file nor the credentials are read. The command line is
    // still applied below, so its own faults are still reported.
    if (s.def->name == "help" || s.def->name == "version") only_text = true;
  }

  given_flags from_file;
  const source file{config_path};
  bool mosquitto_file = false;
  if (!config_path.empty() && !only_text) {
    std::string text;
    // Read through the reader, so a caller can supply the text without a file system.
    if (std::string why = reader.read_file(config_path, text); !why.empty()) {
      return "cannot read config file '" + config_path + "': " + why;
    }
    std::vector<setting> settings;
    // The form is decided once, from the first setting, and the whole file is then read that way.
    if (is_mosquitto_text(text)) {
      mosquitto_file = true;
      mosquitto_translation translated;
      if (std::string error = translate_mosquitto(config_path, text, reader, translated);
          !error.empty()) {
        return error;
      }
      if (std::string error = read_translated(translated.settings, settings); !error.empty()) {
        return error;
      }
      // Only a mosquitto file supplies listeners and warnings; a native file leaves opts' values
      // as they were.
      opts.listeners = std::move(translated.listeners);
      opts.warnings = std::move(translated.warnings);
    } else {
      std::vector<config_entry> entries;
      int line = 0;
      // parse_config_text returns the blamed line through line. The hint then checks whether that
      // line is written in mosquitto's form.
      if (std::string error = parse_config_text(text, entries, line); !error.empty()) {
        return file.at(line) + error + mosquitto_line_hint(text, line);
      }
      if (std::string error = read_config_entries(entries, file, settings); !error.empty()) {
        return error;
      }
    }
    // Both forms meet here: the same apply() and the same checks, with the file as source.
    if (std::string error = apply_all(settings, file, opts, from_file); !error.empty()) {
      return error;
    }
  }
  if (!only_text) {
    // Credentials sit between the file and the command line in precedence.
    if (std::string error = apply_credentials(reader, config_path, opts, from_file);
        !error.empty()) {
      return error;
    }
  }
  given_flags from_flags;
  const source flags{};
  // Applied last, so every command-line value overrides the file's and the credentials'.
  if (std::string error = apply_all(command_line, flags, opts, from_flags); !error.empty()) {
    return error;
  }
  // The command line's listener options replace the file's listeners, as
  // they replace its port options.
  if (from_flags.listener) opts.listeners.clear();

  // Between the two sources, and on the values that count in the end.
  if (!opts.storage && !from_flags.storage_option.empty()) {
    // Across sources. Example: the file has "no-storage = yes" and the command line gives --log,
    // which yields "--log has no effect: b.conf turns storage off (no-storage)". mosquitto_file
    // selects the wording that fits the file's own terms.
    return from_flags.storage_option + " has no effect: " + config_path +
           (mosquitto_file ? " turns storage off (persistence is not true)"
                           : " turns storage off (no-storage)");
  }
  // The library takes one user list: a password file is that list.
  if (!opts.users_path.empty() && !opts.password_file.empty()) {
    // Checked on the final values, so a users file from one source and a password file from
    // another are refused too.
    return "--users and --password-file exclude each other: give one user list";
  }
  // The plain ports are compared on their final values, whichever source gave them. A ws-port of 0
  // means none and is skipped; the TLS ports are left to check_tls.
  if (opts.ws_port != 0 && opts.ws_port == opts.tcp_port) {
    return "--port and --ws-port are both " + std::to_string(opts.tcp_port) + "; they must differ";
  }
  // The fault names --port whenever the HTTP port equals it, and --ws-port otherwise.
  if (opts.http_port != 0 && (opts.http_port == opts.tcp_port || opts.http_port == opts.ws_port)) {
    return std::string("--http and ") + (opts.http_port == opts.tcp_port ? "--port" : "--ws-port") +
           " are both " + std::to_string(opts.http_port) + "; they must differ";
  }
  if (std::string error = check_tls(opts); !error.empty()) return error;
  // Without an HTTP port, each HTTP companion option is a fault. The command line's are reported
  // before the file's, and the file's carry "FILE: ".
  if (opts.http_port == 0) {
    if (from_flags.http_bind) return "--http-bind has no effect without --http";
    if (from_file.http_bind) return file.whole() + "http-bind has no effect without http";
    if (from_flags.http_token) return "--http-token has no effect without --http";
    if (from_file.http_token) return file.whole() + "http-token has no effect without http";
    if (!from_flags.http_bound.empty()) {
      return "--" + from_flags.http_bound + " has no effect without --http";
    }
    if (!from_file.http_bound.empty()) {
      return file.whole() + from_file.http_bound + " has no effect without http";
    }
  }
  // Empty means opts holds the merged result of the file, the credentials and the command line.
  return {};
}

// Uses the reader system_config_reader() returns; the overload above takes any config_reader in
// its place.
std::string parse_options(int argc, char** argv, options& opts) {
  return parse_options(argc, argv, opts, system_config_reader());
}

}  // namespace bvm::mqttd
