// The decision core's opening from folders prepared by hand, its tick, its
// snapshot (bounded to one frame) and its small helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "core_fixture.hpp"

namespace kivo_assist::verifier_core::testing {
namespace {

using machine::Mode;

// Gives the device key mode 0644 so that others can read it. Opening must then fail on the key's
// permissions before it writes anything else to the folder.
TEST_F(CoreTest, OpeningFailsOnlyForTheDeviceKeyAndThenTouchesNothing) {
  write("device_key", std::string(32, '\x01'));
  ::chmod(path("device_key").c_str(), 0644);
  // The second argument names the platform. The failure comes back as an error Result, not as a
  // core.
  Result<VerifierCore> core = VerifierCore::open(dir(), "Mac");
  ASSERT_FALSE(core.ok());
  // The error text is compared word for word, so rewording the core's message breaks this test.
  EXPECT_EQ(core.error().text, "device key file is readable by others");
  // Both files are absent. So the key check runs before the device id is written and before the
  // connection log is opened or created.
  EXPECT_FALSE(std::filesystem::exists(path("device_id")));
  EXPECT_FALSE(std::filesystem::exists(path("connections.log")));
}

TEST_F(CoreTest, AFreshFolderOpensUnpairedWithAKeyAndItsId) {
  VerifierCore core = open_core();
  EXPECT_EQ(core.machine.mode, Mode::Unpaired);
  EXPECT_FALSE(core.account.has_value());
  // The device_id file holds exactly the id of the freshly made key, so the id on disk and the key
  // in memory agree from the first open.
  EXPECT_EQ(read("device_id"), core.device_key->device_id());
  // wall_offset is the fixture's wall clock minus its monotonic clock at opening. The snapshot in
  // the pairing-block test depends on this offset to turn latest_now into wall time.
  EXPECT_EQ(core.wall_offset, kWall - kNow);
  // Zero here means no pairing block. A fresh folder has no attended book to set one.
  EXPECT_EQ(core.machine.pair_blocked_until, 0u);
  // The machine starts as the interface has not reported anything.
  EXPECT_FALSE(core.machine.ui_up);
  // Until the interface reports, the screen counts as locked and both permission readings as
  // Unknown.
  EXPECT_TRUE(core.machine.locked);
  EXPECT_EQ(core.screen, machine::Permit::Unknown);
}

// The account file is absent, so open rebuilds the account from the first owner's uid and label.
// Its fingerprint is computed with account_fingerprint_of. The first owner lacks rp_id, so it is
// then pruned, which shows the rebuild happens before the pruning.
TEST_F(CoreTest, AnAccountLostFromItsFileIsRebuiltFromTheFirstOwnerEvenOneThenDropped) {
  // The first owner has no relying-party id: it supplies the account and is
  // then removed; the second stays.
  // Written by hand: the first owner has no "rp_id" member at all.
  write("owners.json",
        "[{\"credential_id\":\"c1\",\"public_key\":\"pk1\",\"fingerprint\":\"fp1\",\"uid\":\"first-uid\","
        "\"account_label\":\"First label\"},"
        "{\"credential_id\":\"c2\",\"public_key\":\"pk2\",\"fingerprint\":\"fp2\",\"uid\":\"second-uid\","
        "\"account_label\":\"Second label\",\"rp_id\":\"kivo.example\"}]");
  // armed is true, so once the account is rebuilt the core counts as paired and opens in Armed
  // mode.
  write("settings.json", "{\"armed\":true,\"keep_awake\":false}");
  // The kept owner is compared with its rp_id set to kRpId.
  const store::Owner second{"c2", "pk2", "fp2", "second-uid", "Second label", kRpId};

  VerifierCore core = open_core();
  const store::Account rebuilt{"first-uid", "First label", device::account_fingerprint_of("first-uid")};
  ASSERT_TRUE(core.account.has_value());
  EXPECT_EQ(*core.account, rebuilt);
  // Opening writes back both the rebuilt account and the pruned owner list, so a second open reads
  // the same state.
  EXPECT_EQ(dir().load_account(), rebuilt);
  EXPECT_EQ(core.owners, std::vector<store::Owner>{second});
  EXPECT_EQ(dir().load_owners(), std::vector<store::Owner>{second});
  EXPECT_EQ(core.machine.mode, Mode::Armed);
}

// Rules the table pins down. An unpaired folder is always Unpaired. Paired and armed is Armed,
// whatever help_only says. Paired with help_only gives HelpOnly, or Off when turned_off is set.
// Paired with neither armed nor help_only is Off. machine.help_only is set only when paired, not
// armed and help_only.
TEST_F(CoreTest, TheModeFollowsEachCombinationOfSettings) {
  struct Case {
    bool paired, armed, help_only, turned_off;
    Mode mode;
    bool machine_help_only;
  };
  const Case cases[] = {
      {true, true, true, false, Mode::Armed, false},     {true, true, false, false, Mode::Armed, false},
      {true, false, true, false, Mode::HelpOnly, true},  {true, false, true, true, Mode::Off, true},
      {true, false, false, false, Mode::Off, false},     {true, false, false, true, Mode::Off, false},
      {false, true, true, false, Mode::Unpaired, false}, {false, false, true, false, Mode::Unpaired, false},
      {false, false, true, true, Mode::Unpaired, false},
  };
  for (const Case& c : cases) {
    // Removing the account on each pass keeps an unpaired case from inheriting the previous case's
    // account.
    std::filesystem::remove(path("account.json"));
    if (c.paired) {
      ASSERT_TRUE(dir().save_account(store::Account{kUid, kLabel, "fp"}).ok());
    }
    // The second Settings field is true in every case. The keep_awake check below shows it reaches
    // the machine whatever the mode.
    ASSERT_TRUE(dir().save_settings(store::Settings{c.armed, true, c.help_only, c.turned_off}).ok());
    VerifierCore core = open_core();
    // Labels any failing expectation with the case's inputs.
    SCOPED_TRACE(::testing::Message() << "paired " << c.paired << " armed " << c.armed << " help_only "
                                    << c.help_only << " turned_off " << c.turned_off);
    EXPECT_EQ(core.machine.mode, c.mode);
    EXPECT_EQ(core.machine.help_only, c.machine_help_only);
    EXPECT_TRUE(core.machine.keep_awake);
  }
}

TEST_F(CoreTest, SupportersNotSeenForAYearAreDroppedAndTheFileRewritten) {
  // One year in milliseconds: 365 × 86,400,000.
  constexpr std::uint64_t year = 31'536'000'000;
  // Builds a supporter remembered at `remembered`. A LastSession starting at last_start is added
  // only when one is given.
  auto supporter = [](std::string uid, std::uint64_t remembered, std::optional<std::uint64_t> last_start) {
    store::Supporter s{std::move(uid), "Dana Levi", "Dana Levi", remembered, std::nullopt, 1};
    if (last_start) s.last = store::LastSession{*last_start, 5, false};
    return s;
  };
  // A supporter stays when its last session start, if it has one, or else its remembered time lies
  // less than a year before kWall. "stays" is year−1 ms old. "goes" and "seen-long-ago" are
  // exactly a year old and dropped. "seen-lately" was remembered two years ago but kept for its
  // recent session.
  const std::vector<store::Supporter> stored = {
      supporter("stays", kWall - (year - 1), std::nullopt),
      supporter("goes", kWall - year, std::nullopt),
      supporter("seen-lately", kWall - 2 * year, kWall - 1000),
      supporter("seen-long-ago", kWall - year - 5, kWall - year),
  };
  ASSERT_TRUE(dir().save_supporters(stored).ok());
  VerifierCore core = open_core();
  // The survivors keep their stored order, and the pruned list is saved back to disk.
  const std::vector<store::Supporter> kept = {stored[0], stored[2]};
  EXPECT_EQ(core.supporters, kept);
  EXPECT_EQ(dir().load_supporters(), kept);

  // Nothing dropped: the file is left as it was.
  write("supporters.json", "[]  ");
  (void)open_core();
  // The trailing spaces would most likely not survive a rewrite, so the identical bytes show that
  // opening left an unpruned file untouched.
  EXPECT_EQ(read("supporters.json"), "[]  ");
}

TEST_F(CoreTest, TheLastAttendedEndBlocksPairingForSevenDaysAsTheSnapshotShows) {
  // One week in milliseconds: 7 × 86,400,000.
  constexpr std::uint64_t week = 604'800'000;
  store::AttendedBook book;
  // last_end is chosen so that last_end plus a week is kWall + 10,000.
  book.last_end = kWall - week + 10'000;
  ASSERT_TRUE(dir().save_attended(book).ok());
  VerifierCore core = open_core();
  // The block is stored as a wall time: last_end + week = kWall + 10,000.
  EXPECT_EQ(core.machine.pair_blocked_until, kWall + 10'000);
  // latest_now is monotonic. kNow + 9,999 maps to kWall + 9,999, which is before the block's end,
  // so the snapshot still shows it.
  core.latest_now = kNow + 9'999;
  EXPECT_EQ(core.snapshot().attended.pair_blocked_until, std::optional<std::uint64_t>(kWall + 10'000));
  // At kNow + 10,000 the mapped time equals the block's end, so the block is already over and the
  // snapshot leaves the field empty.
  core.latest_now = kNow + 10'000;
  EXPECT_FALSE(core.snapshot().attended.pair_blocked_until.has_value());
}

TEST_F(CoreTest, DamagedFilesReadAsTheirDefaults) {
  // Each file is damaged in its own way: truncated JSON, an array where an object belongs, an
  // object where an array belongs, non-JSON text, and a wrongly typed member.
  write("account.json", "{\"uid\":");
  write("settings.json", "[1,2]");
  write("owners.json", "{}");
  write("supporters.json", "not json");
  write("attended.json", "{\"last_end\":\"soon\"}");
  // The element with a numeric uid is dropped. The first element has no name and is still kept, so
  // only an unreadable element is lost, not the whole list.
  write("never.json", "[{\"uid\":\"u1\",\"at\":5},{\"uid\":7},{\"uid\":\"u2\",\"name\":\"N\",\"at\":6}]");
  VerifierCore core = open_core();
  EXPECT_EQ(core.machine.mode, Mode::Unpaired);
  EXPECT_TRUE(core.owners.empty());
  EXPECT_TRUE(core.supporters.empty());
  // One wrongly typed member makes the whole attended book fall back to its default.
  EXPECT_EQ(core.book, store::AttendedBook{});
  ASSERT_EQ(core.never.size(), 2u);  // the unreadable element is left out
  EXPECT_EQ(core.never[1].name, "N");
  // Damaged files are not rewritten by opening.
  EXPECT_EQ(read("account.json"), "{\"uid\":");
}

TEST_F(CoreTest, ABrokenLogShowsInTheNoteUntilAMachineNoticeTakesItsPlace) {
  VerifierCore first = open_core();
  first.log_event(locallog::On{});
  first.log_event(locallog::Off{});
  first.log_event(locallog::On{});
  std::string text = read("connections.log");
  text[text.find("\"off\"") + 1] = 'O';  // a changed byte on line 2
  write("connections.log", text);

  VerifierCore core = open_core();
  EXPECT_EQ(core.snapshot().note, std::optional<std::string>("The local log does not follow on at line 2."));
  // While a machine notice is set, it takes the note's place.
  core.machine.notice = "Quit is not available during a session.";
  EXPECT_EQ(core.snapshot().note, core.machine.notice);
  // After the notice is cleared, the log problem shows again, so the core keeps it apart from the
  // notice.
  core.machine.notice.reset();
  EXPECT_EQ(core.snapshot().note, std::optional<std::string>("The local log does not follow on at line 2."));
}

TEST_F(CoreTest, APermissionReadingIsForgottenAfterThreeMinutes) {
  VerifierCore core = open_core();
  // Sets both the core's copy and the machine's copy, since the expiry resets both.
  core.screen = core.machine.screen = machine::Permit::Granted;
  core.input = core.machine.input = machine::Permit::Missing;
  // Readings expire 180,000 ms (three minutes) after perm_read_at.
  core.perm_read_at = kNow;
  (void)core.tick(kNow + 179'999);
  // At 179,999 ms the readings are still fresh. Granted shows as true and Missing as false.
  EXPECT_EQ(core.snapshot().screen_allowed, std::optional<bool>(true));
  EXPECT_EQ(core.snapshot().input_allowed, std::optional<bool>(false));
  (void)core.tick(kNow + 180'000);
  // At exactly 180,000 ms all four readings, in the core and in the machine, go back to Unknown.
  EXPECT_EQ(core.screen, machine::Permit::Unknown);
  EXPECT_EQ(core.input, machine::Permit::Unknown);
  EXPECT_EQ(core.machine.screen, machine::Permit::Unknown);
  EXPECT_EQ(core.machine.input, machine::Permit::Unknown);
  EXPECT_FALSE(core.snapshot().screen_allowed.has_value());

  // With the screen reading already unknown nothing is reset.
  core.input = core.machine.input = machine::Permit::Granted;
  (void)core.tick(kNow + 900'000);
  // 900,000 ms after perm_read_at, the input reading set above survives. The reset is driven only
  // by a known screen reading.
  EXPECT_EQ(core.input, machine::Permit::Granted);
}

TEST_F(CoreTest, TheSnapshotShowsTheAccountItsIdAndTheMachine) {
  pair_files(true);
  // The uid holds a tab and the label is empty, so the snapshot falls back to the uid with the tab
  // removed.
  ASSERT_TRUE(dir().save_account(store::Account{"uid\twith tab", "", "fp"}).ok());
  VerifierCore core = open_core();
  // Marks the core online before the snapshot. With that, the armed core reports the doorbell as
  // up.
  core.online = true;
  ipc::Snapshot s = core.snapshot();
  EXPECT_EQ(s.power, ipc::PowerView::Armed);
  EXPECT_EQ(s.account, std::optional<std::string>("uidwith tab"));  // empty label: the cleaned uid
  EXPECT_EQ(s.fingerprint, std::optional<std::string>("fp"));
  EXPECT_TRUE(s.doorbell);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(s.assist_id.has_value());

  // The Assist ID is kept only for the paired account and a valid id.
  EXPECT_FALSE(core.set_assist_id("someone-else", "123456789"));
  EXPECT_FALSE(core.snapshot().assist_id.has_value());
  EXPECT_TRUE(core.set_assist_id("uid\twith tab", "123456789"));
  EXPECT_EQ(core.snapshot().assist_id, std::optional<std::string>("123456789"));
  // A refused call also leaves the id already stored in place.
  EXPECT_FALSE(core.set_assist_id("someone-else", "987654321"));
  EXPECT_EQ(core.snapshot().assist_id, std::optional<std::string>("123456789"));
  // The uid matches, so the call returns true. The snapshot still shows no id: this form with a
  // leading zero is not kept, and it clears the earlier one.
  EXPECT_TRUE(core.set_assist_id("uid\twith tab", "012345678"));
  EXPECT_FALSE(core.snapshot().assist_id.has_value());
  EXPECT_TRUE(core.set_assist_id("uid\twith tab", "123456789"));
  // Passing nullopt clears a stored id.
  EXPECT_TRUE(core.set_assist_id("uid\twith tab", std::nullopt));
  EXPECT_FALSE(core.snapshot().assist_id.has_value());
}

TEST_F(CoreTest, ASnapshotOfManySupportersAndStoppedPeopleStillFitsOneFrame) {
  // Long uids full of characters the writer escapes and long names, as a
  // hand-edited file could hold them.
  std::vector<store::Supporter> supporters;
  std::vector<store::NeverEntry> never;
  for (unsigned i = 0; i < 200; ++i) {
    // Each uid carries 124 double quotes. Escaping doubles each one in the frame, which pushes the
    // lists over the frame limit.
    const std::string uid = std::to_string(i) + std::string(124, '"');
    const std::string name = std::to_string(i) + " " + std::string(300, 'x');
    // Two hundred supporters, each with a 300-plus-character name and a last session.
    supporters.push_back(store::Supporter{uid, name, name, kWall, store::LastSession{kWall, 600, true}, 99999});
    never.push_back(store::NeverEntry{uid, name, kWall});
  }
  ASSERT_TRUE(dir().save_supporters(supporters).ok());
  ASSERT_TRUE(dir().save_never(never).ok());
  store::AttendedBook book;
  book.sheet = store::Sheet{std::string(5000, 'y'), kWall, kWall, false};
  ASSERT_TRUE(dir().save_attended(book).ok());
  pair_files(true);
  const std::string quotes(3000, '"');
  // The uid and fingerprint are 3,000 quotes and the label 3,000 backslashes, all of which
  // escaping doubles.
  ASSERT_TRUE(dir().save_account(store::Account{quotes, std::string(3000, '\\'), quotes}).ok());
  VerifierCore core = open_core();
  core.machine.notice = quotes;
  machine::AskState ask;
  ask.connection_id = cid(1);
  ask.name = quotes;
  core.machine.ask = ask;

  const ipc::Snapshot s = core.snapshot();
  const std::string frame = ipc::frame_of(s);
  // The frame's body, after its header, must not exceed kFrameMax.
  EXPECT_LE(frame.size() - ipc::kFrameHeader, ipc::kFrameMax);
  // The newest entries are kept, in their order, with names cut to 40
  // characters and uids whole (the interface names supporters by uid).
  ASSERT_FALSE(s.attended.supporters.empty());
  ASSERT_FALSE(s.attended.stopped.empty());
  // Not all 200 entries fit, so the list is cut.
  EXPECT_LT(s.attended.supporters.size(), 200u);
  EXPECT_EQ(s.attended.supporters.back().uid, supporters.back().uid);
  // "199 " is 4 characters and 36 x's make 40, so names are cut to 40 characters.
  EXPECT_EQ(s.attended.supporters.back().name, std::string("199 ") + std::string(36, 'x'));
  EXPECT_EQ(s.attended.stopped.back().uid, never.back().uid);
  // The front entry is supporters[200 − kept], so the kept entries are the contiguous newest tail.
  EXPECT_EQ(s.attended.supporters.front().uid,
            supporters[200 - s.attended.supporters.size()].uid);
  // The sheet name, the account label and the fingerprint are each cut to 120 characters.
  EXPECT_EQ(s.attended.sheet->name.size(), 120u);
  EXPECT_EQ(s.account->size(), 120u);
  EXPECT_EQ(s.fingerprint->size(), 120u);
  // Ordinary lists pass whole.
  core.supporters.resize(3);
  core.never.resize(3);
  EXPECT_EQ(core.snapshot().attended.supporters.size(), 3u);
  EXPECT_EQ(core.snapshot().attended.stopped.size(), 3u);
}

TEST_F(CoreTest, PasskeysReplaceTheOwnersOnlyForThePairedArmedAccount) {
  pair_files(true);
  VerifierCore core = open_core();
  // The controller makes a passkey. Its public key goes into the passkey list, so the resulting
  // owner matches owner_of(peer).
  const codec::Json peer = controller("[]");
  const std::string passkeys = "[{\"credential_id\":\"cred-1\",\"rp_id\":\"" + kRpId +
                               "\",\"alg\":-7,\"public_key\":" + json_text(member(peer, "public_key").text()) + "}]";
  // The passkeys of a uid other than the paired one are refused, and the owners stay empty.
  EXPECT_FALSE(core.set_passkeys("someone-else", json(passkeys)));
  EXPECT_TRUE(core.owners.empty());
  // An entry lacking the needed members yields no owner, so the call fails. A non-array input
  // fails too.
  EXPECT_FALSE(core.set_passkeys(kUid, json("[{\"credential_id\":\"x\"}]")));  // nothing usable
  EXPECT_FALSE(core.set_passkeys(kUid, json("{}")));
  EXPECT_TRUE(core.owners.empty());

  EXPECT_TRUE(core.set_passkeys(kUid, json(passkeys)));
  ASSERT_EQ(core.owners.size(), 1u);
  EXPECT_EQ(core.owners[0].fingerprint, owner_of(peer).fingerprint);
  // An accepted list is saved at once.
  EXPECT_EQ(dir().load_owners(), core.owners);
  // The same list again: nothing saved.
  write("owners.json", "[]");
  // The file is overwritten with "[]" and the same list is sent again. The call still succeeds,
  // but the file stays "[]". The list is compared with the owners in memory, and an equal list is
  // not saved.
  EXPECT_TRUE(core.set_passkeys(kUid, json(passkeys)));
  EXPECT_EQ(read("owners.json"), "[]");

  // In help-only mode, passkeys are refused even for the paired account.
  core.machine.help_only = true;
  EXPECT_FALSE(core.set_passkeys(kUid, json(passkeys)));
}

TEST_F(CoreTest, AFailedSaveIsPrintedAndTheStateInMemoryStays) {
  pair_files(true);
  VerifierCore core = open_core();
  // A directory sitting at the temporary file's path makes the save fail before anything reaches
  // never.json.
  std::filesystem::create_directory(path(".never.json.tmp"));  // the save cannot make its temporary
  core.never.push_back(store::NeverEntry{"u", "N", 1});
  ::testing::internal::CaptureStderr();
  core.save_never();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // rfind at position 0 checks that stderr starts with the tagged file name.
  EXPECT_EQ(printed.rfind("[assist] never.json: ", 0), 0u) << printed;
  // The failed save leaves the new entry in memory.
  EXPECT_EQ(core.never.size(), 1u);
}

}  // namespace
}  // namespace kivo_assist::verifier_core::testing
