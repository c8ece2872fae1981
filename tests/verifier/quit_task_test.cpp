// Quitting against a scripted local service: the quit calls' bodies, a
// refused token refreshed once, what quitting prints, and the host
// application told through its link when it runs (found by the real ps).
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.hpp"
#include "service/local_service.hpp"
#include "support.hpp"
#include "verifier/verifier.hpp"

namespace kivo_assist::verifier {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// Only quit_limit_ms is set, to 2'000; every other Timing field keeps its default.
Timing quick() {
  Timing t;
  t.quit_limit_ms = 2'000;
  return t;
}

// Fixture pairing a scripted local service with a Cpi client aimed at it, plus a two-thread pool
// on which the tested coroutines run.
class Posts : public ::testing::Test {
 protected:
  void SetUp() override {
    cpi::Settings settings;
    settings.origin = service_.origin();
    // ASSERT_TRUE in SetUp ends the test before any body runs if the client cannot be built for
    // the service's origin.
    auto made = cpi::Cpi::create(settings);
    ASSERT_TRUE(made.ok());
    cpi_ = std::move(*made);
  }
  // Joining waits for the pool's threads to finish, so no coroutine still touches the service or
  // client while the fixture is torn down.
  void TearDown() override { pool_.join(); }

  template <class Awaitable>
  void finish(Awaitable work) {
    // use_future turns the coroutine's end into a std::future. get() rethrows whatever the
    // coroutine threw. A failed ASSERT here returns only from finish, not from the calling test.
    auto done = asio::co_spawn(pool_, std::move(work), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
  }
  // Marks the entry as a reply lasting `times` calls before handing it to the service as a
  // command.
  void script(json reply, int times = 1) {
    reply["op"] = "reply";
    reply["times"] = times;
    service_.command(reply);
  }
  // dump() makes the body a JSON text, so the reply's body field carries it as a string rather
  // than as an object.
  static json said(const std::string& text) { return json{{"code", 0}, {"data", text}}.dump(); }
  // Keeps the service's record order and parses each matching request body, so json::parse throws
  // if a body is not JSON.
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& r : service_.requests())
      if (r["url"] == "/cpi/" + name) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  testing::LocalService service_;
  // Needs a value at construction; SetUp replaces it with a client pointed at service_.
  cpi::Cpi cpi_ = *cpi::Cpi::create();
  asio::thread_pool pool_{2};
};

// sig takes the first four characters of the id (the whole id if shorter); accepted posts get an
// empty Accepted.
verifier_core::AttendedPost post(std::string id, std::uint64_t due, bool accepted = false) {
  verifier_core::AttendedPost p;
  p.connection_id = std::move(id);
  p.blob = "{\"v\":1}";
  p.sig = "sig-" + p.connection_id.substr(0, 4);
  p.due_at = due;
  if (accepted) p.accepted = verifier_core::Accepted{};
  return p;
}

// ---------------------------------------------------------------------------
// Quitting.

std::string body_text(const Call& c) {
  // The expected texts below are compact, with keys in alphabetical order.
  std::string out;
  codec::write_json(out, c.body, true);
  return out;
}

TEST(QuitCalls, DuePostsAreSaidAndTheRestHandedOverAsHeld) {
  std::vector<verifier_core::AttendedPost> posts;
  posts.push_back(post("aaaa", 5'000));
  posts.push_back(post("bbbb", 5'001));
  posts.push_back(post("cccc", 2'000, /*accepted=*/true));
  posts.push_back(post("dddd", 4'000));
  // Trace at now = 5'000: aaaa (due 5'000) and dddd (due 4'000) are answered in post order, cccc
  // is accepted and left out entirely, and bbbb (due 5'001) is held with due_in_ms 5'001 - 5'000 =
  // 1 in the final offline call.
  auto calls = quit_calls(posts, 5'000, "tok");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "assist_device_answer");
  EXPECT_EQ(body_text(calls[0]),
            R"({"blob":"{\"v\":1}","connection_id":"aaaa","device_token":"tok","kind":"verdict","sig":"sig-aaaa"})");
  EXPECT_EQ(body_text(calls[1]),
            R"({"blob":"{\"v\":1}","connection_id":"dddd","device_token":"tok","kind":"verdict","sig":"sig-dddd"})");
  EXPECT_EQ(calls[2].name, "assist_device_offline");
  EXPECT_EQ(body_text(calls[2]),
            R"({"device_token":"tok","held":[{"blob":"{\"v\":1}","connection_id":"bbbb","due_in_ms":1,"sig":"sig-bbbb"}]})");

  // With no posts, the offline call alone is made, carrying only the token.
  auto none = quit_calls({}, 5'000, "tok");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(body_text(none[0]), R"({"device_token":"tok"})");
}

// Each test gets a temp directory named by the process id, HOME pointed into it, and a freshly
// generated device key.
class Quitting : public Posts {
 protected:
  void SetUp() override {
    Posts::SetUp();
    dir_ = fs::temp_directory_path() / ("ka-quit-" + std::to_string(::getpid()));
    // Clears anything left from an earlier run that had the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    key_ = std::make_shared<device::DeviceKey>(device::DeviceKey::generate());
  }
  void TearDown() override {
    // The pool is joined first, so no quit work still runs while HOME is restored and dir_
    // removed.
    Posts::TearDown();
    ::setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The line sink holds the vector through a shared_ptr, so the callback's copy keeps it alive for
  // as long as the coroutine does.
  std::vector<std::string> quit(QuitInput input, process_runner::Runner& runner) {
    input.key = key_;
    auto lines = std::make_shared<std::vector<std::string>>();
    finish(quit_steps_task(cpi_, std::move(input), quick(), runner,
                           [lines](std::string l) { lines->push_back(std::move(l)); }));
    return *lines;
  }
  static std::string unit() { return std::string(KA_HELPER_BUNDLE_ID) + ".service"; }
  static process_runner::Recording::Call state_query() {
    return {"/usr/bin/systemctl", {"--user", "show", "--property=LoadState", "--value", unit()}, true};
  }
  static process_runner::Recording::Call stop() {
    return {"/usr/bin/systemctl", {"--user", "stop", "--no-block", unit()}, false};
  }
  // The user's service manager, played by a script: it knows the job in
  // `state` ("loaded", "not-found", ...), and its stop exits with
  // `stop_status`.
  static void play_manager(process_runner::Recording& runner, const std::string& state, int stop_status = 0) {
    runner.stand_in("/usr/bin/systemctl",
                    {"/bin/sh", "-c",
                     "case $2 in show) echo '" + state + "';; stop) exit " + std::to_string(stop_status) +
                         ";; *) exit 64;; esac",
                     "systemctl"});
  }

  fs::path dir_;
  std::string saved_home_;
  std::shared_ptr<device::DeviceKey> key_;
};

// Both offline attempts are refused. The first uses tok-old, the repeat uses tok-1 from the
// refresh, and there is no third try. Only the second refusal is printed. not-found leaves the
// manager with just the state query.
TEST_F(Quitting, ARefusedTokenIsRefreshedOnceAndTheCallRepeated) {
  script({{"name", "assist_device_offline"}, {"body", said("assist_device_bad_token")}}, 2);
  process_runner::Recording runner;
  play_manager(runner, "not-found");
  QuitInput input;
  input.token = "tok-old";
  input.now = 10'000;
  input.posts.push_back(post("aaaa", 9'000));
  auto lines = quit(std::move(input), runner);
  auto offline = calls("assist_device_offline");
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_EQ(offline[0]["device_token"], "tok-old");
  EXPECT_EQ(offline[1]["device_token"], "tok-1");
  EXPECT_EQ(calls("assist_device_hello").size(), 2u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"([assist] quit: assist_device_offline: Err(Said("assist_device_bad_token")))"}));
  EXPECT_EQ(runner.calls(), (std::vector<process_runner::Recording::Call>{state_query()}));
}

TEST_F(Quitting, WithoutATokenAFailedRefreshFallsBackOnTheLastOne) {
  script({{"name", "assist_device_hello"}, {"body", said("assist_device_unknown")}});
  script({{"name", "assist_device_answer"}, {"body", said("assist_device_bad_token")}});
  process_runner::Recording runner;  // the service manager's tool does not start
  QuitInput input;
  input.last_token = "tok-last";
  input.now = 10'000;
  input.posts.push_back(post("aaaa", 9'000));
  auto lines = quit(std::move(input), runner);
  EXPECT_EQ(calls("assist_device_hello").size(), 1u);
  EXPECT_EQ(calls("assist_device_answer")[0]["device_token"], "tok-last");
  EXPECT_EQ(calls("assist_device_offline").size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"([assist] quit: no new token: Said("assist_device_unknown"))",
                       R"([assist] quit: assist_device_answer: Err(Said("assist_device_bad_token")))",
                       "[assist] quit: /usr/bin/systemctl --user show --property=LoadState --value " + unit() +
                           ": did not start"}));
}

// The hello connection is destroyed, giving a Network error. With neither token nor last token, no
// offline call is made. The stop's exit status 5 is printed after the token lines.
TEST_F(Quitting, WithNoTokenAtAllNothingIsSaid) {
  script({{"name", "assist_device_hello"}, {"destroy", true}});
  process_runner::Recording runner;
  play_manager(runner, "loaded", 5);
  auto lines = quit(QuitInput{}, runner);
  EXPECT_TRUE(calls("assist_device_offline").empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"[assist] quit: no new token: Network",
                                             "[assist] quit: no token, nothing said",
                                             "[assist] quit: /usr/bin/systemctl --user stop --no-block " + unit() +
                                                 ": exit status 5"}));
}

// Installed as on this system (no host application around it), quitting
// only stops the launch job, and only when the user's service manager has
// it loaded; a job that is not loaded is no failure, a failed stop or an
// unreachable manager is.
TEST_F(Quitting, StopsTheLaunchJobOnlyWhenItsManagerHasItLoaded) {
  // A show or stop that fails is printed as its full command line followed by the reason.
  const std::string show_line = "[assist] quit: /usr/bin/systemctl --user show --property=LoadState --value " + unit();
  const std::string stop_line = "[assist] quit: /usr/bin/systemctl --user stop --no-block " + unit();
  struct Case {
    std::string state;
    int stop_status;
    bool manager_answers;
    std::vector<process_runner::Recording::Call> calls;
    std::vector<std::string> lines;
  };
  // loaded leads to a stop. not-found and masked get only the query and print nothing. A stop
  // exiting 1 is printed. A canned outcome with exit status 1 stands for an unreachable manager.
  const Case cases[] = {
      {"loaded", 0, true, {state_query(), stop()}, {}},
      {"not-found", 0, true, {state_query()}, {}},
      {"masked", 0, true, {state_query()}, {}},
      {"loaded", 1, true, {state_query(), stop()}, {stop_line + ": exit status 1"}},
      // No user manager to ask (a helper started outside a user session).
      {"", 0, false, {state_query()}, {show_line + ": exit status 1"}},
  };
  for (const Case& c : cases) {
    // Labels each case's failures; the unreachable-manager case reads " 0".
    SCOPED_TRACE(c.state + " " + std::to_string(c.stop_status));
    process_runner::Recording runner;
    // The executable sits outside any .app, so no plutil or open calls appear and only systemctl
    // is recorded.
    runner.set_own_path("/usr/local/bin/kivo-assist");
    if (c.manager_answers) play_manager(runner, c.state, c.stop_status);
    else runner.answer("/usr/bin/systemctl", process_runner::Outcome{true, 1, ""});
    QuitInput input;
    input.token = "tok";
    EXPECT_EQ(quit(std::move(input), runner), c.lines);
    EXPECT_EQ(runner.calls(), c.calls);
  }
}

// A host application around a copied executable: the Info.plist with or
// without a link scheme, and a process running from inside it for ps.
class HostQuitting : public Quitting {
 protected:
  void make_host(bool with_scheme) {
    // fs::canonical resolves any symbolic links in the temp directory's path before host_ is built
    // from it.
    host_ = fs::canonical(dir_) / "Host.app";
    fs::create_directories(host_ / "Contents/MacOS");
    fs::create_directories(host_ / "Contents/Library/LoginItems/Helper.app/Contents/MacOS");
    std::string schemes = with_scheme ? "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
                                        "<array><string>kivohost</string></array></dict></array>"
                                      : "";
    testing::write_file((host_ / "Contents/Info.plist").string(),
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>example.host</string>" +
                            schemes + "</dict></plist>");
    // The helper's own path lies inside Host.app's LoginItems, so the host is reached by walking
    // up from it.
    runner_.set_own_path((host_ / "Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper").string());
    // plutil runs as a Python oracle script, so the Info.plist is really read and is the first
    // recorded call.
    runner_.stand_in("/usr/bin/plutil", {KA_PYTHON, testing::oracle_path("plutil.py")});
    play_manager(runner_, "loaded");
    // open is answered as a success without running anything.
    runner_.answer("/usr/bin/open", process_runner::Outcome{true, 0, ""});
  }
  void start_host() {
    // A copy of /bin/sleep under Contents/MacOS gives ps a process whose path lies inside
    // Host.app, sleeping 30 seconds.
    fs::copy_file("/bin/sleep", host_ / "Contents/MacOS/Host");
    host_child_ = ::fork();
    // In the child, _exit(127) is reached only if execl fails, and it skips the parent's exit
    // handlers.
    if (host_child_ == 0) {
      std::string exe = (host_ / "Contents/MacOS/Host").string();
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Gives the child time to exec before quitting looks for it with ps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    // Kills and reaps the host before Quitting::TearDown removes the directory it runs from.
    if (host_child_ > 0) {
      ::kill(host_child_, SIGKILL);
      ::waitpid(host_child_, nullptr, 0);
    }
    Quitting::TearDown();
  }
  std::string quit_link() { return testing::read_file((dir_ / "home/Library/Application Support/Kivo Assist/quit_link").string()); }

  fs::path host_;
  pid_t host_child_ = -1;
  process_runner::Recording runner_;
};

TEST_F(HostQuitting, ARunningHostIsToldThroughItsLinkAndTheMomentKept) {
  make_host(true);
  start_host();
  // The test creates the directory the quit mark is written into.
  fs::create_directories(dir_ / "home/Library/Application Support/Kivo Assist");
  std::uint64_t before = clock::wall_ms();
  QuitInput input;
  input.token = "tok";
  auto lines = quit(std::move(input), runner_);
  // lines.front() is evaluated only when the expectation fails, that is, when lines is non-empty.
  EXPECT_TRUE(lines.empty()) << lines.front();
  auto calls = runner_.calls();
  // Four calls in order: plutil, the state query, open in the background with the quit link, and
  // the stop.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], state_query());
  EXPECT_EQ(calls[2], (process_runner::Recording::Call{
                          "/usr/bin/open", {"-g", "-a", host_.string(), "kivohost://quit"}, false}));
  EXPECT_EQ(calls[3], stop());
  std::string mark = quit_link();
  ASSERT_FALSE(mark.empty());
  // The mark is a wall-clock millisecond count taken no earlier than `before`, with no trailing
  // newline.
  EXPECT_GE(std::stoull(mark), before);
  EXPECT_EQ(mark.find('\n'), std::string::npos);
}

// Without a scheme there is no open call; the missing scheme is printed, yet the stop still
// happens and the mark is still written.
TEST_F(HostQuitting, ARunningHostWithoutALinkSchemeIsNamedAndOnlyTheJobUnloaded) {
  make_host(false);
  start_host();
  fs::create_directories(dir_ / "home/Library/Application Support/Kivo Assist");
  QuitInput input;
  input.token = "tok";
  auto lines = quit(std::move(input), runner_);
  EXPECT_EQ(lines, (std::vector<std::string>{"[assist] quit: the app has no link scheme to be told by"}));
  auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], state_query());
  EXPECT_EQ(calls[2], stop());
  EXPECT_FALSE(quit_link().empty());
}

// No host process runs, so ps finds none: there is no open call and no mark, while plutil, the
// query and the stop still happen.
TEST_F(HostQuitting, AHostThatDoesNotRunIsNotTold) {
  make_host(true);
  QuitInput input;
  input.token = "tok";
  auto lines = quit(std::move(input), runner_);
  EXPECT_TRUE(lines.empty());
  auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "/usr/bin/plutil");
  EXPECT_EQ(calls[1], state_query());
  EXPECT_EQ(calls[2], stop());
  EXPECT_TRUE(quit_link().empty());
}

}  // namespace
}  // namespace kivo_assist::verifier
