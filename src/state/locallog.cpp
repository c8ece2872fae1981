/*
 * Keeps the hash-chained connections log. Each line carries the SHA-256 of the previous line's
 * hash and its own record, so one changed or torn line breaks the chain from there on.
 * LocalLog::open reads the file once, checks the chain, takes the last hash to continue from and
 * replays each decodable record through count. append then writes one line per event and, only on
 * success, moves last_hash_ forward and counts the event. recent() merges the two small queues
 * that count fills, while clean_id and clean_label are free helpers for text from outside.
 */
#include "state/locallog.hpp"

#include "state/store.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kivo_assist::locallog {

namespace {

// Each of the two recent queues holds at most this many entries, and recent() returns at most this
// many in all.
constexpr std::size_t kRecentKept = 5;


// Calls fn(line) for each line: lines end at "\n", which takes a "\r" just
// before it along; a last line without "\n" is still a line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      // The unterminated last line is passed as it stands, so a "\r" at its end stays in it.
      fn(text);
      return;
    }
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    // A "\n" as the very last byte leaves the text empty, so it yields no trailing empty line; an
    // empty line in the middle is still passed to fn.
    text.remove_prefix(end + 1);
  }
}

bool is_utf8(std::string_view s) {
  // utf8_sequence gives the byte length of the character at the front, 0 when the bytes there form
  // none; a single 0 rejects the whole text.
  for (std::size_t pos = 0, n; pos < s.size(); pos += n)
    if ((n = codec::utf8_sequence(s.substr(pos))) == 0) return false;
  return true;
}

// U+0000..U+001F and U+007F..U+009F, given a well-formed character.
bool is_control(std::string_view ch) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(ch[i]); };
  if (ch.size() == 1) return b(0) < 0x20 || b(0) == 0x7F;
  // Two-byte controls are C2 80 to C2 9F; a well-formed second byte is at least 0x80, so only the
  // upper bound needs checking.
  return ch.size() == 2 && b(0) == 0xC2 && b(1) <= 0x9F;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// "\n" when the file's last byte is something else (a line torn by a failed
// write or a crash), "" when it is empty or ends a line.
Result<std::string> newline_before_append(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error("log", errno);
  if (st.st_size == 0) return std::string();
  char last = 0;
  for (;;) {
    // Reads the last byte without moving the file offset; a read that returns no byte leaves last
    // at 0 and so gives "\n".
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("log", errno);
    break;
  }
  return std::string(last == '\n' ? "" : "\n");
}

}  // namespace

std::string line_hash(std::string_view previous, std::string_view record) {
  std::string text;
  text.reserve(previous.size() + 1 + record.size());
  text.append(previous).append("\n").append(record);
  return device::sha256_hex(text);
}

namespace {

// The chain check over a log's whole text.
std::optional<std::uint64_t> verify_text(std::string_view text) {
  std::string previous(kStartHash);
  std::uint64_t number = 0;
  std::optional<std::uint64_t> broken;
  for_each_line(text, [&](std::string_view line) {
    // After the first break no later line is checked, so broken keeps the lowest 1-based number.
    if (broken) return;
    ++number;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !is_utf8(line)) {
      broken = number;
      return;
    }
    std::string_view hash = line.substr(0, blank);
    // The comparison is exact text, so a hash that differs only in letter case also breaks the
    // chain.
    if (line_hash(previous, line.substr(blank + 1)) != hash) {
      broken = number;
      return;
    }
    previous = hash;
  });
  return broken;
}

}  // namespace

std::optional<std::uint64_t> verify_file(const std::filesystem::path& path) {
  auto text = store::read_whole(path);
  // An unreadable file reports 0, which no line can report since numbering starts at 1.
  if (!text.ok()) return 0;
  return verify_text(*text);
}

std::string clean_id(std::string_view id) {
  bool ok = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  return ok ? std::string(id) : std::string("invalid");
}

