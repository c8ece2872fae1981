#include "system/computer_name.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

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

namespace {

// The whole of a small file, opened close-on-exec (as every descriptor of
// this program is); nothing when it cannot be read.
std::optional<std::string> whole_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
  }
}

}  // namespace

std::string read() {
  if (auto text = whole_file("/etc/machine-info")) {
    std::string pretty = pretty_name_of(*text);
    if (!pretty.empty()) return pretty + "\n";
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return std::string(host) + "\n";
}

}  // namespace kivo_assist::computer_name
