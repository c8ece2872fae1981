// The verifier process: the computer's name, the permission probe through a
// "check" helper, the crew and the interface started as this test program's
// own fake "ui", "agent" and "media" roles (which note what they find and
// receive in a shared log), the loop's order of inputs, and whole verifier
// processes run by this program as the "verifier" role.
#include "verifier/verifier.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "controller_peer.hpp"
#include "x11/input_events.hpp"
#include "service/local_service.hpp"
#include "state/device.hpp"
#include "support.hpp"
#include "system_bus.hpp"
#include "xvfb.hpp"

// After everything else: Xlib's macros would break the others. The tests
// below use the core of Xlib only, and this file's own names come first.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None

namespace kivo_assist::verifier {
namespace {

namespace fs = std::filesystem;

TEST(DeviceName, CleansTheToolsOutput) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string raw;
    std::string name;
  };
  const Case cases[] = {
      {"Ada's MacBook\n", "Ada's MacBook"},
      {"  Inner  spaces stay \n", "Inner  spaces stay"},
      {"", "Mac"},
      {" \t\n ", "Mac"},
      // Blanks around control characters only: trimmed again after they go.
      {"\x01 \x02", "Mac"},
      {" \x01 \x7f\xc2\x85 ", "Mac"},
      {"\x1b[31m Red\x07", "[31m Red"},
      {hundred + "\n", std::string(64, 'x')},
      {"a\x01" + hundred, "a" + std::string(63, 'x')},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
      {std::string(70, '\xff'), [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xef\xbf\xbd";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_device_name(c.raw), c.name);
  }
  EXPECT_FALSE(device_name().empty());
  EXPECT_LE(device_name().size(), 64u * 4);
}

TEST(ReadPermissions, OnlyTwoBooleansCount) {
  struct Case {
    std::string output;
    PermissionReading reading;
  };
  const Case cases[] = {
      {"{\"input\":true,\"screen\":false}\n", {0, 1}},
      {"{\"screen\":true,\"input\":true}", {1, 1}},
      {"{\"input\":true,\"screen\":\"true\"}", {2, 2}},
      {"{\"input\":true}", {2, 2}},
      {"{\"input\":1,\"screen\":0}", {2, 2}},
      {"[true,false]", {2, 2}},
      {"", {2, 2}},
      {"{\"input\":true,\"screen\":false} trailing", {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(read_permissions(c.output), c.reading);
  }
}

TEST(ProbePermissions, ReadsTheCheckHelperWithinItsTime) {
  struct Case {
    const char* behaviour;
    PermissionReading reading;
  };
  const Case cases[] = {
      {"granted-input", {0, 1}},
      {"granted-input-exit-1", {2, 2}},
      {"text-screen", {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ::setenv("KA_TEST_CHECK", c.behaviour, 1);
    EXPECT_EQ(probe_permissions(), c.reading);
  }
  ::setenv("KA_TEST_CHECK", "hang", 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_permissions(300), (PermissionReading{2, 2}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::unsetenv("KA_TEST_CHECK");
}

void note(const std::string& role, const std::string& what, const std::string& detail = "");

// The descriptors above the standard streams that this process holds, as
// "3 4 5" (nothing for none).
std::string held_descriptors() {
  std::string out;
  for (int fd : testing::open_descriptors())
    if (fd > 2) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

// The "check" helper as this test program plays it; each run is noted, with
// the descriptors it was started with.
int check_role() {
  std::string held = held_descriptors();
  note("check", "run");
  note("check", "fds", held);
  const char* how = std::getenv("KA_TEST_CHECK");
  std::string b = how ? how : "";
  if (b == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (b == "text-screen") {
    std::fputs("{\"input\":true,\"screen\":\"true\"}\n", stdout);
    return 0;
  }
  std::fputs("{\"input\":true,\"screen\":false}\n", stdout);
  return b == "granted-input-exit-1" ? 1 : 0;
}


// ---------------------------------------------------------------------------
// The fake roles. Each notes lines "<now_ms> <role> <pid> <what> <detail>" in
// the file named by KA_TEST_LOG, the descriptors it was started with first;
// the interface and the agent also pass on lines written to the FIFOs
// "ui.in" and "agent.in" in KA_TEST_DIR as messages on their link.

void note(const std::string& role, const std::string& what, const std::string& detail) {
  const char* path = std::getenv("KA_TEST_LOG");
  if (!path) return;
  std::string line = std::to_string(clock::now_ms()) + " " + role + " " + std::to_string(::getpid()) + " " + what +
                     (detail.empty() ? "" : " " + detail) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string inode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "none";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Passes each line of the FIFO `name` on to descriptor 3 as a message of type T.
template <class T>
void forward_fifo(const std::string& name) {
  const char* dir = std::getenv("KA_TEST_DIR");
  if (!dir) return;
  std::thread([path = std::string(dir) + "/" + name] {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        auto message = codec::decode<T>(pending.substr(0, at));
        pending.erase(0, at + 1);
        if (message.ok()) (void)ipc::write_frame(3, *message);
      }
    }
  }).detach();
}

// Notes every message read on descriptor 3, and the end of the link; with
// `leave_on_end`, "end" ends it too, as the agent ends by itself.
template <class In>
int read_link(const std::string& role, bool leave_on_end = false) {
  for (;;) {
    auto body = ipc::read_frame_body(3);
    if (!body.ok() || !*body) {
      note(role, "eof");
      return 0;
    }
    std::string compact = **body;
    note(role, "got", compact);
    if (leave_on_end && compact.starts_with(R"({"m":"end")")) return 0;
  }
}

int fake_ui() {
  std::string held = held_descriptors();
  if (!spawn::claim_descriptors(1).ok()) return 1;
  note("ui", "fds", held);
  note("ui", "start");
  forward_fifo<ipc::UiCommand>("ui.in");
  return read_link<ipc::Snapshot>("ui");
}

int fake_agent() {
  std::string held = held_descriptors();
  if (!spawn::claim_descriptors(3).ok()) return 1;
  note("agent", "fds", held);
  auto region = shm::Region::from_fd(::dup(5));
  note("agent", "start", inode_of(5) + " " + (region.ok() ? std::to_string((*region)->slot_count()) : "bad"));
  std::string hello = "agent-" + std::to_string(::getpid());
  (void)!::write(4, hello.data(), hello.size());
  forward_fifo<ipc::AgentToVerifier>("agent.in");
  return read_link<ipc::VerifierToAgent>("agent", std::getenv("KA_TEST_AGENT_ENDS") != nullptr);
}

// Started with only the few variables a media role reads, it finds the
// test's folder above its HOME; a file "media-fails" there makes it end at
// once.
int fake_media() {
  std::string held = held_descriptors();
  const char* home = std::getenv("HOME");
  const fs::path folder = fs::path(home ? home : "/nonexistent").parent_path();
  ::setenv("KA_TEST_LOG", (folder / "log").c_str(), 1);
  if (!spawn::claim_descriptors(3).ok()) return 1;
  note("media", "fds", held);
  auto region = shm::Region::from_fd(::dup(5));
  note("media", "start", inode_of(5) + " " + (region.ok() ? std::to_string((*region)->slot_count()) : "bad"));
  if (fs::exists(folder / "media-fails")) return 1;
  pollfd p{4, POLLIN, 0};
  char buf[64] = {};
  ssize_t n = ::poll(&p, 1, 3000) > 0 ? ::read(4, buf, sizeof buf - 1) : 0;
  note("media", "peer", n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "none");
  return read_link<ipc::VerifierToMedia>("media");
}

// The verifier itself, pointed at the local service named in the
// environment, with the durations of the product.
int verifier_role() {
  Options options;
  if (const char* origin = std::getenv("KA_TEST_ORIGIN")) options.service.origin = origin;
  if (const char* ws = std::getenv("KA_TEST_WS_ORIGIN")) options.bell.ws_origin = ws;
  auto result = run_with(std::move(options));
  std::fprintf(stderr, "[assist] %s\n", result.ok() ? "returned" : result.error().text.c_str());
  return 1;
}

// ---------------------------------------------------------------------------
// Test support: a folder with the log and the FIFOs, HOME pointed into it.

struct Line {
  std::uint64_t at = 0;
  std::string role;
  pid_t pid = 0;
  std::string what;
  std::string detail;
};

class Family : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ka-verifier-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    ::mkfifo((dir_ / "ui.in").c_str(), 0600);
    ::mkfifo((dir_ / "agent.in").c_str(), 0600);
    ::setenv("KA_TEST_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("KA_TEST_DIR", dir_.c_str(), 1);
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("KA_TEST_LOG");
    ::unsetenv("KA_TEST_DIR");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::vector<Line> lines() const {
    std::vector<Line> out;
    std::istringstream in(testing::read_file((dir_ / "log").string()));
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream words(text);
      Line l;
      words >> l.at >> l.role >> l.pid >> l.what;
      std::getline(words, l.detail);
      if (!l.detail.empty() && l.detail.front() == ' ') l.detail.erase(0, 1);
      out.push_back(l);
    }
    return out;
  }
  // The lines of `role` noting `what`.
  std::vector<Line> lines_of(const std::string& role, const std::string& what) const {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.role == role && l.what == what) out.push_back(l);
    return out;
  }
  std::vector<Line> serve_grant(Verifier& v) const;
  // Waits until at least `n` such lines exist.
  std::vector<Line> wait_for(const std::string& role, const std::string& what, std::size_t n = 1,
                             int limit_ms = 10'000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      auto found = lines_of(role, what);
      if (found.size() >= n || std::chrono::steady_clock::now() > until) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void send(const std::string& fifo, const std::string& json) {
    int fd = ::open((dir_ / fifo).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string line = json + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  static bool alive(pid_t pid) {
    // A reaped child is gone; an unreaped zombie of ours still answers. Read
    // with plain calls: a child reaped between the open and the read fails
    // the read (ESRCH), which a stream would throw.
    std::string s;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) s.assign(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    if (s.empty()) return false;
    auto close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
  }
  static std::uint64_t gone_at(pid_t pid, int limit_ms = 5'000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (alive(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return clock::now_ms();
  }

  fs::path dir_;
  std::string saved_home_;
  static inline int count_ = 0;
};

const std::string kUid = "acct-7f3a";

// How the Mac is paired: not at all, armed, or for attended help only.
enum class Paired { No, Armed, HelpOnly };

// A verifier in this process over a fresh state folder; its service is a
// closed local port unless given, its doorbell the product's unless given.
std::unique_ptr<Verifier> make_verifier(const fs::path& home, std::string origin = "https://127.0.0.1:9",
                                        Paired paired = Paired::No, std::string ws_origin = "") {
  auto dir = store::StateDir::open(home / "state");
  EXPECT_TRUE(dir.ok());
  if (paired != Paired::No) {
    EXPECT_TRUE(dir->save_account(store::Account{kUid, "Noa", device::account_fingerprint_of(kUid)}).ok());
    bool armed = paired == Paired::Armed;
    EXPECT_TRUE(dir->save_settings(store::Settings{armed, false, !armed, false}).ok());
  }
  auto core = verifier_core::VerifierCore::open(std::move(*dir), "Test Mac");
  EXPECT_TRUE(core.ok());
  cpi::Settings settings;
  settings.origin = std::move(origin);
  auto cpi = cpi::Cpi::create(settings);
  EXPECT_TRUE(cpi.ok());
  Options options;
  options.service = settings;
  if (!ws_origin.empty()) options.bell.ws_origin = std::move(ws_origin);
  return std::make_unique<Verifier>(std::move(*core), std::move(*cpi), std::move(options));
}

verifier_core::Accepted accepted(const std::string& id) {
  verifier_core::Accepted a;
  a.connection_id = id;
  a.room = "assist-room-" + id;
  a.granted_to = "u-1";
  a.keys.input.fill(1);
  a.keys.state.fill(2);
  a.keys.frames.fill(3);
  a.view_only = true;
  a.since_issue_ms = 1234;
  return a;
}

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kMediaUrl = std::string("wss://") + KA_MEDIA_HOST + "/rtc";

codec::Json join_reply(std::string url, std::string token, std::string room) {
  std::vector<codec::Json::Member> m;
  if (!url.empty()) m.emplace_back("url", codec::Json::string(url));
  if (!token.empty()) m.emplace_back("token", codec::Json::string(token));
  if (!room.empty()) m.emplace_back("room", codec::Json::string(room));
  return codec::Json::object(std::move(m));
}

// A crew started for kId's accepted grant, waiting for its room; the
// agent's start line.
std::vector<Line> Family::serve_grant(Verifier& v) const {
  EXPECT_TRUE(v.ensure_crew().ok());
  auto agent = wait_for("agent", "start");
  v.set_pending_for_testing(accepted(kId));
  if (v.crew_for_testing()) v.crew_for_testing()->session_id = kId;
  return agent;
}

TEST_F(Family, TheCrewGetsItsDescriptorsAndStopsInOrder) {
  auto v = make_verifier(dir_ / "home");
  auto agent = serve_grant(*v);
  ASSERT_EQ(agent.size(), 1u);
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "room-token", "assist-room-" + kId)});
  auto media = wait_for("media", "start");
  ASSERT_EQ(media.size(), 1u);
  // Descriptor 5 is the same region for both (3 slots), descriptor 4 the
  // other end of the agent's.
  EXPECT_EQ(agent[0].detail, media[0].detail);
  EXPECT_TRUE(agent[0].detail.ends_with(" 3")) << agent[0].detail;
  auto peer = wait_for("media", "peer");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].detail, "agent-" + std::to_string(agent[0].pid));
  auto join = wait_for("media", "got");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0].detail, R"({"m":"join","url":")" + kMediaUrl + R"(","token":"room-token","frame_key":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="})");
  auto start = wait_for("agent", "got");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_TRUE(start[0].detail.starts_with(R"({"m":"start","input_key":"AQEB)")) << start[0].detail;
  EXPECT_NE(start[0].detail.find(R"("view_only":true,"since_issue_ms":1234,"attended":false)"), std::string::npos);

  std::uint64_t stopped = clock::now_ms();
  v->stop_crew(session::EndReason::Off);
  EXPECT_FALSE(v->crew_for_testing());
  auto end = wait_for("agent", "got", 2);
  auto leave = wait_for("media", "got", 2);
  ASSERT_EQ(end.size(), 2u);
  ASSERT_EQ(leave.size(), 2u);
  EXPECT_EQ(end[1].detail, R"({"m":"end","reason":"off"})");
  EXPECT_EQ(leave[1].detail, R"({"m":"leave"})");
  std::uint64_t agent_gone = gone_at(agent[0].pid);
  std::uint64_t media_gone = gone_at(media[0].pid);
  EXPECT_LT(end[1].at - stopped, 150u);
  EXPECT_GE(leave[1].at - stopped, 290u);
  EXPECT_LT(leave[1].at - stopped, 600u);
  EXPECT_GE(agent_gone - stopped, 1'480u);
  EXPECT_LT(agent_gone - stopped, 2'200u);
  EXPECT_GE(media_gone - stopped, 1'480u);
  EXPECT_LT(media_gone - stopped, 2'200u);
}

// What each role is started with of the display's and the desktop's
// addresses and credentials, read from /proc while it runs.
TEST_F(Family, EachRoleStartsWithOnlyTheDesktopsAddressesItUses) {
  const std::string xauthority = (dir_ / "xauthority").string(), runtime = (dir_ / "run").string();
  struct Variable {
    const char* name;
    std::string value;
    bool ui, agent;  // the media role gets none
    bool browser = false;  // carried by the interface for the browser it opens
  };
  const Variable desktop[] = {
      {"DISPLAY", "127.0.0.1:93", true, true},
      {"XAUTHORITY", xauthority, true, true},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent-ka/system", true, true},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-ka/session", true, false},
      {"DBUS_STARTER_ADDRESS", "unix:path=/nonexistent-ka/session", true, false},
      {"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent-ka/a11y", true, false},
      {"XDG_RUNTIME_DIR", runtime, true, false},
      {"WAYLAND_DISPLAY", "wayland-9", false, false, true},
      {"WAYLAND_SOCKET", "7", false, false},
      {"SESSION_MANAGER", "local/host:@/tmp/.ICE-unix/9,unix/host:/tmp/.ICE-unix/9", false, false, true},
  };
  // Of the rest, the media role gets only the few variables it reads: not
  // the addresses of the desktop's other services, nor anything else.
  const std::pair<const char*, const char*> not_for_the_media[] = {
      {"SSH_AUTH_SOCK", "/nonexistent-ka/ssh/agent.9"},
      {"GNOME_KEYRING_CONTROL", "/nonexistent-ka/keyring"},
      {"KA_TEST_VERIFIERS_OWN", "1"},
  };
  const std::pair<const char*, const char*> read_by_the_media[] = {
      {"SSL_CERT_FILE", "/nonexistent-ka/ca.pem"},
      {"RUST_LOG", "warn"},
  };
  std::deque<testing::ScopedEnv> set;
  for (const auto& d : desktop) set.emplace_back(d.name, d.value);
  for (auto [name, value] : not_for_the_media) set.emplace_back(name, value);
  for (auto [name, value] : read_by_the_media) set.emplace_back(name, value);

  auto ui = start_ui_role(1, [](Event) {});
  ASSERT_TRUE(ui.ok()) << ui.error().text;
  auto v = make_verifier(dir_ / "home");
  auto agent = serve_grant(*v);
  ASSERT_EQ(agent.size(), 1u);
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "room-token", "assist-room-" + kId)});
  auto media = wait_for("media", "start");
  ASSERT_EQ(media.size(), 1u);
  auto environment_of = [](pid_t pid) {
    std::map<std::string, std::string> out;
    for (const auto& entry : testing::environment_of(pid)) {
      auto at = entry.find('=');
      out[entry.substr(0, at)] = entry.substr(at + 1);
    }
    return out;
  };
  auto of_ui = environment_of(ui->child.pid());
  auto of_agent = environment_of(agent[0].pid);
  auto of_media = environment_of(media[0].pid);
  for (const auto& d : desktop) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(of_ui.contains(d.name), d.ui);
    EXPECT_EQ(of_agent.contains(d.name), d.agent);
    EXPECT_FALSE(of_media.contains(d.name));
    if (d.ui) {
      EXPECT_EQ(of_ui[d.name], d.value);
    }
    if (d.agent) {
      EXPECT_EQ(of_agent[d.name], d.value);
    }
    const std::string carried = "KA_DESKTOP_" + std::string(d.name);
    EXPECT_EQ(of_ui.contains(carried), d.browser);
    if (d.browser) {
      EXPECT_EQ(of_ui[carried], d.value);
    }
    EXPECT_FALSE(of_agent.contains(carried));
    EXPECT_FALSE(of_media.contains(carried));
  }
  for (auto [name, value] : not_for_the_media) EXPECT_FALSE(of_media.contains(name)) << name;
  for (auto [name, value] : read_by_the_media) EXPECT_EQ(of_media[name], value) << name;
  // Every role gets HOME; the media role's sandbox is told the display's
  // files instead of the display.
  for (auto* of : {&of_ui, &of_agent, &of_media}) EXPECT_EQ((*of)["HOME"], (dir_ / "home").string());
  std::string files = of_media["KA_DISPLAY_FILES"];
  EXPECT_NE(files.find(xauthority + "\n"), std::string::npos) << files;
  EXPECT_NE(files.find(runtime + "\n"), std::string::npos) << files;

  v->stop_crew(session::EndReason::Off);
}

// A media role that could not start (here one that ends at once, as one
// the kernel keeps from its sandbox does, having said why) ends the session
// as a media role that left.
TEST_F(Family, AMediaRoleThatCouldNotStartEndsTheSessionAsMediaLeft) {
  testing::write_file((dir_ / "media-fails").string(), "");
  auto v = make_verifier(dir_ / "home");
  auto agent = serve_grant(*v);
  ASSERT_EQ(agent.size(), 1u);
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "room-token", "assist-room-" + kId)});
  auto ended = [&] {
    for (auto& l : lines_of("agent", "got"))
      if (l.detail == R"({"m":"end","reason":"media_left"})") return true;
    return false;
  };
  EXPECT_TRUE(v->turns_for_testing(5'000, ended));
  EXPECT_FALSE(v->crew_for_testing());
  EXPECT_EQ(lines_of("media", "start").size(), 1u);
}

// Is the left button down on the display?
bool left_button_held() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  return mask & Button1Mask;
}

