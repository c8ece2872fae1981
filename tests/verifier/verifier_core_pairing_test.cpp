// Pairing through the core (request, pairing id, polls, review, commit) and
// the core's part of the machine's other effects.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace kivo_assist::verifier_core::testing {
namespace {

using machine::Mode;

// A well-formed pairing id of 22 letters, digits, '_' and '-'. The bad-id test shows that one
// character fewer, one more, a '+' or an empty string is refused.
const std::string kPairId = "AbCdEfGhIjKlMnOpQrSt_-";

// Opens a fresh, unpaired core and marks the interface as up. Each test drives that core through
// ui(), and the core's own calls, at kNow.
class Pairing : public CoreTest {
 protected:
  Pairing() : core(open_core()) { core.machine.ui_up = true; }

  // Sends an interface command to the core at a given monotonic time, kNow unless given.
  machine::Effects ui(const ipc::UiCommand& command, std::uint64_t at = kNow) { return core.on_ui_at(command, at); }

  // Starts a pairing from the menu and hands the core a good pairing id.
  void open_pairing() {
    // The Pair command must yield exactly one StartPair effect. The request then puts the pairing
    // id into Opening, and a good id yields the link.
    ASSERT_EQ(ui(ipc::cmd::Pair{}), (machine::Effects{machine::StartPair{}}));
    (void)core.pair_open_request();
    ASSERT_TRUE(core.pair_opened(kPairId).has_value());
  }

  // A finished poll reply for kUid with the controller's passkey.
  std::string finished(const std::string& label = kLabel) {
    // Keeps the controller's output in peer, so tests can compare the committed owner with
    // owner_of(peer).
    peer = controller("[]");
    // The reply nests uid, label and one passkey inside a "pairing" object. The poll test shows
    // that these members at the top level fail.
    return "{\"state\":\"finished\",\"pairing\":{\"uid\":" + json_text(kUid) + ",\"account_label\":" +
           json_text(label) + ",\"passkeys\":[{\"credential_id\":\"cred-1\",\"rp_id\":\"" + kRpId +
           "\",\"alg\":-7,\"public_key\":" + json_text(member(peer, "public_key").text()) + "}]}}";
  }

  bool verified(const std::string& context, const std::string& body, const std::string& sig) {
    // Has the controller check sig over body in the given context.
    const codec::Json check = controller("[{\"verify_only\":true,\"context\":" + json_text(context) +
                                         ",\"hello\":" + json_text(body) + ",\"sig\":" + json_text(sig) + "}]");
    const codec::Json& r = member(check, "results").items().at(0);
    // Both must hold: the signature verifies, and the controller rebuilds the same body.
    return member(r, "hello_ok").as_bool() && member(r, "hello_remade").as_bool();
  }

  VerifierCore core;
  codec::Json peer;
};

TEST_F(Pairing, TheRequestIsSignedAndTheLinkNamesThePairingAndTheDevice) {
  (void)ui(ipc::cmd::Pair{});
  const PairOpen request = core.pair_open_request();
  EXPECT_EQ(request.device_pub, core.device_key->public_b64());
  // The request carries a device name for this Mac and the platform "macos".
  EXPECT_EQ(request.name, "Noa's Mac");
  EXPECT_EQ(request.platform, "macos");
  // The nonce is 22 characters and fresh on every request.
  EXPECT_EQ(request.nonce.size(), 22u);
  EXPECT_NE(core.pair_open_request().nonce, request.nonce);
  // The signature covers pair_open_body of the device key, name, platform and nonce.
  EXPECT_TRUE(verified("pair_open",
                       device::pair_open_body(request.device_pub, request.name, "macos", request.nonce),
                       request.sig));
  EXPECT_EQ(core.pair_id.state, PairId::State::Opening);
  // A poll cannot be signed before a pairing id arrives.
  EXPECT_FALSE(core.pair_poll_sig(kWall).has_value());  // no pairing id yet

  const auto link = core.pair_opened(kPairId);
  // The link puts the pairing id and the device id in the URL fragment. The machine moves to
  // Waiting with that link.
  const std::string expected =
      "https://assist.kivo.example/assist-device/#pair=" + kPairId + "&device=" + core.device_key->device_id();
  EXPECT_EQ(link, std::optional<std::string>(expected));
  EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::Waiting{expected}));
  const auto poll = core.pair_poll_sig(kWall + 5);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->first, kPairId);
  // The poll signature covers pair_poll_body of the id and the given wall time. It is returned
  // together with the id.
  EXPECT_TRUE(verified("pair_poll", device::pair_poll_body(kPairId, kWall + 5), poll->second));

  // A second reply replaces the id and leaves the stage as it is.
  const std::string other = "ZZCdEfGhIjKlMnOpQrSt_-";
  // The new id replaces the stored one, while the Waiting stage keeps the first link.
  EXPECT_TRUE(core.pair_opened(other).has_value());
  EXPECT_EQ(core.pair_id.id, other);
  EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::Waiting{expected}));
}

