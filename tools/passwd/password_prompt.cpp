// The terminal's echo is turned off with termios for the line and turned
// back on before the function returns; a signal that ends the program in
// between restores it from the handler (tcsetattr may be called there).
#include "password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace bvm::passwd {
namespace {

// The terminal's settings while echo is off; read by the signal handler.
termios saved_terminal{};
volatile sig_atomic_t echo_off = 0;

constexpr int RESTORING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restore_and_reraise(int sig) {
  if (echo_off != 0) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

// Echo off for as long as it lives, when stdin is a terminal.
class no_echo {
 public:
  no_echo() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction restore {};
    restore.sa_handler = restore_and_reraise;
    sigemptyset(&restore.sa_mask);
    for (int sig : RESTORING_SIGNALS) (void)sigaction(sig, &restore, &previous_[index(sig)]);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line feed the user types is still shown
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echo_off = 1;
    active_ = true;
  }
  ~no_echo() {
    if (!active_) return;
    if (echo_off != 0) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_off = 0;
    for (int sig : RESTORING_SIGNALS) (void)sigaction(sig, &previous_[index(sig)], nullptr);
  }
  no_echo(const no_echo&) = delete;
  no_echo& operator=(const no_echo&) = delete;

 private:
  static size_t index(int sig) {
    for (size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i) {
      if (RESTORING_SIGNALS[i] == sig) return i;
    }
    return 0;
  }
  bool active_ = false;
  struct sigaction previous_[std::size(RESTORING_SIGNALS)]{};
};

}  // namespace

std::string read_password(const char* prompt, std::string* password) {
  // Echo goes off before the prompt shows, so that nothing typed after it
  // is echoed. A pipe's lines come unasked.
  const no_echo quiet;
  if (isatty(STDIN_FILENO) == 1) {
    (void)std::fputs(prompt, stderr);
    (void)std::fflush(stderr);
  }
  password->clear();
  // One byte at a time, so that nothing past the line is taken from a pipe
  // that holds the second password too.
  while (true) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::generic_category().message(errno);
    }
    if (n == 0) {
      if (password->empty()) return "no password given (end of input)";
      break;
    }
    if (c == '\n') break;
    if (password->size() == MAX_PASSWORD) {
      return "the password is longer than " + std::to_string(MAX_PASSWORD) + " bytes";
    }
    password->push_back(c);
  }
  if (password->ends_with('\r')) password->pop_back();
  return {};
}

}  // namespace bvm::passwd