// A process presses the left button through XTest and dies holding it, as a
// killed agent would.
void die_holding_the_left_button() {
  pid_t pid = ::fork();
  if (pid == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (d) {
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XSync(d, False);
    }
    ::raise(SIGKILL);
  }
  ::waitpid(pid, nullptr, 0);
}

// An agent that ended by itself on "end" let go of what it held, and what
// is held then is not its own (a new session's drag, say): it stays. An
// agent that had to be killed could not let go: the stop sequence does.
TEST_F(Family, WhatAnAgentKilledAtTheStopLeftHeldIsLetGoOf) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x) << "Xvfb did not start";
  for (bool ends_by_itself : {true, false}) {
    SCOPED_TRACE(ends_by_itself ? "the agent ends by itself" : "the agent is killed");
    if (ends_by_itself) ::setenv("KA_TEST_AGENT_ENDS", "1", 1);
    else ::unsetenv("KA_TEST_AGENT_ENDS");
    die_holding_the_left_button();
    ASSERT_TRUE(left_button_held());
    auto v = make_verifier(dir_ / "home");
    auto agent = serve_grant(*v);
    ASSERT_EQ(agent.size(), 1u);
    v->stop_crew(session::EndReason::LocalEnd);
    gone_at(agent[0].pid);
    // The stop sequence ends 1.5 s after the stop.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ends_by_itself ? 3 : 10);
    while (left_button_held() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(left_button_held(), ends_by_itself);
    v.reset();
    ASSERT_TRUE(input_events::let_go_of_synthetic_input().ok());
  }
  ::unsetenv("KA_TEST_AGENT_ENDS");
}