TEST_F(Pairing, APairingIdOfTheWrongFormEndsThePairing) {
  // The cases are one character short, one too many, a '+' and an empty id. Each pass restarts the
  // pairing, which shows a failed pairing can be begun again.
  for (const std::string& bad : {kPairId.substr(1), kPairId + "A", std::string("AbCdEfGhIjKlMnOpQrSt+-"), std::string()}) {
    (void)ui(ipc::cmd::Pair{});
    (void)core.pair_open_request();
    EXPECT_FALSE(core.pair_opened(bad).has_value()) << bad;
    EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::Failed{"bad_pair_id"}));
    // A malformed id also clears the pairing id back to None.
    EXPECT_EQ(core.pair_id.state, PairId::State::None);
  }
  // A reply for a pairing cancelled meanwhile is ignored.
  (void)ui(ipc::cmd::Pair{});
  (void)core.pair_open_request();
  (void)ui(ipc::cmd::CancelPair{});
  EXPECT_FALSE(core.pair_opened(kPairId).has_value());
  EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::None{}));
  // on_pair_poll returns false only for replies that keep a pairing waiting. With no pairing open,
  // a finished reply returns true.
  EXPECT_TRUE(core.on_pair_poll(json("{\"state\":\"finished\"}")));
}

TEST_F(Pairing, PollRepliesWaitFailOrShowTheReview) {
  open_pairing();
  // Only the exact lowercase string "finished" ends the wait. An empty object, "waiting", a number
  // and "Finished" all keep it waiting.
  for (const char* waiting : {"{}", "{\"state\":\"waiting\"}", "{\"state\":1}", "{\"state\":\"Finished\"}"}) {
    EXPECT_FALSE(core.on_pair_poll(json(waiting))) << waiting;
  }
  EXPECT_TRUE(std::holds_alternative<ipc::stage::Waiting>(core.machine.pair));

  // The finished pairing is the reply's "pairing" object: without one, or
  // with another value there, the pairing fails.
  for (const char* wrong : {"{\"state\":\"finished\"}", "{\"state\":\"finished\",\"pairing\":\"x\"}",
                            "{\"state\":\"finished\",\"uid\":\"acct-7f3a\"}",
                            "{\"state\":\"finished\",\"pairing\":{\"uid\":\"has space\"}}"}) {
    // Each wrong reply ends the pairing, so it is reopened for every case. A uid with a space
    // fails like a missing "pairing" object.
    open_pairing();
    EXPECT_TRUE(core.on_pair_poll(json(wrong))) << wrong;
    EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::Failed{"wrong_pairing"})) << wrong;
    EXPECT_EQ(core.pair_id.state, PairId::State::None);
    EXPECT_FALSE(core.review.has_value());
  }

  open_pairing();
  // The review shows the uid as the label when the label is empty. It also shows the account
  // fingerprint and the device name.
  EXPECT_TRUE(core.on_pair_poll(json(finished(""))));
  // An empty label shows the uid.
  EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::Review{kUid, device::account_fingerprint_of(kUid),
                                                                  "Noa's Mac"}));
  ASSERT_TRUE(core.review.has_value());
  EXPECT_EQ(core.review->owners.size(), 1u);
  // The pairing id stays Open while the review waits for a commit.
  EXPECT_EQ(core.pair_id.state, PairId::State::Open);
}

