/*
 * Tests power::KeepAwake and power::declare_user_active against power_assertions::Recording, which
 * logs every create, release and declare call and keeps a list of the ids it currently holds.
 * KeepAwake must hold at most one assertion however often set(true) is called, and must release it
 * on set(false) or when destroyed. After a failed creation it stays not held and tries again on
 * the next set(true). The last tests check that cf_string aborts on an embedded NUL, and they
 * exercise the real system's assertion calls.
 */
#include <gtest/gtest.h>

#include "base/power.hpp"

namespace kivo_assist {
namespace {

using Call = power_assertions::Recording::Call;

// This is the exact record of one creation. A release record instead has empty text fields and the
// held id in its last field, as the test at 89 builds it.
const Call kCreate{"create", "PreventSystemSleep", "Kivo keep awake while plugged in", 255};

TEST(KeepAwake, HoldsOneAssertionWhateverTheNumberOfRequests) {
  power_assertions::Recording system;
  {
    power::KeepAwake awake(system);
    EXPECT_FALSE(awake.held());
    awake.set(false);  // not held: nothing to let go
    EXPECT_TRUE(system.calls.empty());

    awake.set(true);
    awake.set(true);
    EXPECT_TRUE(awake.held());
    EXPECT_EQ(system.calls, std::vector<Call>{kCreate});
    ASSERT_EQ(system.held.size(), 1u);
    // The id is kept so that the release record below can be matched against it exactly.
    const std::uint32_t id = system.held[0];

    awake.set(false);
    awake.set(false);
    EXPECT_FALSE(awake.held());
    EXPECT_EQ(system.calls, (std::vector<Call>{kCreate, {"release", "", "", id}}));
    EXPECT_TRUE(system.held.empty());

    awake.set(true);  // held again when the holder goes away
  }
  EXPECT_TRUE(system.held.empty());
  // The four calls are the create, the release, the second create, and the release made when awake
  // goes out of scope.
  EXPECT_EQ(system.calls.size(), 4u);
}

TEST(KeepAwake, AFailedCreationLeavesItNotHeldAndIsTriedAgain) {
  power_assertions::Recording system;
  // The first two create attempts fail and the third succeeds, which gives three creation records
  // but only one held id.
  system.fail_creates = 2;
  power::KeepAwake awake(system);
  awake.set(true);
  EXPECT_FALSE(awake.held());
  // While nothing is held, set(false) adds no record, so the calls below hold only creations.
  awake.set(false);  // nothing held, nothing released
  awake.set(true);
  EXPECT_FALSE(awake.held());
  awake.set(true);
  EXPECT_TRUE(awake.held());
  EXPECT_EQ(system.calls, (std::vector<Call>{kCreate, kCreate, kCreate}));
  EXPECT_EQ(system.held.size(), 1u);
}

TEST(Power, DeclaresLocalUserActivityUnderTheSessionName) {
  power_assertions::Recording system;
  power::declare_user_active(system);
  power::declare_user_active(system);
  // Each call is recorded separately with an empty second field and 0 last, and neither call
  // leaves anything held.
  EXPECT_EQ(system.calls, (std::vector<Call>(2, {"declare", "", "Kivo session", 0})));
  EXPECT_TRUE(system.held.empty());
}

TEST(PowerDeathTest, ASystemStringWithANulStopsTheProcess) {
  EXPECT_EQ(power::cf_string("Kivo session").view(), "Kivo session");
  // The view covers all 12 bytes, including the embedded NUL, and the death message must contain
  // "NUL".
  EXPECT_DEATH(power::cf_string(std::string_view("Kivo\0session", 12)), "NUL");
}

// The machine's own assertions either hold a real inhibitor or say they
// could not; they never claim one they do not have.
TEST(Power, TheSystemsAssertionIsHeldOnlyWhenGranted) {
  auto& system = power_assertions::system();
  std::uint32_t id = 0;
  auto status = system.create(power::cf_string("PreventSystemSleep"), 255,
                              power::cf_string("Kivo keep awake while plugged in"), &id);
  // A release succeeds only for an id whose creation succeeded. After a failed creation, the
  // release must report kError.
  if (status == power_assertions::kSuccess) {
    EXPECT_EQ(system.release(id), power_assertions::kSuccess);
  } else {
    EXPECT_EQ(system.release(id), power_assertions::kError);
  }
  // This assertion type must be refused as kUnsupported, not silently accepted.
  EXPECT_EQ(system.create(power::cf_string("NoIdleSleep"), 255, power::cf_string("x"), &id),
            power_assertions::kUnsupported);
}

}  // namespace
}  // namespace kivo_assist
