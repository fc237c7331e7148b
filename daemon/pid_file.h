// The process id written to a file for the init scripts and tools that look
// for it there (--pid-file, mosquitto.conf's pid_file), and removed again
// when the program ends.
#pragma once

#include <string>

namespace bvm::mqttd {

class pid_file {
 public:
  pid_file() = default;
  ~pid_file();
  pid_file(const pid_file&) = delete;
  pid_file& operator=(const pid_file&) = delete;

  // Writes this process's id and a line feed to path, replacing what is
  // there. Returns an empty text, or why it could not.
  std::string write(const std::string& path);

 private:
  std::string path_;  // empty: nothing written
};

}  // namespace bvm::mqttd
