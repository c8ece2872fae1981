/*
 * Reads and writes the per-user state folder. read_whole pulls a file's bytes, write_atomic
 * replaces a file through a temporary, a flush and a rename, and each record's load and save pairs
 * one of them with the codec. Loads fall back to a default on any failure, while saves return the
 * error. StateDir holds only the folder path, so every call works on the files directly. The
 * device key file is handled on its own: it is made once when absent, checked for private
 * permissions and read into a bounded buffer that is zeroed after use.
 */
#include "state/store.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "system/durable.hpp"

namespace kivo_assist::store {

namespace {


}  // namespace

Result<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Open failures, a missing file included, come back as the system text; load_record turns them
  // into defaults.
  if (fd < 0) return fail(system_text(errno));
  std::string out;
  char buf[16384];
  // Reads 16 KiB at a time until read returns 0, so no size is needed in advance; an interrupted
  // read is retried.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      int err = errno;
      ::close(fd);
      return fail(system_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A short write advances past the bytes written and writes the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Result<std::filesystem::path> StateDir::default_root() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("no HOME");
  // For HOME "/h" this gives "/h/Library/Application Support/Kivo Assist".
  return std::filesystem::path(home) / "Library/Application Support" / "Kivo Assist";
}

Result<StateDir> StateDir::open(std::filesystem::path root) {
  std::error_code ec;
  // create_directories succeeds when the folder already exists, and the chmod then narrows an
  // existing folder to 0700 as well.
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("state folder: " + ec.message());
  if (::chmod(root.c_str(), 0700) != 0) return system_error("state folder mode", errno);
  return StateDir(std::move(root));
}

Result<void> StateDir::write_atomic(std::string_view name, std::string_view content) const {
  const std::filesystem::path target = root_ / name;
  std::string temp_name = ".";
  // For "settings.json" the temporary is ".settings.json.tmp" in the same folder as the target, so
  // the rename happens within one folder.
  temp_name.append(name).append(".tmp");
  const std::filesystem::path temp = root_ / temp_name;
  ::unlink(temp.c_str());  // a stale one from an earlier failed save; any failure shows below
  // O_EXCL refuses a temporary that still exists, which is why a stale one is removed first.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(name, errno);
  int err = write_all(fd, content.data(), content.size());
  // The content is flushed before the rename, so the target is only replaced by a file whose bytes
  // were flushed.
  if (err == 0) err = durable::flush_file(fd);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  ::close(fd);
  // A save that failed before its rename leaves nothing behind: the
  // temporary may hold a secret (the device key) or half a record.
  if (err != 0) ::unlink(temp.c_str());
  // Without this the rename may be lost in a crash, leaving the old file.
  if (err == 0) err = durable::flush_folder(root_.c_str());
  // A failure while flushing the folder comes after the rename, so the new file is already in
  // place when this error is returned.
  if (err != 0) return system_error(name, err);
  return ok();
}

namespace {

// Records are compact JSON; lists are arrays of them. Anything that does not
// read whole gives the default.
template <class T>
T load_record(const std::filesystem::path& root, std::string_view name, T fallback) {
  auto text = read_whole(root / name);
  if (!text.ok()) return fallback;
  // The decode must take the whole text; any failure, from reading or from decoding, gives the
  // fallback and reports nothing.
  auto value = codec::decode<T>(*text);
  if (!value.ok()) return fallback;
  return std::move(value).value();
}

}  // namespace

std::optional<Account> StateDir::load_account() const {
  // The explicit template argument makes a missing or bad file give nullopt rather than a default
  // Account.
  return load_record<std::optional<Account>>(root_, "account.json", std::nullopt);
}
Result<void> StateDir::save_account(const Account& account) const {
  return write_atomic("account.json", codec::encode(account));
}

Settings StateDir::load_settings() const { return load_record(root_, "settings.json", Settings{}); }
Result<void> StateDir::save_settings(const Settings& settings) const {
  return write_atomic("settings.json", codec::encode(settings));
}

std::vector<Owner> StateDir::load_owners() const {
  return load_record(root_, "owners.json", std::vector<Owner>{});
}
Result<void> StateDir::save_owners(const std::vector<Owner>& owners) const {
  return write_atomic("owners.json", codec::encode(owners));
}

std::vector<Supporter> StateDir::load_supporters() const {
  return load_record(root_, "supporters.json", std::vector<Supporter>{});
}
Result<void> StateDir::save_supporters(const std::vector<Supporter>& supporters) const {
  return write_atomic("supporters.json", codec::encode(supporters));
}

std::vector<NeverEntry> StateDir::load_never() const {
  std::vector<NeverEntry> out;
  auto text = read_whole(root_ / "never.json");
  if (!text.ok()) return out;
  auto tree = codec::parse(*text);
  if (!tree.ok() || !tree->is_array()) return out;
  for (const codec::Json& element : tree->items()) {
    // LastWins lets a key repeated inside one element keep its last value instead of failing, and
    // a failing element drops only itself rather than the whole list.
    auto entry = codec::from_json<NeverEntry>(element, codec::Regime::LastWins);
    if (entry.ok()) out.push_back(std::move(entry).value());
  }
  return out;
}
Result<void> StateDir::save_never(const std::vector<NeverEntry>& never) const {
  return write_atomic("never.json", codec::encode(never));
}

AttendedBook StateDir::load_attended() const {
  return load_record(root_, "attended.json", AttendedBook{});
}
Result<void> StateDir::save_attended(const AttendedBook& book) const {
  return write_atomic("attended.json", codec::encode(book));
}

std::optional<uiview::BannerPlace> StateDir::load_banner_place() const {
  return load_record<std::optional<uiview::BannerPlace>>(root_, "banner.json", std::nullopt);
}
Result<void> StateDir::save_banner_place(const uiview::BannerPlace& place) const {
  return write_atomic("banner.json", codec::encode(place));
}

Result<void> StateDir::save_device_id(std::string_view id) const {
  auto current = read_whole(root_ / "device_id");
  // Equal bytes skip the write, so an unchanged identifier costs no temporary, rename or folder
  // flush.
  if (current.ok() && *current == id) return ok();
  return write_atomic("device_id", id);
}

Result<device::DeviceKey> StateDir::load_or_make_device_key() const {
  const std::filesystem::path file = root_ / "device_key";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a key file that is not there is replaced: any other failure (a
    // passing I/O error, a loop of links) must not cost the Mac its identity.
    if (errno != ENOENT) return system_error("device key", errno);
    // The new key is returned only after its secret is saved; a failed save returns that error and
    // no key.
    device::DeviceKey key = device::DeviceKey::generate();
    device::Secret32 secret = key.secret();
    KA_TRY(write_atomic("device_key", std::string_view(reinterpret_cast<const char*>(secret.bytes.data()),
                                                       secret.bytes.size())));
    return key;
  }
  // Any group or other permission bit refuses the file: mode 0600 passes, while 0640 leaves 0040
  // and fails.
  if ((st.st_mode & 0077) != 0) return fail("device key file is readable by others");

  // One byte more than a scalar is enough to refuse a longer file.
  std::array<std::uint8_t, 33> buf{};
  std::size_t size = 0;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("device key", errno);
  while (size < buf.size()) {
    // Reads until 33 bytes or end of file, retrying interrupted reads; a 32-byte file gives size
    // 32, and a longer one stops at 33.
    ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf.data(), buf.size());
      return system_error("device key", err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto key = device::DeviceKey::from_secret(std::span<const std::uint8_t>(buf.data(), size));
  // The buffer is zeroed here and on the read-error path, whatever from_secret returned.
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

}  // namespace kivo_assist::store
