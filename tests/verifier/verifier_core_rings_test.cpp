// Rings of both kinds, grants of the paired account checked against an
// independent controller (tests/oracles/controller.py), the acceptance and
// the end of a session.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace kivo_assist::verifier_core::testing {
namespace {

using machine::Mode;

// Builds one own-grant case for the controller from a hello: its blob, signature, connection id,
// and kUid as grantee. extra is spliced inside the object, so a case can add set, drop or other
// members that damage the grant.
std::string own_case(const Hello& hello, const std::string& extra = "") {
  return "{\"kind\":\"own\",\"context\":\"helper_hello\",\"hello\":" + json_text(hello.blob) +
         ",\"sig\":" + json_text(hello.sig) + ",\"connection_id\":" + json_text(hello.connection_id) +
         ",\"granted_to\":" + json_text(kUid) + extra + "}";
}

std::string hex_of(const envelope::Key& key) { return device::hex(key); }

class Rings : public CoreTest {
 protected:
  Rings() : core(ready_core()) {}

  // Rings connection n in the room that room_of derives from its id. The last flag is false here;
  // set to true elsewhere, it marks the ring as via_code.
  RingAnswer ring(unsigned n, bool attended = false, std::uint64_t at = kNow) {
    return core.on_ring_of(cid(n), room_of(cid(n)), attended, false, at);
  }

  // Rings n, lets the controller answer it as `extra` says, registers the
  // controller's passkey and hands the grant to the core.
  struct Answered {
    codec::Json peer;
    codec::Json result;
    std::optional<GrantOutcome> outcome;
  };
  // Rings n at time at, then lets the controller answer. The owners are replaced with the
  // controller's single passkey, so the signature check can find it. The grant is then handed over
  // at the same time.
  Answered grant(unsigned n, const std::string& extra = "", std::uint64_t at = kNow) {
    Answered a;
    const Hello hello = hello_of(ring(n, false, at));
    a.peer = controller("[" + own_case(hello, extra) + "]");
    a.result = member(a.peer, "results").items().at(0);
    // The owners are replaced rather than added to, so the grant is checked against this
    // controller's key alone.
    core.owners = {owner_of(a.peer)};
    a.outcome = core.on_grant(cid(n), member(a.result, "grant").text(), member(a.result, "assertion"), at);
    return a;
  }