std::string clean_label(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    std::size_t n = codec::utf8_sequence(text.substr(pos));
    // A byte that starts no well-formed character becomes U+FFFD and advances one byte, and each
    // replacement counts toward limit while skipped controls do not. With limit 3, "a", 0x01, "b",
    // 0xFF, "c" gives "a", "b", U+FFFD.
    std::string_view ch = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(pos, n);  // U+FFFD
    pos += n == 0 ? 1 : n;
    if (is_control(ch)) continue;
    out.append(ch);
    ++kept;
  }
  return out;
}

LocalLog LocalLog::open(std::filesystem::path path) {
  LocalLog log(std::move(path));
  auto text = store::read_whole(log.path_);
  // A missing or unreadable file leaves the empty log: kStartHash as last hash, no counts,
  // broken_at_ unset.
  if (!text.ok()) return log;
  log.broken_at_ = verify_text(*text);
  for_each_line(*text, [&](std::string_view line) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    // Every line with a blank, broken or not, moves last_hash_, so appends continue from the hash
    // text of the last such line.
    log.last_hash_ = line.substr(0, blank);
    auto record = codec::decode<Line>(line.substr(blank + 1));
    // A record that does not decode is skipped alone; lines before and after it still count.
    if (record.ok()) log.count(record->at, record->event);
  });
  return log;
}

Result<void> LocalLog::append(std::uint64_t at, const LogEvent& event) {
  const std::string record = codec::encode(Line{at, event});
  const std::string hash = line_hash(last_hash_, record);
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return system_error("log", errno);
  auto lead = newline_before_append(fd);
  if (!lead.ok()) {
    ::close(fd);
    return lead.take_error();
  }
  // The optional leading "\n" closes a torn last line so the new record starts a line of its own.
  std::string line = std::move(lead).value();
  line.append(hash).append(" ").append(record).append("\n");
  int err = write_all(fd, line);
  ::close(fd);
  if (err != 0) return system_error("log", err);
  // Only a fully written line moves the chain and the counts forward; on any earlier return memory
  // stays as it was.
  last_hash_ = hash;
  count(at, event);
  return ok();
}

void LocalLog::count(std::uint64_t at, const LogEvent& event) {
  // Only Accepted and Refused change state here; every other event is ignored. Each queue drops
  // its oldest entry once it passes kRecentKept.
  if (const auto* a = std::get_if<Accepted>(&event)) {
    ++accepted_count_;
    recent_accepted_.push_back({at, a->granted_to, true});
    if (recent_accepted_.size() > kRecentKept) recent_accepted_.pop_front();
  } else if (std::holds_alternative<Refused>(event)) {
    recent_refused_.push_back({at, "", false});
    if (recent_refused_.size() > kRecentKept) recent_refused_.pop_front();
  }
}

std::vector<device::RecentEntry> LocalLog::recent() const {
  const std::size_t a = recent_accepted_.size();
  const std::size_t r = recent_refused_.size();
  // Refused entries fill the slots accepted ones leave, with at least one slot when any refused is
  // kept. With 5 accepted and 3 refused: refused_taken = min(3, max(0, 1)) = 1, accepted_taken =
  // min(5, 4) = 4. With 2 accepted and 5 refused: 3 refused and 2 accepted.
  const std::size_t refused_taken = std::min(r, std::max<std::size_t>(kRecentKept - a, 1));
  const std::size_t accepted_taken = std::min(a, kRecentKept - refused_taken);
  std::vector<device::RecentEntry> out(recent_accepted_.end() - static_cast<std::ptrdiff_t>(accepted_taken),
                                       recent_accepted_.end());
  out.insert(out.end(), recent_refused_.end() - static_cast<std::ptrdiff_t>(refused_taken), recent_refused_.end());
  // Both ranges take the newest entries of each queue; stable_sort keeps accepted before refused
  // when their at is equal.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
  return out;
}

}  // namespace kivo_assist::locallog
