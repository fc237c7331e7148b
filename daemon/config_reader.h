// The files the configuration names, read through one interface so that
// tests and the fuzzer can give their texts without a file system.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bvm::mqttd {

struct config_reader {
  // The whole text of a file: an empty result, or why it could not be read.
  std::function<std::string(const std::string& path, std::string& text)> read_file;
  // The names in a folder (entries that are not folders themselves): an
  // empty result, or why it could not be read.
  std::function<std::string(const std::string& dir, std::vector<std::string>& names)> list_dir;
  // Whether a file is there.
  std::function<bool(const std::string& path)> exists;
};

// Reads a whole file of at most 1 MiB into text: an empty result, or why it
// could not.
std::string read_config_file(const std::string& path, std::string& text);

// The reader of the real file system.
config_reader system_config_reader();

}  // namespace bvm::mqttd