TEST_F(Family, EachBadJoinReplyIsNamedAndEndsTheSessionAsJoinFailed) {
  struct Case {
    std::string name;
    std::variant<codec::Json, Error> reply;
    std::string line;
  };
  const std::string room = "assist-room-" + kId;
  const Case cases[] = {
      {"refused", Error{"assist_device_bad_token"}, "[assist] assist_device_bad_token"},
      {"network", Error{"network"}, "[assist] network"},
      {"no url", join_reply("", "t", room), "[assist] no url"},
      {"no token", join_reply(kMediaUrl, "", room), "[assist] no token"},
      {"no room", join_reply(kMediaUrl, "t", ""), "[assist] no room"},
      {"url not text", codec::Json::object({{"url", codec::Json::from_u64(1)}, {"token", codec::Json::string("t")},
                                            {"room", codec::Json::string(room)}}),
       "[assist] no url"},
      {"other host", join_reply("wss://evil.example/rtc", "t", room), "[assist] host not on this build's list"},
      {"plain ws", join_reply(std::string("ws://") + KA_MEDIA_HOST + "/rtc", "t", room),
       "[assist] host not on this build's list"},
      {"other room", join_reply(kMediaUrl, "t", "assist-room-other"), "[assist] a room other than the one granted"},
  };
  auto v = make_verifier(dir_ / "home");
  std::size_t agents = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(v->ensure_crew().ok());
    ++agents;
    auto agent = wait_for("agent", "start", agents);
    ASSERT_EQ(agent.size(), agents);
    v->set_pending_for_testing(accepted(kId));
    v->crew_for_testing()->session_id = kId;
    ::testing::internal::CaptureStderr();
    v->on_event(event::Joined{kId, c.reply});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line + "\n");
    EXPECT_FALSE(v->crew_for_testing());
    bool ended = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended && std::chrono::steady_clock::now() < until) {
      for (auto& l : lines_of("agent", "got"))
        if (l.pid == agent.back().pid && l.detail == R"({"m":"end","reason":"join_failed"})") ended = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(lines_of("media", "start").empty());
  }

  // Without a crew, and for a media role already started.
  v->set_pending_for_testing(accepted(kId));
  ::testing::internal::CaptureStderr();
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "t", room)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[assist] no crew\n");

  ASSERT_TRUE(v->ensure_crew().ok());
  v->set_pending_for_testing(accepted(kId));
  v->crew_for_testing()->session_id = kId;
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "t", room)});
  ASSERT_EQ(wait_for("media", "start").size(), 1u);
  v->set_pending_for_testing(accepted(kId));
  ::testing::internal::CaptureStderr();
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "t", room)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[assist] media already started\n");
  EXPECT_EQ(lines_of("media", "start").size(), 1u);
}

