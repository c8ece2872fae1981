#include "system/durable.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kivo_assist::durable {

int flush_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_folder(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = flush_file(fd);
  ::close(fd);
  return err;
}

}  // namespace kivo_assist::durable