TEST_F(Pairing, ArmingCommitsTheAccountAndItsPasskeysAndLogsIt) {
  open_pairing();
  ASSERT_TRUE(core.on_pair_poll(json(finished())));
  // Arming a reviewed pairing yields these four effects in this order, and the core applies them.
  const machine::Effects effects = ui(ipc::cmd::Arm{});
  EXPECT_EQ(effects, (machine::Effects{machine::CommitArmed{}, machine::SaveSettings{}, machine::AskPermissions{},
                                       machine::OpenDoorbell{}}));
  const store::Account account{kUid, kLabel, device::account_fingerprint_of(kUid)};
  EXPECT_EQ(core.account, account);
  EXPECT_EQ(dir().load_account(), account);
  EXPECT_EQ(core.owners, std::vector<store::Owner>{owner_of(peer)});
  EXPECT_EQ(dir().load_owners(), core.owners);
  // Settings are armed, with keep_awake, help_only and turned_off all false.
  EXPECT_EQ(dir().load_settings(), (store::Settings{true, false, false, false}));
  // The commit clears the pairing id and the review.
  EXPECT_EQ(core.pair_id.state, PairId::State::None);
  EXPECT_FALSE(core.review.has_value());
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  // The commit writes exactly one log record. It names the event, the uid and the account
  // fingerprint.
  EXPECT_EQ(member(records[0], "event").text(), "paired");
  EXPECT_EQ(member(records[0], "granted_to").text(), kUid);
  EXPECT_EQ(member(records[0], "fingerprint").text(), account.fingerprint);
  EXPECT_EQ(core.snapshot().power, ipc::PowerView::Armed);

  // Pairing again in help-only mode empties the owners: own grants then
  // find no passkey.
  open_pairing();
  ASSERT_TRUE(core.on_pair_poll(json(finished())));
  // A help-only commit ends with DropRings where arming opens the doorbell.
  EXPECT_EQ(ui(ipc::cmd::CommitHelpOnly{}), (machine::Effects{machine::CommitHelpOnly{}, machine::SaveSettings{},
                                                             machine::AskPermissions{}, machine::DropRings{}}));
  EXPECT_TRUE(core.owners.empty());
  // The empty owner list is saved to disk too, not only cleared in memory.
  EXPECT_EQ(read("owners.json"), "[]");
  EXPECT_EQ(dir().load_settings(), (store::Settings{false, false, true, false}));
}

TEST_F(Pairing, ACommitWithoutAReviewChangesNothing) {
  (void)core.absorb({machine::CommitArmed{}, machine::CommitHelpOnly{}}, kNow);
  EXPECT_FALSE(core.account.has_value());
  EXPECT_FALSE(std::filesystem::exists(path("account.json")));
  EXPECT_TRUE(log_records().empty());
}

TEST_F(Pairing, SettingsFollowTheModeThroughOffAndOnWithTheirLogLines) {
  pair_files(false, true);
  VerifierCore paired = open_core();
  // The swap makes the fixture's ui() helper act on the help-only core opened here.
  std::swap(core, paired);
  ASSERT_EQ(core.machine.mode, Mode::HelpOnly);
  // Turning off closes the doorbell, drops rings and saves turned_off as true.
  EXPECT_EQ(ui(ipc::cmd::Off{}), (machine::Effects{machine::CloseDoorbell{}, machine::DropRings{},
                                                   machine::SaveSettings{}}));
  EXPECT_EQ(dir().load_settings(), (store::Settings{false, false, true, true}));
  (void)ui(ipc::cmd::TurnOn{});
  EXPECT_EQ(dir().load_settings(), (store::Settings{false, false, true, false}));
  // Turning on while on does nothing and logs nothing.
  EXPECT_TRUE(ui(ipc::cmd::TurnOn{}).empty());
  // Only the real changes are logged: one off, then one on.
  EXPECT_EQ(log_events(), (std::vector<std::string>{"off", "on"}));
  // Reopening restores the mode.
  EXPECT_EQ(open_core().machine.mode, Mode::HelpOnly);
}

TEST_F(Pairing, DroppingRingsBurnsTheirNoncesSoTheirGrantsAreIgnored) {
  pair_files(true);
  VerifierCore armed = open_core();
  std::swap(core, armed);
  core.machine.ui_up = true;
  // The screen is unlocked so that the attended ring below is allowed.
  core.machine.locked = false;
  const Hello own = hello_of(core.on_ring_of(cid(1), room_of(cid(1)), false, false, kNow));
  // The third argument marks cid(2) as an attended ring.
  const Hello supporter = hello_of(core.on_ring_of(cid(2), room_of(cid(2)), true, false, kNow));
  (void)core.absorb({machine::DropRings{}}, kNow + 5);
  EXPECT_TRUE(core.rings.empty());
  EXPECT_TRUE(core.nonces.is_spent(member(json(own.blob), "nonce").text()));
  EXPECT_TRUE(core.nonces.is_spent(member(json(supporter.blob), "nonce").text()));
  // A grant for a dropped ring is ignored: no outcome and no log line.
  EXPECT_FALSE(core.on_grant(cid(2), "{}", codec::Json::null(), kNow + 10));
  EXPECT_TRUE(log_records().empty());
}

TEST_F(Pairing, AFailedPairingCallShowsItsReason) {
  open_pairing();
  // The failure reason shows in the stage as given. The pairing id is cleared, so no poll can be
  // signed afterwards.
  core.pair_failed("network");
  EXPECT_EQ(core.machine.pair, ipc::PairView(ipc::stage::Failed{"network"}));
  EXPECT_EQ(core.pair_id.state, PairId::State::None);
  EXPECT_FALSE(core.pair_poll_sig(kWall).has_value());
}

}  // namespace
}  // namespace kivo_assist::verifier_core::testing