TEST_F(Family, AJoinReplyForAnotherConnectionOrWithoutAGrantChangesNothing) {
  auto v = make_verifier(dir_ / "home");
  ASSERT_TRUE(v->ensure_crew().ok());
  v->crew_for_testing()->session_id = kId;
  ::testing::internal::CaptureStderr();
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "t", "assist-room-" + kId)});
  v->set_pending_for_testing(accepted(kId));
  v->on_event(event::Joined{"ffffffffffffffffffffffffffffffff", Error{"network"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(v->crew_for_testing());
}

TEST_F(Family, ReportsOfAnEarlierCrewAreIgnored) {
  auto v = make_verifier(dir_ / "home");
  ASSERT_TRUE(v->ensure_crew().ok());
  std::uint64_t first = v->crew_for_testing()->generation;
  v->stop_crew(session::EndReason::Off);
  ASSERT_TRUE(v->ensure_crew().ok());
  v->crew_for_testing()->session_id = kId;
  v->on_event(event::Agent{first, ipc::Ended{session::EndReason::LocalEnd}});
  v->on_event(event::Agent{first, std::nullopt});
  v->on_event(event::Media{first, ipc::Left{}});
  ASSERT_TRUE(v->crew_for_testing());
  EXPECT_EQ(v->crew_for_testing()->session_id, kId);
  // The current crew's agent ending it ends the session and stops the crew.
  v->on_event(event::Agent{first + 1, ipc::Ended{session::EndReason::LocalEnd}});
  EXPECT_FALSE(v->crew_for_testing());
}

TEST_F(Family, AnAgentLostOutsideASessionIsDroppedWithoutEnd) {
  auto v = make_verifier(dir_ / "home");
  ASSERT_TRUE(v->ensure_crew().ok());
  auto agent = wait_for("agent", "start");
  ASSERT_EQ(agent.size(), 1u);
  v->on_event(event::Agent{v->crew_for_testing()->generation, std::nullopt});
  EXPECT_FALSE(v->crew_for_testing());
  gone_at(agent[0].pid);
  EXPECT_FALSE(alive(agent[0].pid));
  EXPECT_TRUE(lines_of("agent", "got").empty());
}


TEST_F(Family, AnEndIsPostedForAttendedSessionsOnlyWithTheLastTokenWhenOffline) {
  testing::LocalService service;
  auto v = make_verifier(dir_ / "home", service.origin());
  v->on_token("tok-1");
  auto& m = v->core().machine;
  m.live = machine::LiveSession{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Ada", 0, false, false, false};
  v->end_session(session::EndReason::LocalEnd);
  m.live = machine::LiveSession{kId, "Sam", 0, false, false, false};
  m.presence = machine::PresenceState{std::nullopt, kId, 0, 0};
  v->end_session(session::EndReason::HardStop);
  v->on_offline();
  const std::string other = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  m.live = machine::LiveSession{other, "Sam", 0, false, false, false};
  m.presence = machine::PresenceState{std::nullopt, other, 0, 0};
  v->end_session(session::EndReason::NobodyHere);

  std::vector<nlohmann::json> ended;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ended.size() < 2 && std::chrono::steady_clock::now() < until) {
    ended.clear();
    for (auto& r : service.requests()) {
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      if (r["url"] == "/cpi/assist_device_answer" && body["kind"] == "ended") ended.push_back(body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(ended.size(), 2u);
  std::sort(ended.begin(), ended.end(), [](auto& a, auto& b) { return a["reason"] < b["reason"]; });
  EXPECT_EQ(ended[0], (nlohmann::json{{"connection_id", kId}, {"device_token", "tok-1"}, {"kind", "ended"},
                                      {"reason", "hard_stop"}}));
  EXPECT_EQ(ended[1], (nlohmann::json{{"connection_id", other}, {"device_token", "tok-1"}, {"kind", "ended"},
                                      {"reason", "nobody_here"}}));
}

TEST_F(Family, PairingOpensThenPollsEveryTwoSecondsAndOneChainSurvivesARestart) {
  testing::LocalService service;
  auto v = make_verifier(dir_ / "home", service.origin());
  auto opened = [&] {
    nlohmann::json r = {{"op", "reply"}, {"name", "assist_device_pair_open"}, {"times", 10},
                        {"body", nlohmann::json{{"code", 1}, {"data", {{"pair_id", "AAAAAAAAAAAAAAAAAAAAAA"}}}}.dump()}};
    service.command(r);
  };
  opened();
  auto polls = [&] {
    std::vector<std::pair<nlohmann::json, double>> out;
    for (auto& r : service.requests())
      if (r["url"] == "/cpi/assist_device_pair_poll")
        out.emplace_back(nlohmann::json::parse(r["body"].get<std::string>()), r["at"].get<double>());
    return out;
  };
  v->run_effects({machine::StartPair{}});
  ASSERT_TRUE(v->turns_for_testing(8'000, [&] { return polls().size() >= 2; }));
  auto first = polls();
  EXPECT_EQ(first[0].first["pair_id"], "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_GT(first[1].first["ts"].get<std::uint64_t>(), first[0].first["ts"].get<std::uint64_t>());
  EXPECT_NE(first[1].first["sig"], first[0].first["sig"]);
  EXPECT_GE(first[1].second - first[0].second, 1'900.0);

  // A cancel during the sleep: no poll follows.
  v->run_effects({machine::CancelPair{}});
  std::size_t seen = polls().size();
  v->turns_for_testing(2'600, [] { return false; });
  EXPECT_EQ(polls().size(), seen);

  // Two starts in a row leave one chain: a poll every 2 s, not two.
  v->run_effects({machine::StartPair{}});
  v->run_effects({machine::StartPair{}});
  v->turns_for_testing(5'000, [] { return false; });
  auto after = polls();
  EXPECT_GE(after.size() - seen, 1u);
  EXPECT_LE(after.size() - seen, 2u);
  for (std::size_t i = seen + 1; i < after.size(); ++i) EXPECT_GE(after[i].second - after[i - 1].second, 1'900.0);
}

// ---------------------------------------------------------------------------
// A paired Mac's verifier in this process against the local service, with
// the independent controller (tests/oracles/controller.py) on the other side
// of rings and grants.

std::string cid(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

codec::Json to_codec(const nlohmann::json& value) {
  auto parsed = codec::parse(value.dump());
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : codec::Json::null();
}

// The bodies of the "assist_device_answer" calls of one kind the service got.
std::vector<nlohmann::json> answers(testing::LocalService& service, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (auto& r : service.requests()) {
    if (r["url"] != "/cpi/assist_device_answer") continue;
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    if (body["kind"] == kind) out.push_back(body);
  }
  return out;
}

std::size_t calls_to(testing::LocalService& service, const std::string& name) {
  std::size_t n = 0;
  for (auto& r : service.requests())
    if (r["url"] == "/cpi/" + name) ++n;
  return n;
}

void emit(testing::LocalService& service, const std::string& event, const nlohmann::json& data) {
  service.command({{"op", "emit"}, {"event", event}, {"data", data}});
}

// The service's next answer to `name`: success with `data`.
void script(testing::LocalService& service, const std::string& name, const nlohmann::json& data) {
  service.command({{"op", "reply"}, {"name", name}, {"body", nlohmann::json{{"code", 1}, {"data", data}}.dump()}});
}

void script_join(testing::LocalService& service, const std::string& id) {
  script(service, "assist_device_join", {{"url", kMediaUrl}, {"token", "room-token"}, {"room", "assist-room-" + id}});
}

class Live : public Family {
 protected:
  fs::path state() const { return dir_ / "home" / "state"; }

  nlohmann::json controller(const nlohmann::json& cases) const {
    nlohmann::json out = testing::controller_peer(state(), cases);
    EXPECT_TRUE(out.is_object());
    return out;
  }
  nlohmann::json passkeys() const { return testing::peer_passkeys(state()); }
  // Whether the controller finds `body` signed by this Mac under `context`.
  bool signed_by_mac(const std::string& context, const nlohmann::json& body, const nlohmann::json& sig) const {
    auto r = controller(nlohmann::json::array(
        {{{"verify_only", true}, {"context", context}, {"hello", body}, {"sig", sig}}}))["results"][0];
    return r["hello_ok"] == true && r["hello_remade"] == true;
  }
  // The controller's grant for a hello (blob, sig, connection_id): the
  // account's own, or a supporter's.
  nlohmann::json answer(const nlohmann::json& hello, bool attended) const {
    nlohmann::json c = {{"kind", attended ? "attended" : "own"},
                        {"context", attended ? "attended_hello" : "helper_hello"},
                        {"hello", hello["blob"]},
                        {"sig", hello["sig"]},
                        {"connection_id", hello["connection_id"]},
                        {"granted_to", attended ? "sup-1" : kUid}};
    return controller(nlohmann::json::array({c}))["results"][0];
  }
  // The connections log as "event connection_id[ reason]" lines.
  std::vector<std::string> log_events() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file((state() / "connections.log").string()));
    std::string line;
    while (std::getline(in, line)) {
      auto record = nlohmann::json::parse(line.substr(line.find(' ') + 1));
      std::string word = record.value("event", "") + " " + record.value("connection_id", "");
      if (record.contains("reason")) word += " " + record["reason"].get<std::string>();
      out.push_back(word);
    }
    return out;
  }

  // The interface (generation 1) shows the ask for `id`, its user allows it
  // with a slow click and chooses control, the clocks moved as they would.
  static void allow_on_interface(Verifier& v, clock::testing::Manual& time, const std::string& id) {
    auto ui = [&](ipc::UiCommand command, std::uint64_t after) {
      time.advance(after);
      v.on_event(event::Ui{1, std::move(command)});
    };
    ui(ipc::cmd::AskShown{id}, 1'000);
    ui(ipc::cmd::AskAnswer{id, ipc::AskAnswer::Allow, true}, 2'000);
    ui(ipc::cmd::AskShown{id}, 100);
    ui(ipc::cmd::AskAnswer{id, ipc::AskAnswer::SeeAndControl, true}, 2'000);
  }

  // An armed Mac's verifier, online through the local service's doorbell.
  std::unique_ptr<Verifier> online(testing::LocalService& service) {
    auto v = make_verifier(dir_ / "home", service.origin(), Paired::Armed, service.ws_origin());
    v->core().machine.ui_up = true;
    v->run_effects({machine::OpenDoorbell{}});
    EXPECT_TRUE(v->turns_for_testing(15'000, [&] { return v->core().online; }));
    return v;
  }
  // The service rings the Mac for the account over the doorbell; the hello
  // the service gets back (null when none came).
  nlohmann::json ring(testing::LocalService& service, Verifier& v, const std::string& id) {
    emit(service, "assist_device_ring",
         {{"connection_id", id}, {"room", "assist-room-" + id}, {"kind", "own"}, {"uid", kUid}, {"passkeys", passkeys()}});
    nlohmann::json hello;
    v.turns_for_testing(10'000, [&] {
      for (auto& h : answers(service, "hello"))
        if (h["connection_id"] == id) hello = h;
      return !hello.is_null();
    });
    return hello;
  }
  // The agent's and the media role's messages, parsed.
  std::vector<nlohmann::json> got(const std::string& role, std::size_t n) const {
    std::vector<nlohmann::json> out;
    for (auto& l : wait_for(role, "got", n)) out.push_back(nlohmann::json::parse(l.detail));
    return out;
  }
};

// Turns of the loop while the clocks stand still, until `done`; a loop that
// waits for nothing more is woken after 15 s by moving time on.
bool turns_frozen(Verifier& v, clock::testing::Manual& time, const std::function<bool()>& done) {
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1'500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) time.advance(1'000);
  });
  bool reached = v.turns_for_testing(500, done);
  finished = true;
  watchdog.join();
  return reached;
}

TEST_F(Live, ARingOnTheDoorbellIsAnsweredWithASignedHelloAndWakesTheAgent) {
  testing::LocalService service;
  auto v = online(service);
  const nlohmann::json hello = ring(service, *v, cid(1));
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["device_token"], "tok-1");
  EXPECT_TRUE(signed_by_mac("helper_hello", hello["blob"], hello["sig"]));
  // The ring's passkeys became the account's owners; the agent is warm.
  ASSERT_EQ(v->core().owners.size(), 1u);
  EXPECT_EQ(v->core().owners[0].credential_id, testing::kPeerCredential);
  auto to_agent = got("agent", 1);
  ASSERT_EQ(to_agent.size(), 1u);
  EXPECT_EQ(to_agent[0], (nlohmann::json{{"m", "wake"}}));

  // The same ring again is not answered twice; the agent stays the same.
  emit(service, "assist_device_ring", {{"connection_id", cid(1)}, {"room", "assist-room-" + cid(1)}, {"kind", "own"}});
  v->turns_for_testing(1'500, [] { return false; });
  EXPECT_EQ(answers(service, "hello").size(), 1u);
  EXPECT_EQ(lines_of("agent", "start").size(), 1u);
}

// While the doorbell's TLS connection to the service is open: the helper a
// permission probe runs (started with posix_spawn, which closes nothing)
// holds only its standard streams, and each role started with its
// descriptors placed holds only those, even beside a descriptor of the
// process that is not close-on-exec.
TEST_F(Live, EachChildHoldsOnlyItsStandardStreamsAndWhatItIsGiven) {
  testing::LocalService service;
  auto v = online(service);
  probe_permissions();
  auto check = lines_of("check", "fds");
  ASSERT_FALSE(check.empty());
  EXPECT_EQ(check.back().detail, "");

  spawn::Fd stray(::open("/dev/null", O_RDONLY));
  ASSERT_EQ(::fcntl(stray.get(), F_GETFD), 0);
  auto ui = start_ui_role(1, [](Event) {});
  ASSERT_TRUE(ui.ok()) << ui.error().text;
  ASSERT_EQ(serve_grant(*v).size(), 1u);
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "room-token", "assist-room-" + kId)});
  for (auto [role, placed] : {std::pair{"ui", "3"}, {"agent", "3 4 5"}, {"media", "3 4 5"}}) {
    auto held = wait_for(role, "fds");
    ASSERT_EQ(held.size(), 1u) << role;
    EXPECT_EQ(held[0].detail, placed) << role;
  }
  v->stop_crew(session::EndReason::Off);
}

TEST_F(Live, AnOwnGrantOnTheDoorbellJoinsTheRoomAndStartsTheAgentWithTheControllersKeys) {
  testing::LocalService service;
  auto v = online(service);
  const std::string id = cid(2);
  const nlohmann::json hello = ring(service, *v, id);
  ASSERT_FALSE(hello.is_null());
  const nlohmann::json peer = answer(hello, false);
  script_join(service, id);
  emit(service, "assist_device_grant", {{"connection_id", id}, {"grant", peer["grant"]}, {"assertion", peer["assertion"]}});
  ASSERT_TRUE(v->turns_for_testing(10'000, [&] { return v->crew_for_testing() && v->crew_for_testing()->media; }));

  // The verdict went first, signed by the Mac, then the join.
  auto verdicts = answers(service, "verdict");
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["connection_id"], id);
  EXPECT_EQ(verdicts[0]["device_token"], "tok-1");
  EXPECT_TRUE(nlohmann::json::parse(verdicts[0]["blob"].get<std::string>())["accepted"] == true);
  EXPECT_TRUE(signed_by_mac("verdict", verdicts[0]["blob"], verdicts[0]["sig"]));
  EXPECT_EQ(calls_to(service, "assist_device_join"), 1u);

  // Media and agent got the keys the controller derived on its side.
  const nlohmann::json& keys = peer["keys"];
  auto to_media = got("media", 1);
  ASSERT_EQ(to_media.size(), 1u);
  EXPECT_EQ(to_media[0], (nlohmann::json{{"m", "join"}, {"url", kMediaUrl}, {"token", "room-token"},
                                         {"frame_key", device::b64(bytes_of_hex(keys["frames"]))}}));
  auto to_agent = got("agent", 2);
  ASSERT_EQ(to_agent.size(), 2u);
  EXPECT_EQ(to_agent[1]["m"], "start");
  EXPECT_EQ(to_agent[1]["input_key"], device::b64url(bytes_of_hex(keys["input"])));
  EXPECT_EQ(to_agent[1]["state_key"], device::b64url(bytes_of_hex(keys["state"])));
  EXPECT_EQ(to_agent[1]["attended"], false);
  EXPECT_EQ(to_agent[1]["view_only"], false);
  ASSERT_TRUE(v->core().machine.live);
  EXPECT_EQ(v->core().machine.live->connection_id, id);
  EXPECT_EQ(v->crew_for_testing()->session_id, id);
}

// The session a new own grant replaces is logged as superseded even when
// the new grant cannot be answered (no device token): its end is not lost.
TEST_F(Live, AGrantReplacingASessionWhileOfflineStillEndsTheOldOneAsSuperseded) {
  auto v = make_verifier(dir_ / "home", "https://127.0.0.1:9", Paired::Armed);
  auto& core = v->core();
  core.machine.ui_up = true;
  ASSERT_TRUE(core.set_passkeys(kUid, to_codec(passkeys())));
  auto hello_for = [&](const std::string& id) {
    auto rung = core.on_ring_of(id, "assist-room-" + id, false, false, clock::now_ms());
    auto& h = std::get<verifier_core::Hello>(rung);
    return nlohmann::json{{"blob", h.blob}, {"sig", h.sig}, {"connection_id", id}};
  };
  const std::string first = cid(1), second = cid(2);
  const nlohmann::json one = answer(hello_for(first), false);
  const nlohmann::json two = answer(hello_for(second), false);

  v->on_token("tok-1");
  v->on_grant(first, one["grant"].get<std::string>(), to_codec(one["assertion"]));
  ASSERT_TRUE(v->crew_for_testing());
  EXPECT_EQ(v->crew_for_testing()->session_id, first);
  auto agent = wait_for("agent", "start");
  ASSERT_EQ(agent.size(), 1u);

  v->on_offline();
  v->on_grant(second, two["grant"].get<std::string>(), to_codec(two["assertion"]));
  EXPECT_FALSE(v->crew_for_testing());
  EXPECT_FALSE(core.machine.live);
  EXPECT_EQ(log_events(), (std::vector<std::string>{"accepted " + first, "accepted " + second,
                                                     "ended " + first + " superseded",
                                                     "ended " + second + " join_failed"}));
  auto to_agent = got("agent", 1);
  ASSERT_EQ(to_agent.size(), 1u);
  EXPECT_EQ(to_agent[0], (nlohmann::json{{"m", "end"}, {"reason", "superseded"}}));
}

TEST_F(Live, AskingForPermissionsWarmsTheAgentAndProbes) {
  auto v = make_verifier(dir_ / "home", "https://127.0.0.1:9", Paired::Armed);
  v->run_effects({machine::AskPermissions{}});
  ASSERT_TRUE(v->crew_for_testing());
  auto to_agent = got("agent", 1);
  ASSERT_EQ(to_agent.size(), 1u);
  EXPECT_EQ(to_agent[0], (nlohmann::json{{"m", "ask_permissions"}}));
  // The "check" helper's reading (screen missing, input granted) is stored.
  ASSERT_TRUE(v->turns_for_testing(10'000, [&] { return v->core().screen == machine::Permit::Missing; }));
  EXPECT_EQ(v->core().input, machine::Permit::Granted);
  EXPECT_EQ(v->core().machine.input, machine::Permit::Granted);
  EXPECT_EQ(lines_of("check", "run").size(), 1u);

  // Asking again keeps the same agent and tells it again.
  v->run_effects({machine::AskPermissions{}});
  EXPECT_EQ(got("agent", 2).size(), 2u);
  EXPECT_EQ(lines_of("agent", "start").size(), 1u);
}

// Probes follow each report after 2 s for 5 minutes from the request, then
// after 60 s; ticks in between start none.
TEST_F(Live, ProbesComeEveryTwoSecondsAfterARequestThenEveryMinute) {
  const std::uint64_t t0 = 50'000'000;
  clock::testing::Manual time(t0, 1'765'000'000'000);
  auto v = make_verifier(dir_ / "home", "https://127.0.0.1:9", Paired::Armed);
  std::size_t expected = 1;
  auto probes = [&] {
    wait_for("check", "run", expected, 5'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return lines_of("check", "run").size();
  };
  v->run_effects({machine::CheckPermissions{}});
  ASSERT_EQ(probes(), expected);
  v->on_event(event::Permissions{0, 1});
  struct Step {
    std::uint64_t at;
    bool probe;
  };
  const Step steps[] = {
      {t0 + 1'999, false},   {t0 + 2'000, true},    // 2 s after the first report
      {t0 + 299'999, true},                         // reported inside the window: 2 s
      {t0 + 301'998, false}, {t0 + 301'999, true},  // reported after the window: 60 s
      {t0 + 361'998, false}, {t0 + 361'999, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at - t0);
    time.set_now(step.at);
    v->on_tick();
    if (step.probe) ++expected;
    ASSERT_EQ(probes(), expected);
    if (step.probe) v->on_event(event::Permissions{0, 1});
  }
}

// During a session the agent's readings count: no probe starts and a late
// probe's reading is not stored; the first tick after the session probes.
TEST_F(Live, NoProbeServesASessionAndTheTickAfterItProbes) {
  clock::testing::Manual time(50'000'000, 1'765'000'000'000);
  auto v = make_verifier(dir_ / "home", "https://127.0.0.1:9", Paired::Armed);
  ASSERT_EQ(serve_grant(*v).size(), 1u);
  v->on_tick();  // a probe is due from the start
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(lines_of("check", "run").empty());
  // A reading that comes anyway is dropped; the next probe is a minute away.
  v->on_event(event::Permissions{1, 1});
  EXPECT_EQ(v->core().screen, machine::Permit::Unknown);
  v->end_session(session::EndReason::LocalEnd);
  time.advance(1'000);
  v->on_tick();
  EXPECT_EQ(wait_for("check", "run").size(), 1u);
}

TEST_F(Live, AnAttendedAskAllowedOnTheInterfaceIsPostedJoinedStartedAndEndedByTheScreenLock) {
  testing::LocalService service;
  clock::testing::Manual time(50'000'000, 1'765'000'000'000);
  auto v = make_verifier(dir_ / "home", service.origin(), Paired::HelpOnly);
  v->start_ui();
  ASSERT_EQ(wait_for("ui", "start").size(), 1u);
  v->core().machine.locked = false;
  v->on_token("tok-1");
  const std::string id = cid(3);
  v->on_ring(id, "assist-room-" + id, true, false);
  std::vector<nlohmann::json> hellos;
  for (int i = 0; i < 500 && hellos.empty(); ++i) {
    hellos = answers(service, "hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(signed_by_mac("attended_hello", hellos[0]["blob"], hellos[0]["sig"]));
  const nlohmann::json peer = answer(hellos[0], true);
  script_join(service, id);
  v->on_grant(id, peer["grant"].get<std::string>(), codec::Json::null());
  ASSERT_TRUE(v->core().machine.ask);

  allow_on_interface(*v, time, id);
  v->drain_core();
  ASSERT_TRUE(v->crew_for_testing());
  EXPECT_EQ(v->crew_for_testing()->session_id, id);
  ASSERT_TRUE(turns_frozen(*v, time, [&] { return v->crew_for_testing() && v->crew_for_testing()->media; }));

  auto verdicts = answers(service, "verdict");
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["connection_id"], id);
  EXPECT_TRUE(signed_by_mac("attended_verdict", verdicts[0]["blob"], verdicts[0]["sig"]));
  EXPECT_EQ(calls_to(service, "assist_device_join"), 1u);
  auto to_agent = got("agent", 2);
  ASSERT_EQ(to_agent.size(), 2u);
  EXPECT_EQ(to_agent[0], (nlohmann::json{{"m", "wake"}}));
  EXPECT_EQ(to_agent[1]["m"], "start");
  EXPECT_EQ(to_agent[1]["input_key"], device::b64url(bytes_of_hex(peer["keys"]["input"])));
  EXPECT_EQ(to_agent[1]["attended"], true);
  EXPECT_EQ(got("media", 1).size(), 1u);

  // The person's screen locks: the interface says so, and the attended
  // session ends for that reason.
  v->on_event(event::Ui{1, ipc::UiCommand{ipc::cmd::ScreenLocked{true}}});
  v->drain_core();
  to_agent = got("agent", 3);
  ASSERT_EQ(to_agent.size(), 3u);
  EXPECT_EQ(to_agent[2], (nlohmann::json{{"m", "end"}, {"reason", "screen_locked"}}));
}

// Allowed while the doorbell never gave a token: the verdict cannot be
// sent, so the core gets it back at once and no crew serves the session.
TEST_F(Live, AnAttendedVerdictWithoutAnyTokenIsHandedBackAtOnce) {
  clock::testing::Manual time(50'000'000, 1'765'000'000'000);
  auto v = make_verifier(dir_ / "home", "https://127.0.0.1:9", Paired::HelpOnly);
  v->start_ui();
  ASSERT_EQ(wait_for("ui", "start").size(), 1u);
  v->core().machine.locked = false;
  const std::string id = cid(4);
  auto rung = v->core().on_ring_of(id, "assist-room-" + id, true, false, clock::now_ms());
  const auto& hello = std::get<verifier_core::Hello>(rung);
  const nlohmann::json peer = answer({{"blob", hello.blob}, {"sig", hello.sig}, {"connection_id", id}}, true);
  v->on_grant(id, peer["grant"].get<std::string>(), codec::Json::null());
  allow_on_interface(*v, time, id);
  v->drain_core();
  EXPECT_FALSE(v->crew_for_testing());
  EXPECT_FALSE(v->core().machine.live);
  const auto events = log_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "attended_refused " + id + " not_delivered"), events.end());
  // What is owed now is a declined verdict.
  ASSERT_EQ(v->core().posts.size(), 1u);
  EXPECT_FALSE(v->core().posts[0].accepted);
  EXPECT_EQ(v->core().posts[0].connection_id, id);
}

TEST_F(Family, OnlyTheRunningInterfacesCommandsCountAndOnlyItsLatestLossRestartsIt) {
  auto v = make_verifier(dir_ / "home");
  v->start_ui();
  ASSERT_EQ(wait_for("ui", "start").size(), 1u);
  v->on_event(event::Ui{0, ipc::UiCommand{ipc::cmd::Pair{}}});
  EXPECT_TRUE(std::holds_alternative<ipc::stage::None>(v->core().machine.pair));
  // A restart while an interface runs, or for an older one, starts nothing.
  v->on_event(event::UiRestart{1});
  v->on_event(event::UiRestart{0});
  v->on_event(event::Ui{1, ipc::UiCommand{ipc::cmd::Pair{}}});
  EXPECT_FALSE(std::holds_alternative<ipc::stage::None>(v->core().machine.pair));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines_of("ui", "start").size(), 1u);
}

// A warm crew is stopped as idle 120 s after its start, but not while a
// ring of the last 60 s, a session or a grant waiting for its room needs it.
TEST_F(Family, AnIdleCrewIsStoppedAsExpiredOnlyWhenNothingNeedsIt) {
  const std::uint64_t t0 = 50'000'000;
  clock::testing::Manual time(t0, 1'765'000'000'000);
  auto v = make_verifier(dir_ / "home", "https://127.0.0.1:9", Paired::Armed);
  v->core().machine.ui_up = true;
  ASSERT_TRUE(v->ensure_crew().ok());
  auto agent = wait_for("agent", "start");
  ASSERT_EQ(agent.size(), 1u);
  struct Step {
    std::uint64_t at;
    std::function<void()> set;
    bool kept;
  };
  const Step steps[] = {
      {t0 + 119'999, [] {}, true},
      {t0 + 120'000, [&] {
         ASSERT_TRUE(std::holds_alternative<verifier_core::Hello>(
             v->core().on_ring_of(kId, "assist-room-" + kId, false, false, clock::now_ms())));
       }, true},
      {t0 + 180'000, [] {}, true},  // the ring is 60 s old
      {t0 + 180'001, [&] { v->crew_for_testing()->session_id = kId; }, true},
      {t0 + 180'002, [&] {
         v->crew_for_testing()->session_id.reset();
         v->set_pending_for_testing(accepted(kId));
       }, true},
      {t0 + 180'003, [&] { v->end_session(session::EndReason::JoinFailed); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at - t0);
    time.set_now(step.at);
    step.set();
    v->on_tick();
    EXPECT_EQ(v->crew_for_testing().has_value(), step.kept);
  }
  auto end = wait_for("agent", "got");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].detail, R"({"m":"end","reason":"expired"})");
}

TEST_F(Family, DroppingRingsStopsAWarmCrewButNotOneServingASession) {
  auto v = make_verifier(dir_ / "home");
  ASSERT_EQ(serve_grant(*v).size(), 1u);
  v->run_effects({machine::DropRings{}});
  ASSERT_TRUE(v->crew_for_testing());
  v->crew_for_testing()->session_id.reset();
  v->run_effects({machine::DropRings{}});
  EXPECT_FALSE(v->crew_for_testing());
  auto end = wait_for("agent", "got");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].detail, R"({"m":"end","reason":"off"})");
}

TEST_F(Family, AnUndeliveredVerdictClearsItsGrantAndStopsItsCrew) {
  auto v = make_verifier(dir_ / "home");
  ASSERT_EQ(serve_grant(*v).size(), 1u);
  // Another connection's report changes nothing.
  v->on_event(event::VerdictUndelivered{"ffffffffffffffffffffffffffffffff"});
  ASSERT_TRUE(v->crew_for_testing());
  v->on_event(event::VerdictUndelivered{kId});
  EXPECT_FALSE(v->crew_for_testing());
  auto end = wait_for("agent", "got");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].detail, R"({"m":"end","reason":"join_failed"})");
  // The grant is gone: its join reply starts nothing.
  ::testing::internal::CaptureStderr();
  v->on_event(event::Joined{kId, join_reply(kMediaUrl, "t", "assist-room-" + kId)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(lines_of("media", "start").empty());
}

TEST_F(Live, AFinishedPairingIsShownForReviewAndPollingStops) {
  testing::LocalService service;
  auto v = make_verifier(dir_ / "home", service.origin());
  v->core().machine.ui_up = true;
  script(service, "assist_device_pair_open", {{"pair_id", "AAAAAAAAAAAAAAAAAAAAAA"}});
  script(service, "assist_device_pair_poll",
         {{"state", "finished"}, {"pairing", {{"uid", kUid}, {"account_label", "Noa"}, {"passkeys", passkeys()}}}});
  v->run_effects(v->core().on_ui(ipc::cmd::Pair{}));
  ASSERT_TRUE(v->turns_for_testing(
      10'000, [&] { return std::holds_alternative<ipc::stage::Review>(v->core().machine.pair); }));
  const auto& review = std::get<ipc::stage::Review>(v->core().machine.pair);
  EXPECT_EQ(review.account, "Noa");
  EXPECT_EQ(review.device_name, "Test Mac");
  EXPECT_EQ(calls_to(service, "assist_device_pair_poll"), 1u);
  v->turns_for_testing(2'600, [] { return false; });
  EXPECT_EQ(calls_to(service, "assist_device_pair_poll"), 1u);
}

// A whole verifier process: this program as the "verifier" role, its own
// fake interface beside it. Children orphaned by the verifier come to this
// process (a subreaper), so what it leaves behind can be counted.
class WholeProcess : public Family {
 protected:
  void SetUp() override {
    Family::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    ::unsetenv("KA_TEST_ORIGIN");
    ::unsetenv("KA_TEST_WS_ORIGIN");
    Family::TearDown();
  }
  void start() {
    before_ = strays(-1);
    auto child = spawn::spawn_role("verifier", {});
    ASSERT_TRUE(child.ok());
    verifier_ = std::move(*child);
  }
  // Descendants of this process other than the verifier itself.
  static std::vector<pid_t> strays(pid_t except) {
    std::vector<pid_t> out;
    for (auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(stat)), {});
      auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      pid_t pid = std::stoi(name);
      if (ppid == ::getpid() && pid != except && state != 'Z') out.push_back(pid);
    }
    return out;
  }
  // What is left besides the children this test had before it started the verifier.
  std::vector<pid_t> left(pid_t except) const {
    std::vector<pid_t> out;
    for (pid_t p : strays(except))
      if (std::find(before_.begin(), before_.end(), p) == before_.end()) out.push_back(p);
    return out;
  }
  spawn::Child verifier_;
  std::vector<pid_t> before_;
};

TEST_F(WholeProcess, AKilledInterfaceComesBackTwoSecondsLaterWithAFullSnapshot) {
  start();
  auto first = wait_for("ui", "start");
  ASSERT_EQ(first.size(), 1u);
  auto snapshot = wait_for("ui", "got");
  ASSERT_GE(snapshot.size(), 1u);
  std::uint64_t killed = clock::now_ms();
  ::kill(first[0].pid, SIGKILL);
  auto second = wait_for("ui", "start", 2, 8'000);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_GE(second[1].at - killed, 1'900u);
  EXPECT_LT(second[1].at - killed, 3'500u);
  std::vector<Line> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.empty() && std::chrono::steady_clock::now() < until) {
    for (auto& l : lines_of("ui", "got"))
      if (l.pid == second[1].pid) got.push_back(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(got.empty());
  // The same state as before: sent again in full to the new interface.
  EXPECT_TRUE(got[0].detail.starts_with("{")) << got[0].detail;
  EXPECT_NE(got[0].detail.find("\"power\""), std::string::npos) << got[0].detail;

  ::kill(verifier_.pid(), SIGTERM);
  verifier_.wait();
  gone_at(second[1].pid);
  EXPECT_TRUE(left(-1).empty());
}

TEST_F(WholeProcess, QuitFromTheInterfaceSaysGoodbyeAndLeavesNoChild) {
  testing::LocalService service;
  ::setenv("KA_TEST_ORIGIN", service.origin().c_str(), 1);
  ::setenv("KA_TEST_WS_ORIGIN", service.ws_origin().c_str(), 1);
  start();
  auto ui = wait_for("ui", "start");
  ASSERT_EQ(ui.size(), 1u);
  wait_for("ui", "got");
  send("ui.in", R"({"m":"quit"})");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::optional<int> status;
  while (!status && std::chrono::steady_clock::now() < until) {
    status = verifier_.try_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  bool offline = false;
  for (auto& r : service.requests())
    if (r["url"] == "/cpi/assist_device_offline") offline = true;
  EXPECT_TRUE(offline) << service.requests().dump();
  gone_at(ui[0].pid);
  EXPECT_TRUE(left(-1).empty());
}

TEST_F(WholeProcess, TheHelperRunsAsAUserStartsItUntilSigterm) {
  auto child = fork();
  if (child == 0) {
    ::execl(KA_EXE, KA_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the helper ended by itself";
  ::kill(child, SIGTERM);
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Its children end once their links close; a slow machine may take a
  // moment.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!strays(child).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(strays(child), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kivo_assist::verifier

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string role = argv[1];
    if (role == "check") return kivo_assist::verifier::check_role();
    if (role == "ui") return kivo_assist::verifier::fake_ui();
    if (role == "agent") return kivo_assist::verifier::fake_agent();
    if (role == "media") return kivo_assist::verifier::fake_media();
    if (role == "verifier") return kivo_assist::verifier::verifier_role();
  }
  kivo_assist::testing::free_child_descriptors();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
