/*
 * c_host: a C program that embeds brelvane-mqtt and watches what its
 * clients publish.
 *
 * It configures one listener on 127.0.0.1 with port 0 (any free port),
 * starts the broker and reads the port it got, asks for the messages on
 * burst/# and for disconnection events, and starts a real MQTT client,
 * mosquitto_pub in line mode, which publishes one message per line it reads
 * from a pipe. The program writes COUNT lines into that pipe while it takes
 * the events in one poll() loop over the event descriptor and the pipe,
 * lists the connected clients once every message is accounted for, closes
 * the pipe (the client disconnects) and waits for that event.
 *
 *   c_host [--count N] [--slow]
 *
 * Normally the event queue is sized for the whole burst and every message
 * arrives, in order. With --slow the program takes 1 ms per event and keeps
 * the queue small, so the library drops the oldest events and says how many
 * (the `dropped` field of the next event); the program reports both figures,
 * and they add up to COUNT.
 *
 * Build against an installed package, with CMake:
 *   cmake -S . -B build -DCMAKE_PREFIX_PATH=/usr/local && cmake --build build
 * or with pkg-config:
 *   make            (or: cc -std=c11 main.c $(pkg-config --cflags --libs brelvane-mqtt))
 * It needs mosquitto_pub (Debian: mosquitto-clients) on the PATH.
 *
 * Exit status: 0 when every message was received (or, with --slow, received
 * or counted as dropped), 1 otherwise (the reason is printed).
 */
#define _POSIX_C_SOURCE 200809L

#include <brelvane_mqtt.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define SENDER_ID "burst-sender"
/* Nothing at all happening for this long means something is broken. */
#define IDLE_LIMIT_MS 20000

struct burst {
  long count;    /* messages the sender publishes */
  long written;  /* lines written into the sender's pipe */
  long received; /* message events taken */
  long dropped;  /* events the full queue dropped */
  long in_order; /* received messages whose payload was the one expected next */
  int disconnected;
  char line[32];
  size_t line_len, line_sent;
};

static int fail(const char* what) {
  /* The reason of the last failed call, valid until this thread asks again. */
  fprintf(stderr, "c_host: %s failed: %s\n", what, mqtt_last_error());
  mqtt_broker_stop();
  return 1;
}

/* The port of the first TCP listener in the listeners report, which holds
 * only numbers and plain texts: {"transport":"tcp","address":"...","port":N}. */
static int tcp_port_of(const char* listeners) {
  const char* at = strstr(listeners, "\"transport\":\"tcp\"");
  const char* port = at ? strstr(at, "\"port\":") : NULL;
  return port ? atoi(port + strlen("\"port\":")) : -1;
}

/* Starts mosquitto_pub reading lines from a pipe; returns the pipe's write
 * end (non-blocking, so the loop never stalls on it) or -1. */
static int start_sender(int port, pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  *pid = fork();
  if (*pid < 0) return -1;
  if (*pid == 0) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    execlp("mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", port_text, "-i", SENDER_ID,
           "-t", "burst/lines", "-l", (char*)NULL);
    perror("c_host: mosquitto_pub");
    _exit(127);
  }
  close(fds[0]);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return fds[1];
}

/* Writes as many lines as the pipe takes now. 0, or -1 when the sender is gone. */
static int feed_sender(int fd, struct burst* b) {
  while (b->written < b->count) {
    if (b->line_sent == b->line_len) {
      b->line_len = (size_t)snprintf(b->line, sizeof b->line, "message %ld\n", b->written);
      b->line_sent = 0;
    }
    ssize_t n = write(fd, b->line + b->line_sent, b->line_len - b->line_sent);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    b->line_sent += (size_t)n;
    if (b->line_sent == b->line_len) b->written++;
  }
  return 0;
}

