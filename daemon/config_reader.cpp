// The configuration's files on the real file system.
#include "config_reader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace bvm::mqttd {

std::string read_config_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::generic_category().message(errno);
  text.clear();
  char chunk[65536];
  size_t got = 0;
  // A settings file is a few lines; the cap keeps a wrong name such as
  // /dev/zero from reading without end.
  constexpr size_t max_size = size_t{1} << 20;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= max_size) {
    text.append(chunk, got);
  }
  // A directory opens fine on Linux; the read is what fails (EISDIR).
  const int read_errno = std::ferror(file) != 0 ? errno : 0;
  (void)std::fclose(file);
  if (read_errno != 0) return std::generic_category().message(read_errno);
  if (text.size() > max_size) return "larger than 1 MiB, which no settings file is";
  return {};
}

config_reader system_config_reader() {
  config_reader r;
  r.read_file = read_config_file;
  r.list_dir = [](const std::string& dir, std::vector<std::string>& names) -> std::string {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return std::generic_category().message(errno);
    names.clear();
    while (const dirent* entry = readdir(d.get())) {
      const std::string name = entry->d_name;
      struct stat st {};
      if (stat((dir + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        names.push_back(name);
      }
    }
    return {};
  };
  r.exists = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  };
  return r;
}

}  // namespace bvm::mqttd
