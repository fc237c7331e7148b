// The pid file: written whole through a temporary file, so that a reader
// never sees it half written, and removed by its owner.
#include "pid_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace bvm::mqttd {

pid_file::~pid_file() {
  if (!path_.empty()) (void)std::remove(path_.c_str());
}

std::string pid_file::write(const std::string& path) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return std::generic_category().message(errno);
  const bool written = std::fprintf(file, "%ld\n", static_cast<long>(getpid())) > 0;
  const int write_errno = errno;
  if (std::fclose(file) != 0 || !written) {
    const int why = written ? errno : write_errno;
    (void)std::remove(temporary.c_str());
    return std::generic_category().message(why);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int why = errno;
    (void)std::remove(temporary.c_str());
    return std::generic_category().message(why);
  }
  path_ = path;
  return {};
}

}  // namespace bvm::mqttd