/* Takes the pending events: all of them, or in slow mode one, 1 ms each. */
static void take_events(struct burst* b, int slow) {
  brelvane_event e;
  while (brelvane_events_next(&e) == 1) {
    /* The pointers of e stay valid until this thread takes the next event. */
    b->dropped += (long)e.dropped;
    if (e.kind == BRELVANE_EVENT_MESSAGE) {
      char expected[32];
      int n = snprintf(expected, sizeof expected, "message %ld", b->received + b->dropped);
      if (e.payload_len == (size_t)n && memcmp(e.payload, expected, (size_t)n) == 0) {
        b->in_order++;
      }
      b->received++;
    } else if (e.kind == BRELVANE_EVENT_DISCONNECTED) {
      printf("event: %.*s disconnected (%s)\n", (int)e.client_id_len, e.client_id, e.reason);
      b->disconnected = 1;
    }
    if (slow) {
      struct timespec ms = {0, 1000000};
      nanosleep(&ms, NULL);
      return;
    }
  }
}

int main(int argc, char** argv) {
  struct burst b;
  memset(&b, 0, sizeof b);
  b.count = 100000;
  int slow = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--slow") == 0) {
      slow = 1;
    } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      b.count = atol(argv[++i]);
    } else {
      fprintf(stderr, "usage: c_host [--count N] [--slow]\n");
      return 2;
    }
  }
  /* A sender that dies must show as a failed write, not end this program. */
  signal(SIGPIPE, SIG_IGN);

  printf("brelvane-mqtt %s\n", mqtt_version());
  if (brelvane_configure(
          "{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":0}]}") != 0) {
    return fail("brelvane_configure");
  }
  if (mqtt_broker_start(0, 0, NULL) != 0) return fail("mqtt_broker_start");
  int port = tcp_port_of(brelvane_listeners_json());
  printf("listening on 127.0.0.1:%d\n", port);

  /* The queue holds the whole burst, or (slow) a small part of it. */
  size_t queue = slow ? 1000 : (size_t)b.count + 1000;
  if (brelvane_events_set_limits(queue, 0) != 0) return fail("brelvane_events_set_limits");
  if (brelvane_events_subscribe("burst/#") != 0) return fail("brelvane_events_subscribe");
  if (brelvane_events_select(BRELVANE_EVENT_DISCONNECTED) != 0)
    return fail("brelvane_events_select");
  printf("event queue: %zu events%s\n", queue, slow ? " (slow mode: 1 ms per event)" : "");

  pid_t sender = -1;
  int pipe_fd = start_sender(port, &sender);
  if (pipe_fd < 0) {
    perror("c_host: starting mosquitto_pub");
    return fail("starting the sender");
  }

  int events_fd = brelvane_events_fd();
  int idle_ms = 0;
  while (idle_ms < IDLE_LIMIT_MS && !(pipe_fd < 0 && b.disconnected)) {
    struct pollfd p[2] = {{events_fd, POLLIN, 0}, {pipe_fd, POLLOUT, 0}};
    int writing = pipe_fd >= 0 && b.written < b.count;
    int ready = poll(p, writing ? 2 : 1, 100);
    idle_ms = ready > 0 ? 0 : idle_ms + 100;
    if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) &&
        feed_sender(pipe_fd, &b) != 0) {
      fprintf(stderr, "c_host: mosquitto_pub stopped reading after %ld lines\n", b.written);
      break;
    }
    if (p[0].revents & POLLIN) take_events(&b, slow);
    if (pipe_fd >= 0 && b.received + b.dropped >= b.count) {
      /* Every message is accounted for and the sender is still connected. */
      printf("clients: %s\n", brelvane_clients_json());
      close(pipe_fd); /* end of input: mosquitto_pub disconnects */
      pipe_fd = -1;
    }
  }
  if (pipe_fd >= 0) close(pipe_fd);
  int status = 0;
  waitpid(sender, &status, 0);
  mqtt_broker_stop();

  printf("received %ld of %ld messages, dropped %ld, %ld in order\n", b.received, b.count,
         b.dropped, b.in_order);
  int ok =
      slow ? b.received + b.dropped == b.count : b.received == b.count && b.in_order == b.count;
  if (!ok || !b.disconnected || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "c_host: the burst did not arrive as expected (sender status %d)\n", status);
    return 1;
  }
  return 0;
}
