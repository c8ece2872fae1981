#include "system/computer_name.hpp"

#include <fstream>
#include <iterator>
#include <limits.h>
#include <sstream>
#include <unistd.h>

namespace kivo_assist::computer_name {

std::string pretty_name_of(const std::string& machine_info) {
  std::istringstream lines(machine_info);
  std::string line;
  std::string found;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    found = value;
  }
  return found;
}

std::string read() {
  std::ifstream in("/etc/machine-info", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string pretty = pretty_name_of(text);
    if (!pretty.empty()) return pretty + "\n";
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return std::string(host) + "\n";
}

}  // namespace kivo_assist::computer_name