  VerifierCore core;
};

TEST_F(Rings, AnOwnRingIsAnsweredOnlyWhileArmedWithTheInterfaceAndNoAsk) {
  struct Case {
    const char* what;
    std::function<void(VerifierCore&)> set;
  };
  const Case closed[] = {
      {"help only", [](VerifierCore& c) { c.machine.mode = Mode::HelpOnly; }},
      {"off", [](VerifierCore& c) { c.machine.mode = Mode::Off; }},
      {"interface down", [](VerifierCore& c) { c.machine.ui_up = false; }},
      {"an answered ask",
       [](VerifierCore& c) {
         machine::AskState ask;
         ask.connection_id = cid(90);
         ask.answered = true;
         ask.stage = ipc::AskStage::Declined;
         c.machine.ask = ask;
       }},
      {"an attended session",
       [](VerifierCore& c) {
         c.machine.attended_started(machine::LiveSession{cid(91), "Dana", kNow, false, false, false}, kNow);
       }},
  };
  for (const Case& c : closed) {
    // Each case starts from a fresh core, so no closed state leaks into the next.
    VerifierCore fresh = ready_core();
    c.set(fresh);
    const RingAnswer answer = fresh.on_ring_of(cid(1), room_of(cid(1)), false, false, kNow);
    ASSERT_TRUE(std::holds_alternative<RingRefusal>(answer)) << c.what;
    EXPECT_EQ(std::get<RingRefusal>(answer), RingRefusal::NotNow) << c.what;
    // A refused ring leaves nothing in rings.
    EXPECT_TRUE(fresh.rings.empty()) << c.what;
  }
  // A running own session does not stop a ring: a new grant replaces it.
  core.machine.live = machine::LiveSession{cid(92), kLabel, kNow, false, false, true};
  EXPECT_TRUE(std::holds_alternative<Hello>(ring(1)));
}

TEST_F(Rings, AnAttendedRingNeedsAnUnlockedScreenAndNoSessionOrOpenAsk) {
  const std::function<void(VerifierCore&)> closed[] = {
      [](VerifierCore& c) { c.machine.locked = true; },
      [](VerifierCore& c) { c.machine.ui_up = false; },
      [](VerifierCore& c) { c.machine.mode = Mode::Off; },
      [](VerifierCore& c) { c.machine.live = machine::LiveSession{cid(92), kLabel, kNow, false, false, true}; },
      [](VerifierCore& c) {
        machine::AskState ask;
        ask.connection_id = cid(90);
        // An open ask that is still unanswered closes attended rings.
        c.machine.ask = ask;  // unanswered
      },
  };
  for (const auto& set : closed) {
    // Each case starts from a fresh ready_core(false) before its change is applied.
    VerifierCore fresh = ready_core(false);
    set(fresh);
    const RingAnswer answer = fresh.on_ring_of(cid(1), room_of(cid(1)), true, false, kNow);
    EXPECT_EQ(std::get<RingRefusal>(answer), RingRefusal::NotNow);
  }
  // Before the interface has reported, the screen counts as locked.
  pair_files(false, true);
  // A freshly opened core counts the screen as locked until the interface reports, so the attended
  // ring is refused.
  VerifierCore unreported = open_core();
  unreported.machine.ui_up = true;
  EXPECT_EQ(std::get<RingRefusal>(unreported.on_ring_of(cid(1), room_of(cid(1)), true, false, kNow)),
            RingRefusal::NotNow);
  // While a denied ask is still on screen a new one may come.
  machine::AskState declined;
  declined.connection_id = cid(90);
  declined.answered = true;
  declined.stage = ipc::AskStage::Declined;
  core.machine.ask = declined;
  // A declined ask that is still on screen does not close attended rings. The fourth argument is
  // true, so the ring is marked via_code.
  const Hello hello = hello_of(core.on_ring_of(cid(1), room_of(cid(1)), true, true, kNow));
  const codec::Json blob = json(hello.blob);
  EXPECT_EQ(member(blob, "kind").text(), "attended");
  // An attended hello names the paired account as owner_uid.
  EXPECT_EQ(member(blob, "owner_uid").text(), kUid);
  EXPECT_TRUE(core.rings.at(cid(1)).via_code);
  EXPECT_TRUE(core.rings.at(cid(1)).attended);
}

TEST_F(Rings, BadIdsAndRoomsAndRepeatsAreRefusedWithTheirCodes) {
  const std::string good = cid(1);
  struct Case {
    std::string id, room;
    RingRefusal code;
  };
  // The id cases are one character short, one extra, a non-hex first character, and the word
  // "invalid". The room cases are a room made from another id and a room prefix with no id after
  // it.
  const Case cases[] = {
      {good.substr(1), room_of(good.substr(1)), RingRefusal::BadId},
      {good + "0", room_of(good + "0"), RingRefusal::BadId},
      {"g" + good.substr(1), room_of("g" + good.substr(1)), RingRefusal::BadId},
      {good, room_of(cid(2)), RingRefusal::BadId},
      {good, "assist-room-", RingRefusal::BadId},
      {"invalid", room_of("invalid"), RingRefusal::BadId},  // the log's word for a bad id
  };
  for (const Case& c : cases) {
    for (bool attended : {false, true}) {
      const RingAnswer answer = core.on_ring_of(c.id, c.room, attended, false, kNow);
      ASSERT_TRUE(std::holds_alternative<RingRefusal>(answer)) << c.id << " " << c.room;
      EXPECT_EQ(std::get<RingRefusal>(answer), c.code) << c.id << " " << c.room;
    }
  }
  // A grant under a bad id is ignored even when a ring is filed under it.
  core.rings.emplace("invalid", Ring{std::nullopt, "n", room_of("invalid"), kNow, false, false});
  EXPECT_FALSE(core.on_grant("invalid", "{}", json("{}"), kNow).has_value());
  EXPECT_TRUE(core.rings.contains("invalid"));
  core.rings.clear();
  const std::string upper = "ABCDEF" + good.substr(6);
  // Uppercase hex digits are accepted in an id.
  EXPECT_TRUE(std::holds_alternative<Hello>(core.on_ring_of(upper, room_of(upper), false, false, kNow)));
  EXPECT_TRUE(std::holds_alternative<Hello>(ring(1)));
  // A second ring for the same id is refused as Duplicate, whatever its kind.
  EXPECT_EQ(std::get<RingRefusal>(ring(1)), RingRefusal::Duplicate);
  EXPECT_EQ(std::get<RingRefusal>(ring(1, true)), RingRefusal::Duplicate);
  // None of these refusals is logged.
  EXPECT_TRUE(log_records().empty());
}

TEST_F(Rings, TheTwentyFirstOwnRingInAnHourIsOverBudgetAndLoggedOncePerHour) {
  // Twenty own rings at kNow fill the hourly budget.
  for (unsigned n = 1; n <= 20; ++n) ASSERT_TRUE(std::holds_alternative<Hello>(ring(n)));
  EXPECT_EQ(std::get<RingRefusal>(ring(21, false, kNow + 100)), RingRefusal::OverBudget);
  // At 3,599,999 ms the first rings are still inside the hour. The second refusal is not logged,
  // because one was logged less than an hour ago.
  EXPECT_EQ(std::get<RingRefusal>(ring(22, false, kNow + 3'599'999)), RingRefusal::OverBudget);
  EXPECT_EQ(log_events(), std::vector<std::string>{"ring_over_budget"});
  // The one logged refusal names the first over-budget connection, ring 21.
  EXPECT_EQ(member(log_records()[0], "connection_id").text(), cid(21));
  // Attended rings are never over budget.
  EXPECT_TRUE(std::holds_alternative<Hello>(ring(23, true, kNow + 200)));
  // An hour after the first rings the budget has room again; an hour after
  // the logged refusal a new one is logged.
  for (unsigned n = 30; n < 50; ++n) {
    // At kNow + 3,600,000 the twenty rings at kNow leave the window, so twenty new ones fit.
    ASSERT_TRUE(std::holds_alternative<Hello>(ring(n, false, kNow + 3'600'000))) << n;
  }
  // The refusal at 3,600,099 comes less than an hour after the one logged at kNow + 100, so it is
  // not logged. The one at 3,600,100 is exactly an hour later and is logged.
  EXPECT_EQ(std::get<RingRefusal>(ring(50, false, kNow + 3'600'099)), RingRefusal::OverBudget);
  EXPECT_EQ(log_events().size(), 1u);
  EXPECT_EQ(std::get<RingRefusal>(ring(51, false, kNow + 3'600'100)), RingRefusal::OverBudget);
  EXPECT_EQ(log_events().size(), 2u);
}

TEST_F(Rings, RingKeysAreWipedAfterAMinuteAndRingsDroppedAfterTenMinutes) {
  (void)ring(1);
  (void)ring(2, true, kNow + 1000);
  // Ring 2 rang at kNow + 1000.
  EXPECT_TRUE(core.has_live_ring(kNow + 60'000));
  (void)core.tick(kNow + 60'000);
  // A key lasts 60,000 ms. At exactly that age it is kept.
  EXPECT_TRUE(core.rings.at(cid(1)).key.has_value());
  (void)core.tick(kNow + 60'001);
  // One millisecond later, ring 1's key is wiped, while ring 2, a second younger, keeps its key.
  EXPECT_FALSE(core.rings.at(cid(1)).key.has_value());
  EXPECT_TRUE(core.rings.at(cid(2)).key.has_value());
  // has_live_ring is true while some ring's key is at most 60,000 ms old. Ring 2 reaches that age
  // at kNow + 61,000.
  EXPECT_TRUE(core.has_live_ring(kNow + 61'000));
  EXPECT_FALSE(core.has_live_ring(kNow + 61'001));
  (void)core.tick(kNow + 599'999);
  // Rings are dropped at an age of 600,000 ms. One millisecond before that, both remain.
  EXPECT_EQ(core.rings.size(), 2u);
  // The nonce is read before the ring is dropped, so it can still be checked afterwards.
  const std::string nonce = core.rings.at(cid(1)).nonce;
  (void)core.tick(kNow + 600'000);
  EXPECT_EQ(core.rings.size(), 1u);
  EXPECT_FALSE(core.rings.contains(cid(1)));
  // Its nonce is used up with it, so the book of live nonces does not grow
  // with every ring that never got a grant.
  EXPECT_FALSE(core.nonces.live_entry(nonce).has_value());
  EXPECT_TRUE(core.nonces.is_spent(nonce));
}

TEST_F(Rings, TheControllerCanCheckTheHelloAndGetsTheSameSessionKeys) {
  // The grant arrives at the same time as its ring, so since_issue_ms is 0.
  Answered a = grant(1, ",\"view_only\":true", kNow + 1500);
  ASSERT_TRUE(a.outcome.has_value());
  const GrantOutcome& out = *a.outcome;
  EXPECT_TRUE(member(a.result, "hello_ok").as_bool());
  EXPECT_TRUE(member(a.result, "hello_remade").as_bool());  // deterministic, byte for byte
  ASSERT_TRUE(out.accepted.has_value()) << out.reason.value_or("");
  EXPECT_FALSE(out.reason.has_value());

  const Accepted& acc = *out.accepted;
  const codec::Json& keys = member(a.result, "keys");
  // The core's three session keys equal the controller's, compared in hex.
  EXPECT_EQ(hex_of(acc.keys.frames), member(keys, "frames").text());
  EXPECT_EQ(hex_of(acc.keys.input), member(keys, "input").text());
  EXPECT_EQ(hex_of(acc.keys.state), member(keys, "state").text());
  const auto join = std::get<ipc::Join>(acc.to_media("wss://sfu.kivo.example/rtc", "tok"));
  EXPECT_EQ(join.url, "wss://sfu.kivo.example/rtc");
  EXPECT_EQ(join.token, "tok");
  EXPECT_EQ(join.frame_key, device::b64(acc.keys.frames));
  // 44 base64 characters encode a 32-byte frames key.
  EXPECT_EQ(join.frame_key.size(), 44u);
  EXPECT_EQ(acc.room, room_of(cid(1)));
  EXPECT_EQ(acc.granted_to, kUid);
  EXPECT_EQ(acc.since_issue_ms, 0u);
  EXPECT_TRUE(acc.view_only);
  EXPECT_FALSE(acc.replaced);
  EXPECT_FALSE(acc.attended);

  // The verdict: its fields, hashlib's grant hash, and a signature the
  // controller can check and remake.
  const codec::Json verdict = json(out.blob);
  // The verdict carries the same grant hash the controller computed with hashlib.
  EXPECT_EQ(member(verdict, "grant_sha256").text(), member(a.result, "grant_sha256").text());
  EXPECT_TRUE(member(verdict, "accepted").as_bool());
  EXPECT_TRUE(member(verdict, "reason").is_null());
  EXPECT_TRUE(member(verdict, "view_only").as_bool());
  EXPECT_EQ(member(verdict, "connection_id").text(), cid(1));
  EXPECT_EQ(member(verdict, "device_id").text(), core.device_key->device_id());
  const codec::Json check = controller("[{\"verify_only\":true,\"context\":\"verdict\",\"hello\":" +
                                       json_text(out.blob) + ",\"sig\":" + json_text(out.sig) + "}]");
  // The verdict's signature checks out, and the controller rebuilds the verdict byte for byte.
  EXPECT_TRUE(member(member(check, "results").items().at(0), "hello_ok").as_bool());
  EXPECT_TRUE(member(member(check, "results").items().at(0), "hello_remade").as_bool());

  // The session is live and logged; the ring and its nonce are used up.
  ASSERT_TRUE(core.machine.live.has_value());
  EXPECT_EQ(core.machine.live->connection_id, cid(1));
  EXPECT_EQ(core.machine.live->name, kLabel);
  // The accepted ring is removed.
  EXPECT_TRUE(core.rings.empty());
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  // Compares the record from its "event" member onward, leaving the members before it out of the
  // comparison.
  EXPECT_EQ(codec::encode(records[0]).substr(codec::encode(records[0]).find(",\"event\"")),
            ",\"event\":\"accepted\",\"connection_id\":\"" + cid(1) + "\",\"granted_to\":\"" + kUid +
                "\",\"fingerprint\":\"" + owner_of(a.peer).fingerprint + "\",\"view_only\":true}");
  // The log's accepted count is what later hellos report as counter.
  EXPECT_EQ(core.log.accepted_count(), 1u);

  // A second grant for the same connection: ignored, the ring is gone.
  EXPECT_FALSE(core.on_grant(cid(1), member(a.result, "grant").text(), member(a.result, "assertion"), kNow + 2000));
  // The next hello counts the accepted connection and shows it as recent.
  const codec::Json next = json(hello_of(ring(2, false, kNow + 3000)).blob);
  EXPECT_EQ(member(next, "counter").as_u64(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(member(next, "recent").items().size(), 1u);
}

// Each damage is refused by its own step of the check, with one refused
// line; the nonce tokens are not counted.
TEST_F(Rings, EachDamageToAnOwnGrantIsRefusedByItsOwnStep) {
  // One case per damage: the expected refusal token, the controller's change, and whether the
  // refusal is counted. The counted default is true.
  struct Case {
    std::string token;
    std::string extra;  // for the controller
    bool counted = true;
  };
  // Replaces the controller's ECDH public key with a different value of the same length.
  const std::string other_key = ",\"set\":{\"controller_ecdh_pub\":\"" + std::string(87, 'A') + "\"}";
  const std::vector<Case> cases = {
      {"wrong_challenge", ",\"challenge_of\":\"another grant\""},
      {"bad_signature", ",\"credential_id\":\"cred-unknown\",\"set\":{\"granted_by\":\"cred-unknown\"}"},
      {"wrong_nonce", ",\"set\":{\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAA\"}", false},
      {"wrong_nonce", ",\"drop\":[\"nonce\"]", false},
      {"wrong_kind", ",\"set\":{\"kind\":null}"},
      {"wrong_grant", ",\"set\":{\"v\":1.0}"},
      {"wrong_grant", ",\"set\":{\"v\":-1}"},
      {"wrong_grant", ",\"set\":{\"device_id\":\"0000\"}"},
      {"wrong_grant", ",\"set\":{\"scope\":\"account\"}"},
      {"wrong_grant", ",\"set\":{\"granted_to\":\"someone-else\"}"},
      {"wrong_grant", ",\"set\":{\"view_only\":\"no\"}"},
      {"wrong_grant", ",\"set\":{\"room\":\"assist-room-x\"}"},
      {"wrong_grant", other_key},
      {"wrong_grant", ",\"drop\":[\"controller_ecdh_pub\"]"},
  };
  std::uint32_t counted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const unsigned n = static_cast<unsigned>(i + 1);
    // Each case rings a distinct connection at kNow + n. Fourteen cases stay below the hourly
    // budget of twenty and never repeat an id.
    Answered a = grant(n, c.extra, kNow + n);
    ASSERT_TRUE(a.outcome.has_value()) << c.token;
    EXPECT_EQ(a.outcome->reason, std::optional<std::string>(c.token)) << c.extra;
    EXPECT_FALSE(a.outcome->accepted.has_value());
    const codec::Json verdict = json(a.outcome->blob);
    EXPECT_FALSE(member(verdict, "accepted").as_bool());
    EXPECT_EQ(member(verdict, "reason").text(), c.token);
    EXPECT_FALSE(member(verdict, "view_only").as_bool());
    EXPECT_EQ(log_events().back(), "refused:" + c.token);
    // Each refusal adds exactly one log line, so after case n there are n lines.
    EXPECT_EQ(log_events().size(), n);
    if (c.counted) ++counted;
    // The two wrong_nonce cases are not counted, so the count grows only for the other tokens.
    EXPECT_EQ(core.refusals, counted) << c.token;
    EXPECT_FALSE(core.machine.live.has_value());
  }
  // From the sixth counted refusal on, the count is the notice.
  EXPECT_EQ(core.machine.notice, std::to_string(counted) + " connection attempts were refused.");
}

TEST_F(Rings, TheEarlyChecksNeedNoPeer) {
  (void)ring(1);
  (void)ring(2);
  (void)ring(3);
  // A grant padded with 8,200 spaces, which the check refuses as grant_not_json.
  const std::string big = "{\"pad\":\"" + std::string(8'200, ' ') + "\"}";
  struct Case {
    unsigned n;
    std::string grant;
    codec::Json assertion;
    std::string token;
  };
  // The "not json" grant with a null assertion is refused as no_assertion, so the assertion is
  // checked before the grant is parsed. "[1]" is JSON but not an object.
  const Case cases[] = {
      {1, "not json", codec::Json::null(), "no_assertion"},
      {2, big, json("{}"), "grant_not_json"},
      {3, "[1]", json("{}"), "grant_not_json"},
  };
  for (const Case& c : cases) {
    const auto out = core.on_grant(cid(c.n), c.grant, c.assertion, kNow);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->reason, std::optional<std::string>(c.token));
    // Even a refused grant's verdict carries the SHA-256 of the grant text as received.
    EXPECT_EQ(member(json(out->blob), "grant_sha256").text(), device::sha256_hex(c.grant));
  }
  EXPECT_EQ(core.refusals, 3u);
  // Five counted refusals leave the notice alone; the sixth sets it.
  EXPECT_FALSE(core.machine.notice.has_value());
  // The three nonce tokens leave the count at 3. Two more "x" refusals bring it to 5, still
  // without a notice.
  core.count_refusal("wrong_nonce");
  core.count_refusal("nonce_expired");
  core.count_refusal("nonce_reused");
  core.count_refusal("x");
  core.count_refusal("x");
  EXPECT_FALSE(core.machine.notice.has_value());
  // The sixth counted refusal sets the notice.
  core.count_refusal("x");
  EXPECT_EQ(core.machine.notice, std::optional<std::string>("6 connection attempts were refused."));
  // At the largest uint32_t value, counting again stays there instead of wrapping to zero.
  core.refusals = std::numeric_limits<std::uint32_t>::max();
  core.count_refusal("x");
  EXPECT_EQ(core.refusals, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(Rings, AGrantAfterItsRingsMinuteIsExpiredAndAReusedNonceIsRefused) {
  Answered late = grant(1, "", kNow);
  ASSERT_TRUE(late.outcome.has_value());  // accepted at once; now the expired one
  const Hello hello = hello_of(ring(2, false, kNow + 10));
  const codec::Json peer = controller("[" + own_case(hello) + "]");
  const codec::Json result = member(peer, "results").items().at(0);
  core.owners = {owner_of(peer)};
  (void)core.tick(kNow + 60'011);  // the key is wiped too
  // Ring 2 rang at kNow + 10. At kNow + 60,011 it is 60,001 ms old, one past its minute, so the
  // grant is refused as nonce_expired.
  auto out = core.on_grant(cid(2), member(result, "grant").text(), member(result, "assertion"), kNow + 60'011);
  EXPECT_EQ(out->reason, std::optional<std::string>("nonce_expired"));

  // A grant that carries ring 1's burned nonce for ring 3.
  const Hello third = hello_of(ring(3, false, kNow + 20));
  // The nonce from ring 1's accepted grant, which the acceptance used up.
  const std::string burned = member(json(member(late.result, "grant").text()), "nonce").text();
  const codec::Json peer3 = controller("[" + own_case(third, ",\"set\":{\"nonce\":\"" + burned + "\"}") + "]");
  const codec::Json r3 = member(peer3, "results").items().at(0);
  core.owners = {owner_of(peer3)};
  out = core.on_grant(cid(3), member(r3, "grant").text(), member(r3, "assertion"), kNow + 30);
  // A spent nonce is refused as nonce_reused.
  EXPECT_EQ(out->reason, std::optional<std::string>("nonce_reused"));
  // Neither nonce refusal is counted, so the count stays 0.
  EXPECT_EQ(core.refusals, 0u);
}

TEST_F(Rings, AGrantWhileOwnGrantsAreClosedIsIgnoredAndItsRingWaits) {
  const Hello hello = hello_of(ring(1));
  const codec::Json peer = controller("[" + own_case(hello) + "]");
  const codec::Json result = member(peer, "results").items().at(0);
  core.owners = {owner_of(peer)};
  // With the interface down, own grants are closed.
  core.machine.ui_up = false;
  // The closed grant is ignored: the ring waits and nothing is logged.
  EXPECT_FALSE(core.on_grant(cid(1), member(result, "grant").text(), member(result, "assertion"), kNow));
  EXPECT_TRUE(core.rings.contains(cid(1)));
  EXPECT_TRUE(log_records().empty());
  // Unknown and malformed connection ids are ignored too.
  EXPECT_FALSE(core.on_grant(cid(9), "{}", json("{}"), kNow));
  EXPECT_FALSE(core.on_grant("not-an-id", "{}", json("{}"), kNow));
  core.machine.ui_up = true;
  // Once the interface is back, the waiting ring's grant is accepted. since_issue_ms is 5, the
  // grant time minus the ring time.
  auto out = core.on_grant(cid(1), member(result, "grant").text(), member(result, "assertion"), kNow + 5);
  ASSERT_TRUE(out && out->accepted);
  EXPECT_EQ(out->accepted->since_issue_ms, 5u);
}

TEST_F(Rings, AGrantAcceptedDuringAnOwnSessionReplacesIt) {
  // An own session already runs for cid(50).
  core.machine.live = machine::LiveSession{cid(50), kLabel, kNow, false, true, true};
  Answered a = grant(1);
  ASSERT_TRUE(a.outcome && a.outcome->accepted);
  // The accepted grant marks itself as a replacement and takes over the live session.
  EXPECT_TRUE(a.outcome->accepted->replaced);
  EXPECT_EQ(core.machine.live->connection_id, cid(1));
  // The new session's banner_seen starts false.
  EXPECT_FALSE(core.machine.live->banner_seen);
}

TEST_F(Rings, ALogThatCannotBeWrittenRefusesTheGrantWithoutCountingIt) {
  const Hello hello = hello_of(ring(1));
  const codec::Json peer = controller("[" + own_case(hello) + "]");
  const codec::Json result = member(peer, "results").items().at(0);
  core.owners = {owner_of(peer)};
  std::optional<GrantOutcome> out;
  {
    // A file size limit of 0 makes the log append fail while this scope lasts. The limit ends with
    // the scope, before the checks below.
    kivo_assist::testing::FileSizeLimit full(0);  // a full disk (the printed failure is lost too)
    out = core.on_grant(cid(1), member(result, "grant").text(), member(result, "assertion"), kNow);
  }
  ASSERT_TRUE(out.has_value());
  // An unwritable log refuses the grant, and the verdict still carries the reason.
  EXPECT_EQ(out->reason, std::optional<std::string>("log_unwritable"));
  EXPECT_EQ(member(json(out->blob), "reason").text(), "log_unwritable");
  EXPECT_FALSE(core.machine.live.has_value());
  // This refusal is not counted, starts no session and adds nothing to the accepted count.
  EXPECT_EQ(core.refusals, 0u);
  EXPECT_EQ(core.log.accepted_count(), 0u);
  EXPECT_TRUE(log_records().empty());
}

TEST_F(Rings, EveryEndIsLoggedAndOnlyTheLiveSessionIsCleared) {
  core.machine.live = machine::LiveSession{cid(1), kLabel, kNow, false, true, true};
  // session_over returns true only for the live session's id. An unknown id or a malformed one
  // returns false, though its end is still logged.
  EXPECT_FALSE(core.session_over(cid(2), session::EndReason::Expired));
  EXPECT_FALSE(core.session_over("bad id", session::EndReason::JoinFailed));
  EXPECT_TRUE(core.machine.live.has_value());
  EXPECT_TRUE(core.session_over(cid(1), session::EndReason::LocalEnd));
  EXPECT_FALSE(core.machine.live.has_value());
  EXPECT_EQ(log_events(), (std::vector<std::string>{"ended:expired", "ended:join_failed", "ended:local_end"}));
  // The malformed id is logged as "invalid".
  EXPECT_EQ(member(log_records()[1], "connection_id").text(), "invalid");
  // An own session leaves no attended statistics.
  EXPECT_FALSE(std::filesystem::exists(path("attended.json")));
  EXPECT_EQ(core.machine.pair_blocked_until, 0u);
}

}  // namespace
}  // namespace kivo_assist::verifier_core::testing
