/*
 * Tests the connection log, where each event becomes one line holding a 64-character hash, a blank
 * and a compact JSON record, and each hash is line_hash of the previous line's hash (kStartHash at
 * first) and the record. LogFile gives each test its own temporary directory. The tests write
 * through LocalLog, then damage or cut the file and require verify_file and an independent Python
 * verifier to name the same first bad line, or "ok". LocalLog::open rebuilds last_hash,
 * accepted_count, recent and broken_at from the file, and that state is checked across reopening,
 * torn lines and failed writes. The tests at the end cover the record reader, the recent list that
 * count builds in memory, and clean_id and clean_label.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/locallog.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

namespace fs = std::filesystem;
using namespace locallog;

std::string slurp(const fs::path& p) { return testing::read_file(p); }
void put(const fs::path& p, std::string_view text) { testing::write_file(p, text); }

// Splits on \n only, so a CR stays at a line's end; a final piece without a newline counts as a
// line, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Puts end after every line, the last one included.
std::string join_lines(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// What the independent Python verifier says of a file: "ok" or a number.
std::string python_verdict(const fs::path& file) {
  std::string out;
  EXPECT_EQ(testing::run_with_input(testing::python("log_verify.py"), slurp(file), out), 0);
  // The trailing newline is trimmed so the answer compares directly with cpp_verdict's.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// verify_file gives the number, counted from 1, of the first bad line, or nothing when the chain
// holds; this renders that result the way the Python verifier answers.
std::string cpp_verdict(const fs::path& file) {
  auto broken = verify_file(file);
  return broken ? std::to_string(*broken) : "ok";
}

// Quotes, a backslash, a tab, a newline, a control byte and multi-byte characters exercise
// escaping and label cleaning.
const std::string kTricky = "Dana \"D\" \\ x\ty\n\x01 / \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80";
// 32 hex characters in mixed case, which clean_id keeps unchanged, as LogClean shows.
const std::string kId = "0123456789abcdefABCDEF0123456789";

// One event of every kind, in table order.
std::vector<LogEvent> every_event() {
  return {Accepted{kId, "owner-uid", "00112233445566778899aabbccddeeff", true},
          Refused{kId, "bad_signature"},
          Ended{kId, "controller_end"},
          RingOverBudget{kId},
          Paired{"00112233445566778899aabbccddeeff", kTricky},
          Off{},
          On{},
          Quit{},
          AttendedAsked{kId, "sup-1", false},
          AttendedAccepted{kId, "sup-1", true, true},
          AttendedRefused{kId, "not_allowed"},
          SupporterRemembered{"sup-1", kTricky},
          SupporterRenamed{"sup-1", "Sam K. \"the helper\""},
          SupporterStopped{"sup-1"},
          SupporterForgotten{"sup-1"}};
}

class LogFile : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory, and the log file is not created until something is
  // appended.
  void SetUp() override {
    char pattern[] = "/tmp/ka-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "connections.log";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Appends `events` with times 1000, 1001, ... through a fresh log.
  void write_events(const std::vector<LogEvent>& events, std::uint64_t first_at = 1000) {
    // A fresh LocalLog on each call first reads back whatever the file already holds, so the times
    // continue from first_at regardless of earlier writes.
    auto log = LocalLog::open(file_);
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto r = log.append(first_at + i, events[i]);
      // ASSERT returns only from this helper, and the calling test goes on.
      ASSERT_TRUE(r.ok()) << r.error().text;
    }
  }
  fs::path dir_;
  fs::path file_;
};

// Checks the line format: mode 0600, LF-only endings, one line per event, and records that equal
// Python's compact json.dumps of themselves.
TEST_F(LogFile, EveryEventIsWrittenAsOneChainedCompactLine) {
  auto events = every_event();
  write_events(events);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, which must allow the owner alone to read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = slurp(file_);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), events.size());
  // substr(64) keeps the separator, so exactly one blank sits between the hash and the record.
  EXPECT_EQ(lines[5].substr(64), R"( {"at":1005,"event":"off"})");
  EXPECT_EQ(lines[1].substr(64), " {\"at\":1001,\"event\":\"refused\",\"connection_id\":\"" + kId +
                                     "\",\"reason\":\"bad_signature\"}");

  // The records are exactly Python's compact dump of themselves, and each
  // reads back as the event it was written from.
  std::string records;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Position 65 is just past the 64-character hash and its blank.
    std::string record = lines[i].substr(65);
    records += record + "\n";
    auto back = codec::decode<Line>(record);
    ASSERT_TRUE(back.ok()) << record;
    // write_events gave times 1000, 1001, ..., one per event in order.
    EXPECT_EQ(*back, (Line{1000 + i, events[i]}));
  }
  std::string dumped;
  // Python re-dumps each record compactly, so any extra space or different escape would make the
  // texts differ.
  ASSERT_EQ(testing::run_with_input(testing::python("compact_json.py"), records, dumped), 0);
  EXPECT_EQ(dumped, records);

  EXPECT_EQ(cpp_verdict(file_), "ok");
  EXPECT_EQ(python_verdict(file_), "ok");
}

// Opening a missing file gives the empty state without creating the file; after the appends, a
// second open from disk must agree with the writer.
TEST_F(LogFile, ReopeningReadsBackTheSameState) {
  auto log = LocalLog::open(file_);
  EXPECT_EQ(log.last_hash(), std::string(64, '0'));
  EXPECT_EQ(log.accepted_count(), 0u);
  EXPECT_TRUE(log.recent().empty());
  EXPECT_FALSE(log.broken_at().has_value());
  EXPECT_FALSE(fs::exists(file_));

  for (const LogEvent& e : every_event()) ASSERT_TRUE(log.append(77, e).ok());
  ASSERT_TRUE(log.append(78, Accepted{kId, "second", "f", false}).ok());

  auto again = LocalLog::open(file_);
  EXPECT_EQ(again.last_hash(), log.last_hash());
  // last_hash is the first 64 characters of the last line.
  EXPECT_EQ(again.last_hash(), split_lines(slurp(file_)).back().substr(0, 64));
  // Only the two Accepted events count here; the AttendedAccepted one in every_event does not.
  EXPECT_EQ(again.accepted_count(), 2u);
  EXPECT_EQ(again.recent(), log.recent());
  EXPECT_FALSE(again.broken_at().has_value());
}

// Damage done to a file the C++ wrote: verify_file and the independent
// Python verifier must name the same line.
TEST_F(LogFile, TamperedFilesBreakWhereBothVerifiersSay) {
  // Six Accepted events with distinct granted_to values, so each line's record can be found and
  // altered.
  std::vector<LogEvent> events;
  for (int i = 0; i < 6; ++i) events.push_back(Accepted{kId, "owner-" + std::to_string(i), "f", i % 2 == 0});
  write_events(events);
  const std::string original = slurp(file_);
  const auto lines = split_lines(original);

  // Converts through unsigned char because std::toupper needs a value representable as unsigned
  // char.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* what;
    std::function<std::string()> damage;
    const char* expected;
  };
  // Each expected value is the first bad line, counted from 1. CRLF endings, whole lines cut from
  // the end, a missing final newline and an empty file all still verify as ok.
  const std::vector<Case> cases = {
      {"untouched", [&] { return original; }, "ok"},
      {"a changed byte in line 3's record",
       [&] {
         auto l = lines;
         l[2][l[2].find("owner-2") + 6] = '9';
         return join_lines(l);
       },
       "3"},
      {"a changed byte in line 4's hash",
       [&] {
         auto l = lines;
         l[3][0] = l[3][0] == 'a' ? 'b' : 'a';
         return join_lines(l);
       },
       "4"},
      {"lines 2 and 3 swapped",
       [&] {
         auto l = lines;
         std::swap(l[1], l[2]);
         return join_lines(l);
       },
       "2"},
      {"line 4's hash in capitals",
       [&] {
         auto l = lines;
         // The same hash in capitals fails, so the hash must be lower-case hex.
         l[3] = upper(l[3].substr(0, 64)) + l[3].substr(64);
         return join_lines(l);
       },
       "4"},
      {"line 2 removed",
       [&] {
         auto l = lines;
         l.erase(l.begin() + 1);
         return join_lines(l);
       },
       "2"},
      {"an empty line after line 3",
       [&] {
         auto l = lines;
         // The inserted empty line is itself bad, at position 4.
         l.insert(l.begin() + 3, "");
         return join_lines(l);
       },
       "4"},
      {"CRLF endings", [&] { return join_lines(lines, "\r\n"); }, "ok"},
      {"the last two lines cut off", [&] { return join_lines({lines.begin(), lines.end() - 2}); }, "ok"},
      {"no newline after the last line", [&] { return original.substr(0, original.size() - 1); }, "ok"},
      {"a blank in front of line 2's record",
       [&] {
         auto l = lines;
         l[1].insert(65, " ");
         return join_lines(l);
       },
       "2"},
      {"a byte that is not UTF-8 in line 5, its hash made to match",
       [&] {
         auto l = lines;
         std::string record = l[4].substr(65);
         record.replace(record.find("owner-4"), 1, "\xff");
         l[4] = line_hash(l[3].substr(0, 64), record) + " " + record;
         return join_lines(l);
       },
       "5"},
      {"empty file", [&] { return std::string(); }, "ok"},
  };
  for (const Case& c : cases) {
    put(file_, c.damage());
    EXPECT_EQ(cpp_verdict(file_), c.expected) << c.what;
    EXPECT_EQ(python_verdict(file_), c.expected) << c.what;
  }
  // A missing file gives 0, whereas an empty file verifies as ok.
  EXPECT_EQ(verify_file(dir_ / "missing.log"), std::optional<std::uint64_t>(0));
}

// A write torn inside a multi-byte character (a crash, a full disk) costs
// only its own line: the next append starts on a line of its own, and every
// other line still counts when the log is opened again.
TEST_F(LogFile, TornLastLineCostsOnlyItsOwnEvent) {
  // The second name is multi-byte text, so a cut can fall inside a character.
  write_events({Accepted{kId, "first", "f", false}, Accepted{kId, "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "f", false}});
  std::string text = slurp(file_);
  // rfind finds the start of that letter, and +1 keeps only its first byte, so the file ends
  // mid-character with no newline.
  std::size_t cut = text.rfind("\xd7\x9c") + 1;  // inside the second letter
  put(file_, text.substr(0, cut));

  auto log = LocalLog::open(file_);
  EXPECT_EQ(log.accepted_count(), 1u);
  EXPECT_EQ(log.broken_at(), std::optional<std::uint64_t>(2));
  // The append starts a fresh line after the torn fragment, which leaves four lines: first, the
  // fragment, third, and the refusal.
  ASSERT_TRUE(log.append(3000, Accepted{kId, "third", "f", false}).ok());
  ASSERT_TRUE(log.append(3001, Refused{kId, "wrong_nonce"}).ok());

  auto lines = split_lines(slurp(file_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], text.substr(text.find('\n') + 1, cut - text.find('\n') - 1));
  EXPECT_NE(lines[2].find("\"third\""), std::string::npos);
  // The torn line is the first bad line, and the lines appended after it do not move that answer.
  EXPECT_EQ(cpp_verdict(file_), "2");
  EXPECT_EQ(python_verdict(file_), "2");

  auto reopened = LocalLog::open(file_);
  EXPECT_EQ(reopened.accepted_count(), 2u);
  EXPECT_EQ(reopened.broken_at(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(reopened.last_hash(), log.last_hash());
  // A refused event enters recent with an empty granted_to and false.
  std::vector<device::RecentEntry> expected{{1000, "first", true}, {3000, "third", true}, {3001, "", false}};
  EXPECT_EQ(reopened.recent(), expected);
}

// A write that fails halfway in the running verifier leaves part of a line
// behind; the log in memory stays as it was, and the next line starts on a
// line of its own, chained from the last whole line.
TEST_F(LogFile, LineCutByAFailedWriteCostsOnlyItsOwnEvent) {
  auto log = LocalLog::open(file_);
  ASSERT_TRUE(log.append(1000, Accepted{kId, "first", "f", false}).ok());
  const std::string before = slurp(file_);
  const std::string hash = log.last_hash();
  {
    // With the size capped 40 bytes past the current end, the write stops partway and fails with
    // the system's File too large text; the cap lasts only for this scope.
    testing::FileSizeLimit full(before.size() + 40);
    auto failed = log.append(2000, Accepted{kId, "second", "f", false});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "log: File too large");
  }
  EXPECT_EQ(slurp(file_).size(), before.size() + 40);  // the torn part stays
  // A failed append leaves the hash and the count unchanged.
  EXPECT_EQ(log.last_hash(), hash);
  EXPECT_EQ(log.accepted_count(), 1u);

  // The next append begins a new line after the 40-byte fragment and chains from the last whole
  // line's hash.
  ASSERT_TRUE(log.append(3000, Accepted{kId, "third", "f", false}).ok());
  auto lines = split_lines(slurp(file_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 40u);
  // The exact expected record, so the line must be line_hash(hash, third), a blank, then third.
  const std::string third = R"({"at":3000,"event":"accepted","connection_id":")" + kId +
                            R"(","granted_to":"third","fingerprint":"f","view_only":false})";
  EXPECT_EQ(lines[2], line_hash(hash, third) + " " + third);
  EXPECT_EQ(cpp_verdict(file_), "2");
  EXPECT_EQ(python_verdict(file_), "2");

  auto reopened = LocalLog::open(file_);
  EXPECT_EQ(reopened.accepted_count(), 2u);
  EXPECT_EQ(reopened.last_hash(), log.last_hash());
  std::vector<device::RecentEntry> expected{{1000, "first", true}, {3000, "third", true}};
  EXPECT_EQ(reopened.recent(), expected);
}

// Lines the chain or the reader refuse, and what open makes of them.
TEST_F(LogFile, OpenCountsReadableRecordsAndFollowsTheLastHash) {
  const std::string good1 = R"({"at":1,"event":"accepted","connection_id":"c","granted_to":"a","fingerprint":"f","view_only":false})";
  const std::string bad_json = R"({"at":2,"event":"accepted"})";
  const std::string good2 = R"({"at":3,"event":"accepted","connection_id":"c","granted_to":"b","fingerprint":"f","view_only":true})";
  // Hashes built by hand: h1 from kStartHash, then h2 chaining bad_json from h1.
  std::string h1 = line_hash(kStartHash, good1);
  std::string h2 = line_hash(h1, bad_json);
  std::string wrong = std::string(64, 'e');
  // line 1 good; line 2 right hash, unreadable record; line 3 no blank;
  // line 4 wrong hash, readable record.
  put(file_, h1 + " " + good1 + "\n" + h2 + " " + bad_json + "\nnoblank\n" + wrong + " " + good2 + "\n");

  auto log = LocalLog::open(file_);
  EXPECT_EQ(log.broken_at(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(log.accepted_count(), 2u);
  // last_hash follows the last line that has a hash and a blank, even a wrong one, so later
  // appends chain from it.
  EXPECT_EQ(log.last_hash(), wrong);
  ASSERT_TRUE(log.append(9, Off{}).ok());
  EXPECT_EQ(split_lines(slurp(file_)).back(), line_hash(wrong, R"({"at":9,"event":"off"})") + R"( {"at":9,"event":"off"})");

  // A trailing line with neither a blank nor a newline marks broken_at but leaves last_hash at h1.
  put(file_, h1 + " " + good1 + "\nnoblank");
  auto cut = LocalLog::open(file_);
  EXPECT_EQ(cut.last_hash(), h1);  // a line without a blank does not move it
  EXPECT_EQ(cut.broken_at(), std::optional<std::uint64_t>(2));
}

// A directory in the file's place makes the append fail with the system's error text, and the
// count, recent and hash stay at their start.
TEST_F(LogFile, FailedAppendChangesNothing) {
  fs::create_directory(file_);
  auto log = LocalLog::open(file_);
  auto r = log.append(1, Accepted{kId, "a", "f", false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "log: Is a directory");
  EXPECT_EQ(log.accepted_count(), 0u);
  EXPECT_TRUE(log.recent().empty());
  EXPECT_EQ(log.last_hash(), kStartHash);
}

// From the cases: blanks around the object and any key order are fine, and keys the event does not
// use are ignored even when repeated or wrongly typed. at must be a plain non-negative integer
// within 64 bits, event a known lower-case name, and each needed field present once with its type.
// Nothing may follow the object.
TEST(LogRecord, ReadingRules) {
  const std::string acc = R"("connection_id":"c","granted_to":"g","fingerprint":"f")";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"at":5,"event":"off"})", true},
      {R"(  {"event":"off","at":5} )", true},
      {R"({"at":5,"event":"off","note":1,"note":[2],"connection_id":7})", true},
      {"{\"at\":5,\"event\":\"accepted\"," + acc + ",\"view_only\":false,\"reason\":null}", true},
      {R"({"at":18446744073709551615,"event":"quit"})", true},
      {R"({"at":18446744073709551616,"event":"quit"})", false},
      {R"({"at":5,"event":"Accepted"})", false},
      {R"({"at":5,"event":5})", false},
      {"{\"at\":5,\"event\":\"accepted\"," + acc + "}", false},
      {"{\"at\":5,\"event\":\"accepted\"," + acc + ",\"view_only\":\"true\"}", false},
      {"{\"at\":5,\"event\":\"accepted\"," + acc + ",\"view_only\":false,\"view_only\":false}", false},
      {R"({"at":5,"event":"refused","connection_id":null,"reason":"x"})", false},
      {R"({"at":5,"event":"refused","connection_id":3,"reason":"x"})", false},
      {R"({"at":-1,"event":"off"})", false},
      {R"({"at":1.5,"event":"off"})", false},
      {R"({"at":1e2,"event":"off"})", false},
      {R"({"at":5,"at":5,"event":"off"})", false},
      {R"({"at":5,"event":"off","event":"off"})", false},
      {R"({"event":"off"})", false},
      {R"({"at":5})", false},
      {R"({"at":5,"event":"off"} x)", false},
      {R"([5,"off"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(codec::decode<Line>(c.text).ok(), c.reads) << c.text;

  // Escapes are undone when reading, so the name equals the unescaped text.
  auto named = codec::decode<Line>(R"({"at":7,"event":"supporter_renamed","uid":"u","name":"a \"b\" c"})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->event, LogEvent(SupporterRenamed{"u", "a \"b\" c"}));
}

// The path does not exist; these tests use only count and the in-memory state it builds.
LocalLog log_with(std::size_t accepted, std::size_t refused) {
  auto log = LocalLog::open("/nonexistent/connections.log");
  // Accepted events at 100, 101, ... named g0, g1, ..., and refused ones at 200, 201, ...
  for (std::size_t i = 0; i < accepted; ++i) log.count(100 + i, Accepted{kId, "g" + std::to_string(i), "f", false});
  for (std::size_t i = 0; i < refused; ++i) log.count(200 + i, Refused{kId, "wrong_nonce"});
  return log;
}

TEST(LogRecent, TakesNewestAndKeepsARefusedOne) {
  struct Case {
    std::size_t accepted, refused, refused_taken, accepted_taken;
  };
  // recent holds at most five entries: the newest accepted, up to four of them when a refusal
  // exists, and the newest refusals fill the rest. For 7 accepted and 2 refused that is g3 to g6
  // plus the refusal at 201; for 3 and 5 it is all three accepted plus 203 and 204.
  for (const Case& c : {Case{5, 5, 1, 4}, Case{3, 5, 2, 3}, Case{0, 5, 5, 0}, Case{5, 0, 0, 5}, Case{2, 1, 1, 2},
                        Case{0, 0, 0, 0}, Case{7, 2, 1, 4}, Case{1, 9, 4, 1}}) {
    auto log = log_with(c.accepted, c.refused);
    auto recent = log.recent();
    std::vector<device::RecentEntry> expected;
    // Accepted times (100s) all precede refused ones (200s), so this order is also time order.
    for (std::size_t i = c.accepted - c.accepted_taken; i < c.accepted; ++i)
      expected.push_back({100 + i, "g" + std::to_string(i), true});
    for (std::size_t i = c.refused - c.refused_taken; i < c.refused; ++i) expected.push_back({200 + i, "", false});
    EXPECT_EQ(recent, expected) << c.accepted << " accepted, " << c.refused << " refused";
    EXPECT_EQ(log.accepted_count(), c.accepted);
  }
}

// recent sorts by time rather than by call order, puts accepted first on equal times, and holds
// only Accepted and Refused events; attended and ended events stay out.
TEST(LogRecent, SortsByTimeWithAcceptedFirstOnTies) {
  auto log = LocalLog::open("/nonexistent/connections.log");
  log.count(50, Refused{kId, "wrong_kind"});
  log.count(10, Accepted{kId, "late-logged", "f", true});
  log.count(50, Accepted{kId, "tie", "f", true});
  log.count(20, AttendedAccepted{kId, "s", false, true});
  log.count(30, AttendedRefused{kId, "no_answer"});
  log.count(40, Ended{kId, "off"});
  std::vector<device::RecentEntry> expected{{10, "late-logged", true}, {50, "tie", true}, {50, "", false}};
  EXPECT_EQ(log.recent(), expected);
  EXPECT_EQ(log.accepted_count(), 2u);
}

TEST(LogClean, Identifiers) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{kId, kId}, Case{std::string(32, 'f'), std::string(32, 'f')},
                        Case{kId.substr(1), "invalid"}, Case{kId + "0", "invalid"},
                        Case{kId.substr(1) + "g", "invalid"}, Case{kId.substr(1) + " ", "invalid"},
                        Case{"", "invalid"}, Case{std::string(16, '\xc3') + std::string(16, '\xa9'), "invalid"}}) {
    // Exactly 32 hex characters of either case pass unchanged; a wrong length, a non-hex or
    // non-ASCII byte, or an empty string becomes "invalid".
    EXPECT_EQ(clean_id(c.in), c.out) << c.in;
  }
}

TEST(LogClean, Labels) {
  struct Case {
    std::string in, out;
  };
  const std::string shin = "\xd7\xa9";  // one letter, two bytes
  std::string long_hebrew;
  for (int i = 0; i < 200; ++i) long_hebrew += shin;
  std::string expected_hebrew;
  for (int i = 0; i < 120; ++i) expected_hebrew += shin;
  // Control characters are dropped, multi-byte ones too, while the non-control character that
  // follows them is kept; an invalid byte becomes the replacement character. The rest is cut to
  // 120 characters, not bytes, counted after dropping, which is why 119 a's plus two newlines and
  // bc ends with b.
  for (const Case& c : {Case{"Dana\tK\nx\r\x01\x1f\x7f", "DanaKx"},
                        Case{"a\xc2\x85" "b\xc2\x9f" "c\xc2\xa0" "d", "abc\xc2\xa0" "d"},
                        Case{"keep / \"quotes\" \xf0\x9f\x98\x80", "keep / \"quotes\" \xf0\x9f\x98\x80"},
                        Case{long_hebrew, expected_hebrew},
                        Case{std::string(119, 'a') + "\n\n" + "bc", std::string(119, 'a') + "b"},
                        Case{"a\xff" "b", "a\xef\xbf\xbd" "b"}, Case{"", ""}}) {
    EXPECT_EQ(clean_label(c.in), c.out) << c.in;
  }
  // The second argument sets the limit, and the tab is dropped before counting, so three letters
  // remain; a limit of zero gives empty text.
  EXPECT_EQ(clean_label("a\tbcdef", 3), "abc");
  EXPECT_EQ(clean_label("abc", 0), "");
}

}  // namespace
}  // namespace kivo_assist
