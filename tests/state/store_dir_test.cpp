/*
 * Exercises store::StateDir, which keeps the program's state as small files in one folder, against
 * a fresh temporary folder that the TempFolder fixture makes for each test and removes afterwards.
 * The tests cover how the default root is derived from HOME and how open creates the folder and
 * narrows its mode. They check that every save goes through a dot-prefixed .tmp name and leaves
 * compact JSON at mode 0600, and that damaged files load as defaults without being touched. The
 * device key tests trade key files with a Python helper in both directions, so a working python3
 * and the helper scripts must be present.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "state/store.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

namespace fs = std::filesystem;

// Short aliases for the shared support helpers, so each expectation below fits on one line.
std::string slurp(const fs::path& p) { return testing::read_file(p); }
void put(const fs::path& p, std::string_view text) { testing::write_file(p, text); }

// Masks with 07777 to keep only the permission bits, so a regular file compares equal to 0600u
// rather than carrying its file-type bits; a failed stat records a failure and the zeroed struct
// yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, which is why the pattern is a writable array
    // and base_ is read from it only after the call.
    char pattern[] = "/tmp/ka-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of the test.
    fs::remove_all(base_, ec);
  }
  // Tests that use this always work in base_/state, which the fixture itself does not create, so
  // every such test also passes through open's creation path.
  store::StateDir open_state() {
    auto dir = store::StateDir::open(base_ / "state");
    EXPECT_TRUE(dir.ok()) << dir.error().text;
    return *dir;
  }
  fs::path base_;
};

// Restores HOME whatever the test did with it.
class HomeGuard {
 public:
  // Keeping HOME in an optional tells an unset HOME apart from an empty one, so the destructor can
  // restore either exactly.
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  ~HomeGuard() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

// With HOME unset the root cannot be derived and the error text is exactly "no HOME". With HOME
// set, the root is HOME joined to a fixed relative path.
TEST(StateDirRoot, FollowsHome) {
  HomeGuard guard;
  ::unsetenv("HOME");
  auto none = store::StateDir::default_root();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "no HOME");

  struct Case {
    const char* home;
    const char* path;
  };
  // The empty HOME case yields the bare relative path, showing that no leading slash is supplied
  // when HOME is empty.
  for (const Case& c : {Case{"/Users/dana", "/Users/dana/Library/Application Support/Kivo Assist"},
                        Case{"", "Library/Application Support/Kivo Assist"}}) {
    ::setenv("HOME", c.home, 1);
    auto root = store::StateDir::default_root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->string(), c.path) << "HOME=" << c.home;
  }
}

// Open creates the missing parents a and b as well as the final folder.
TEST_F(TempFolder, OpenCreatesParentsAndNarrowsTheMode) {
  fs::path root = base_ / "a" / "b" / "state";
  ASSERT_TRUE(store::StateDir::open(root).ok());
  EXPECT_EQ(mode_of(root), 0700u);

  // Widening to 0755 and reopening shows that open reapplies 0700 on every call, not only when it
  // creates the folder.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto again = store::StateDir::open(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(again->path(), root);
}

TEST_F(TempFolder, OpenOverAFileFails) {
  put(base_ / "plain", "x");
  auto dir = store::StateDir::open(base_ / "plain");
  ASSERT_FALSE(dir.ok());
  // rfind with position 0 is a prefix test: only the leading "state folder: " is fixed, and the
  // system message after it is not checked.
  EXPECT_EQ(dir.error().text.rfind("state folder: ", 0), 0u) << dir.error().text;
}

TEST_F(TempFolder, SaveWritesA0600FileWithoutNewlineAndNoTemporaryLeft) {
  auto dir = open_state();
  // A leftover temporary file from an interrupted save must not block the next save, and it must
  // be gone afterwards.
  put(dir.path() / ".settings.json.tmp", "stale from a crash");
  // The four booleans map in order to armed, keep_awake, help_only and help_turned_off, as the
  // expected JSON below shows.
  ASSERT_TRUE(dir.save_settings({true, false, false, false}).ok());
  fs::path file = dir.path() / "settings.json";
  EXPECT_EQ(slurp(file), R"({"armed":true,"keep_awake":false,"help_only":false,"help_turned_off":false})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / ".settings.json.tmp"));
  std::vector<std::string> names;
  // Listing the folder proves that settings.json is the only entry, so no other side file was left
  // behind.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(TempFolder, SaveBlockedAtTheTemporaryNameKeepsTheOldFile) {
  auto dir = open_state();
  ASSERT_TRUE(dir.save_settings({false, true, false, false}).ok());
  std::string before = slurp(dir.path() / "settings.json");
  // A directory at the temporary name cannot be opened as a file, which forces the write step to
  // fail.
  fs::create_directory(dir.path() / ".settings.json.tmp");

  auto r = dir.save_settings({true, true, true, true});
  ASSERT_FALSE(r.ok());
  // The error is reported under the final file name, not the temporary one, so callers see which
  // record failed.
  EXPECT_EQ(r.error().text, "settings.json: File exists");
  EXPECT_EQ(slurp(dir.path() / "settings.json"), before);
  // Both the bytes and the loaded value are unchanged, so a failed save never reaches the
  // replacing step.
  EXPECT_EQ(dir.load_settings(), (store::Settings{false, true, false, false}));
}

// Every record round-trips through its file, and the bytes on disk are what
// Python's compact json.dumps makes of the same value.
TEST_F(TempFolder, RecordFilesAreCompactJsonAndReadBack) {
  auto dir = open_state();
  // The string mixes characters JSON must escape with ones it may pass through unchanged, and it
  // is reused in several records so every string field meets them.
  const std::string tricky = "Dana \"D\" \\ \t\n\x01\x1f\x7f / \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80";
  store::Account account{"uid-1", tricky, "0123456789abcdef0123456789abcdef"};
  store::Settings settings{false, true, true, true};
  std::vector<store::Owner> owners{{"cred_-1", "pk", "fp", "uid-1", tricky, "example.com"},
                                   {"cred2", "pk2", "fp2", "uid-1", "", ""}};
  std::vector<store::Supporter> supporters{
      {"s1", tricky, "Sam", 18446744073709551615u, store::LastSession{5, 1, true}, 3},
      {"s2", "V", "N", 0, std::nullopt, 0}};
  std::vector<store::NeverEntry> never{{"n1", tricky, 7}, {"n2", "", 0}};
  store::AttendedBook book{{{"s1", {1, 2, 3}}, {"s2", {}}}, {{"s1", 10, 61}}, 99, store::Sheet{"Sam", 1, 2, false}};
  uiview::BannerPlace place{"Built-in Retina Display", 0.25, 1.0};

  ASSERT_TRUE(dir.save_account(account).ok());
  ASSERT_TRUE(dir.save_settings(settings).ok());
  ASSERT_TRUE(dir.save_owners(owners).ok());
  ASSERT_TRUE(dir.save_supporters(supporters).ok());
  ASSERT_TRUE(dir.save_never(never).ok());
  ASSERT_TRUE(dir.save_attended(book).ok());
  ASSERT_TRUE(dir.save_banner_place(place).ok());

  EXPECT_EQ(dir.load_account(), account);
  EXPECT_EQ(dir.load_settings(), settings);
  EXPECT_EQ(dir.load_owners(), owners);
  EXPECT_EQ(dir.load_supporters(), supporters);
  EXPECT_EQ(dir.load_never(), never);
  EXPECT_EQ(dir.load_attended(), book);
  EXPECT_EQ(dir.load_banner_place(), place);

  std::string ours;
  // Each file must be non-empty and lack a trailing newline; joining them one per line lets the
  // helper re-encode each file on its own line, and equal output means every file already had that
  // exact form.
  for (const char* name : {"account.json", "settings.json", "owners.json", "supporters.json", "never.json",
                           "attended.json", "banner.json"}) {
    std::string text = slurp(dir.path() / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NE(text.back(), '\n') << name;
    ours += text + "\n";
  }
  std::string theirs;
  ASSERT_EQ(testing::run_with_input(testing::python("compact_json.py"), ours, theirs), 0);
  EXPECT_EQ(theirs, ours);
}

TEST_F(TempFolder, EmptyListsAreWrittenAsEmptyArrays) {
  auto dir = open_state();
  ASSERT_TRUE(dir.save_owners({}).ok());
  ASSERT_TRUE(dir.save_attended({}).ok());
  EXPECT_EQ(slurp(dir.path() / "owners.json"), "[]");
  // A default book still writes all four keys, with empty arrays, a zero last_end and a null
  // sheet.
  EXPECT_EQ(slurp(dir.path() / "attended.json"), R"({"denials":[],"hours":[],"last_end":0,"sheet":null})");
}

// What a damaged or foreign file loads as: the record's default, silently,
// with the file left as it was.
TEST_F(TempFolder, UnreadableRecordFilesLoadAsTheirDefault) {
  auto dir = open_state();
  const std::string settings_ok = R"({"armed":true,"keep_awake":true})";
  struct Case {
    const char* content;
    bool reads;
  };
  // The cases that read expect armed and keep_awake true with both help fields false, so the help
  // fields are optional. Surrounding whitespace and unknown keys are accepted. Trailing data, a
  // second value, a missing required key, duplicate keys, non-boolean values, a non-object top
  // level, a raw 0xff byte inside a string and an empty file all load as the default.
  const Case cases[] = {
      {R"({"armed":true,"keep_awake":true})", true},
      {"{\"armed\":true,\"keep_awake\":true}\n", true},
      {" \t\r\n{\"armed\":true,\"keep_awake\":true} \t\r\n", true},
      {R"({"armed":true,"keep_awake":true,"colour":[1,{"x":null}]})", true},
      {R"({"armed":true,"keep_awake":true}x)", false},
      {R"({"armed":true,"keep_awake":true}{})", false},
      {R"({"armed":true})", false},
      {R"({"armed":true,"armed":true,"keep_awake":true})", false},
      {R"({"armed":1,"keep_awake":true})", false},
      {R"({"armed":null,"keep_awake":true})", false},
      {R"([true,true])", false},
      {"{\"armed\":true,\"keep_awake\":true,\"x\":\"\xff\"}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    put(dir.path() / "settings.json", c.content);
    store::Settings expected = c.reads ? store::Settings{true, true, false, false} : store::Settings{};
    EXPECT_EQ(dir.load_settings(), expected) << c.content;
    // Loading never rewrites the file, even when it cannot be read.
    EXPECT_EQ(slurp(dir.path() / "settings.json"), c.content);
  }

  // A directory at the record name loads as absent, the same as a missing file.
  fs::create_directory(dir.path() / "account.json");  // present but not readable as a file
  EXPECT_EQ(dir.load_account(), std::nullopt);
  EXPECT_EQ(dir.load_banner_place(), std::nullopt);  // missing
  // A null coordinate makes the whole banner place absent rather than partly filled.
  put(dir.path() / "banner.json", R"({"screen":"S","x":null,"y":0.5})");
  EXPECT_EQ(dir.load_banner_place(), std::nullopt);
  // A book missing its other keys, and whose hour entries do not match the expected shape, loads
  // as an empty book.
  put(dir.path() / "attended.json", R"({"hours":[{"uid":"a","at":1}]})");
  EXPECT_EQ(dir.load_attended(), store::AttendedBook{});
}

TEST_F(TempFolder, OneBadElementEmptiesTheOwnersAndSupporters) {
  auto dir = open_state();
  // The second owner lacks account_label and rp_id; one unreadable element empties the whole list
  // rather than being skipped.
  put(dir.path() / "owners.json",
      R"([{"credential_id":"c","public_key":"k","fingerprint":"f","uid":"u","account_label":"a","rp_id":"r"},)"
      R"({"credential_id":"c","public_key":"k","fingerprint":"f","uid":"u"}])");
  EXPECT_TRUE(dir.load_owners().empty());
  put(dir.path() / "supporters.json",
      R"([{"uid":"u","verified_name":"V","name":"N","pinned_at":4},)"
      R"({"uid":"u","verified_name":"V","name":"N","remembered_at":"4"}])");
  EXPECT_TRUE(dir.load_supporters().empty());
  put(dir.path() / "supporters.json", R"([{"uid":"u","verified_name":"V","name":"N","pinned_at":4}])");
  ASSERT_EQ(dir.load_supporters().size(), 1u);
}

TEST_F(TempFolder, NeverListKeepsEveryReadableElement) {
  auto dir = open_state();
  struct Case {
    const char* content;
    std::vector<store::NeverEntry> entries;
  };
  const Case cases[] = {
      {R"([{"uid":"a","at":1},{"uid":"b"},{"uid":"c","name":"C","at":3},5])", {{"a", "", 1}, {"c", "C", 3}}},
      {R"([{"uid":"a","uid":"z","at":1,"at":2,"name":"x","name":"y"}])", {{"z", "y", 2}}},
      {R"([{"uid":"a","at":1,"name":null},{"uid":"b","at":-1},{"uid":7,"at":1},{"uid":"d","at":4,"more":[]}])",
       {{"d", "", 4}}},
      {R"([])", {}},
      {R"({"uid":"a","at":1})", {}},
      {R"([{"uid":"a","at":1}] x)", {}},
      {"[{\"uid\":\"a\",\"at\":1}]\n", {{"a", "", 1}}},
  };
  for (const Case& c : cases) {
    put(dir.path() / "never.json", c.content);
    EXPECT_EQ(dir.load_never(), c.entries) << c.content;
  }
}

TEST_F(TempFolder, DeviceIdIsRewrittenOnlyWhenItsBytesDiffer) {
  auto dir = open_state();
  const std::string id = "00112233445566778899aabbccddeeff";
  fs::path file = dir.path() / "device_id";
  ASSERT_TRUE(dir.save_device_id(id).ok());
  EXPECT_EQ(slurp(file), id);
  EXPECT_EQ(mode_of(file), 0600u);

  // An old modification time shows whether the next save wrote the file.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Setting the modification time far in the past means a rewrite by the next save would show up
  // as a newer time.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  ASSERT_TRUE(dir.save_device_id(id).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  // A trailing newline makes the bytes differ, so this save must rewrite the file to the bare id.
  put(file, id + "\n");
  ASSERT_TRUE(dir.save_device_id(id).ok());
  EXPECT_EQ(slurp(file), id);
}

}  // namespace
}  // namespace kivo_assist

namespace kivo_assist {
namespace {

// What python3-cryptography makes of a key file: its public point.
std::string python_key_file(const char* mode, const fs::path& file) {
  std::string out;
  // The path is wrapped in single quotes for the shell; the mkdtemp path contains no quotes. The
  // helper's trailing newline is dropped before comparing.
  EXPECT_EQ(testing::run_with_input(testing::python("device_key_file.py") + " " + mode + " '" + file.string() + "'",
                                    "", out),
            0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(TempFolder, DeviceKeyIsMadeOnceAndReadBack) {
  auto dir = open_state();
  fs::path file = dir.path() / "device_key";
  auto made = dir.load_or_make_device_key();
  ASSERT_TRUE(made.ok()) << made.error().text;
  // The file holds the raw 32-byte scalar, readable by the Python helper, which derives the same
  // public point.
  EXPECT_EQ(slurp(file).size(), 32u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(python_key_file("read", file), made->public_b64());

  std::string stored = slurp(file);
  auto again = dir.load_or_make_device_key();
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->public_b64(), made->public_b64());
  EXPECT_EQ(again->device_id(), made->device_id());
  // The second call loads the existing key and leaves its bytes unchanged, so a key is made only
  // when the file is absent.
  EXPECT_EQ(slurp(file), stored);
}

TEST_F(TempFolder, DeviceKeyWrittenByPythonLoadsToTheSamePoint) {
  auto dir = open_state();
  std::string point = python_key_file("write", dir.path() / "device_key");
  // The length check makes sure the helper printed a point and not an error message before the key
  // is loaded.
  ASSERT_EQ(point.size(), 87u);
  auto key = dir.load_or_make_device_key();
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(key->public_b64(), point);
}

// A key file that is there but cannot be used stops the start; it is never
// replaced by a new key.
TEST_F(TempFolder, DeviceKeyFileThatCannotBeUsedIsKept) {
  auto dir = open_state();
  fs::path file = dir.path() / "device_key";
  struct Case {
    const char* what;
    std::string content;
    unsigned mode;
    const char* error;
  };
  const std::string n = "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
                        "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51";
  // Any group or other bit, even execute only, counts as readable by others. A zero scalar, the
  // value named as the group order, wrong lengths and an empty file are all rejected as not a
  // scalar, and each file keeps its bytes and mode.
  const Case cases[] = {
      {"group may read", std::string(31, '\x01') + "\x02", 0640, "device key file is readable by others"},
      {"others may execute", std::string(31, '\x01') + "\x02", 0601, "device key file is readable by others"},
      {"zero scalar", std::string(32, '\0'), 0600, "device key is not a P-256 scalar"},
      {"the group order", n, 0600, "device key is not a P-256 scalar"},
      {"33 bytes", std::string(33, '\x01'), 0600, "device key is not a P-256 scalar"},
      {"a long file", std::string(4096, '\x01'), 0600, "device key is not a P-256 scalar"},
      {"empty", "", 0600, "device key is not a P-256 scalar"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    put(file, c.content);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto key = dir.load_or_make_device_key();
    ASSERT_FALSE(key.ok()) << c.what;
    EXPECT_EQ(key.error().text, c.error) << c.what;
    EXPECT_EQ(slurp(file), c.content) << c.what;
    EXPECT_EQ(mode_of(file), c.mode) << c.what;
  }

  // A status that cannot be read for another reason than absence.
  fs::remove(file);
  // A link that points to itself makes the status lookup fail with a loop error instead of a
  // not-found error, so no new key may be made in its place.
  fs::create_symlink("device_key", file);
  auto looped = dir.load_or_make_device_key();
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().text, "device key: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(dir.path() / ".device_key.tmp"));
}

TEST_F(TempFolder, SaveThatFailsMidWriteLeavesNoTemporary) {
  auto dir = open_state();
  ASSERT_TRUE(dir.save_settings({false, true, false, false}).ok());
  std::string before = slurp(dir.path() / "settings.json");
  {
    // While this limit is in scope, writes past 10 bytes fail with "File too large"; the settings
    // JSON is longer, so the write fails partway through.
    testing::FileSizeLimit full(10);
    auto r = dir.save_settings({true, true, true, true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "settings.json: File too large");
  }
  EXPECT_EQ(slurp(dir.path() / "settings.json"), before);
  EXPECT_FALSE(fs::exists(dir.path() / ".settings.json.tmp"));

  {
    testing::FileSizeLimit full(10);
    // The 32-byte scalar also exceeds the limit, so making a new key fails, and neither the
    // temporary nor the final file may remain.
    auto key = dir.load_or_make_device_key();
    ASSERT_FALSE(key.ok());
  }
  // The scalar of the key that could not be stored is not left on disk.
  EXPECT_FALSE(fs::exists(dir.path() / ".device_key.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "device_key"));
}

TEST_F(TempFolder, DeviceKeyThatCannotBeStoredIsNotUsed) {
  auto dir = open_state();
  // With the temporary name blocked, a freshly made key cannot be stored, so it is reported as an
  // error instead of being returned for use.
  fs::create_directory(dir.path() / ".device_key.tmp");
  auto key = dir.load_or_make_device_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text, "device_key: File exists");
  EXPECT_FALSE(fs::exists(dir.path() / "device_key"));
}

}  // namespace
}  // namespace kivo_assist
