// power_assertions: the system's power assertions, which keep the machine
// awake and tell it that a local user is active.
//
// The power module asks through the Assertions interface. system() is the
// machine's own: on Linux a named sleep inhibitor of the login manager,
// held by a `systemd-inhibit` child for as long as the assertion lives (it
// ends with this process at the latest, and holds no descriptor of this
// process but its two pipes, as standard input and output); declaring user activity resets the
// screen saver of the X display named by DISPLAY (kUnsupported when there is
// none). Recording is the fake for
// tests: it notes every call and fails creations on request.
//
// Texts cross as SystemString, the system's string object: a NUL-terminated
// UTF-8 copy owned by whoever made it.
//
// Thread rules: system() is safe from any thread; a Recording belongs to its
// test's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_assist::power_assertions {

class SystemString {
 public:
  // REQUIRES: `text` holds no NUL byte.
  explicit SystemString(std::string_view text) : text_(text) {}
  const char* c_str() const { return text_.c_str(); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// Status of a call: kSuccess, or why it failed.
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kError = 1;
inline constexpr std::uint32_t kUnsupported = 2;

class Assertions {
 public:
  virtual ~Assertions() = default;
  // A named assertion of `type` at `level` (255 on). On kSuccess `*id`
  // names it for release.
  virtual std::uint32_t create(const SystemString& type, std::uint32_t level, const SystemString& name,
                               std::uint32_t* id) = 0;
  virtual std::uint32_t release(std::uint32_t id) = 0;
  // `type` 0: activity of the local user.
  virtual std::uint32_t declare_user_activity(const SystemString& name, std::uint32_t type, std::uint32_t* id) = 0;
};

Assertions& system();

class Recording final : public Assertions {
 public:
  struct Call {
    std::string op;  // "create", "release", "declare"
    std::string type_or_name;
    std::string name;
    std::uint32_t number = 0;  // level, id or activity type
    bool operator==(const Call&) const = default;
  };

  std::uint32_t create(const SystemString& type, std::uint32_t level, const SystemString& name,
                       std::uint32_t* id) override;
  std::uint32_t release(std::uint32_t id) override;
  std::uint32_t declare_user_activity(const SystemString& name, std::uint32_t type, std::uint32_t* id) override;

  std::vector<Call> calls;
  std::uint32_t fail_creates = 0;  // this many next creations fail with kError
  std::vector<std::uint32_t> held;  // ids created and not yet released

 private:
  std::uint32_t next_id_ = 100;
};

}  // namespace kivo_assist::power_assertions
