// The nonce book: the hourly budget of own rings, freshness, and the spent
// set with its sweep, driven as scripts of calls with the answers expected
// at each step.
#include "verifier/nonces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_assist::nonces {
namespace {

enum class Op { Issue, IssueAttended, Fresh, Spent, Burn, Live };

struct Step {
  Op op;
  std::string nonce;
  std::uint64_t now = 0;
  bool expect = false;  // the answer of issue / is_fresh / is_spent / live
};

void run(NonceBook& book, const std::vector<Step>& script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step& s = script[i];
    SCOPED_TRACE("step " + std::to_string(i) + " nonce " + s.nonce + " at " + std::to_string(s.now));
    switch (s.op) {
      case Op::Issue: EXPECT_EQ(book.issue(s.nonce, s.now), s.expect); break;
      case Op::IssueAttended: book.issue_attended(s.nonce, s.now); break;
      case Op::Fresh: EXPECT_EQ(book.is_fresh(s.nonce, s.now), s.expect); break;
      case Op::Spent: EXPECT_EQ(book.is_spent(s.nonce), s.expect); break;
      case Op::Burn: book.burn(s.nonce, s.now); break;
      case Op::Live: EXPECT_EQ(book.live_entry(s.nonce).has_value(), s.expect); break;
    }
  }
}

constexpr std::uint64_t t0 = 5'000'000;
constexpr std::uint64_t hour = 3'600'000;

// Twenty own rings at t0, t0+1000, ..., t0+19000.
std::vector<Step> twenty_rings() {
  std::vector<Step> s;
  for (int i = 0; i < 20; ++i) s.push_back({Op::Issue, "r" + std::to_string(i), t0 + 1000u * i, true});
  return s;
}

TEST(NonceBudget, TwentyFirstRingInAnHourIsRefusedUntilTheOldestIsAnHourOld) {
  NonceBook book;
  run(book, twenty_rings());
  run(book, {
                {Op::Issue, "x1", t0 + 20'000, false},
                {Op::Live, "x1", 0, false},  // a refused issue records nothing
                {Op::Fresh, "x1", t0 + 20'000, false},
                {Op::Issue, "x2", t0 + hour - 1, false},
                // The oldest is now exactly an hour old and leaves the budget.
                {Op::Issue, "x3", t0 + hour, true},
                // The refused attempts never counted: the next slot opens when
                // the second ring (t0 + 1000) turns an hour old, not before.
                {Op::Issue, "x4", t0 + hour + 999, false},
                {Op::Issue, "x5", t0 + hour + 1000, true},
                {Op::Fresh, "x5", t0 + hour + 1000, true},
            });
}

TEST(NonceBudget, AttendedNoncesNeverCountAgainstTheBudget) {
  NonceBook book;
  std::vector<Step> s;
  for (int i = 0; i < 50; ++i) s.push_back({Op::IssueAttended, "a" + std::to_string(i), t0 + i, false});
  run(book, s);
  run(book, twenty_rings());
  run(book, {
                {Op::Issue, "over", t0 + 30'000, false},
                {Op::IssueAttended, "a-late", t0 + 30'000, false},
                {Op::Fresh, "a-late", t0 + 30'000, true},
            });
}

TEST(NonceBook, FreshUpToSixtySecondsAfterIssueOnlyWhileLive) {
  NonceBook book;
  run(book, {
                {Op::Fresh, "n", t0, false},  // empty book
                {Op::Issue, "n", t0, true},
                {Op::IssueAttended, "a", t0, false},
                {Op::Fresh, "n", t0 + 60'000, true},
                {Op::Fresh, "n", t0 + 60'001, false},
                {Op::Fresh, "a", t0 + 60'000, true},
                {Op::Fresh, "a", t0 + 60'001, false},
                {Op::Fresh, "n", t0 - 10'000, true},  // issued "in the future": age 0
                {Op::Fresh, "other", t0, false},
                {Op::Burn, "n", t0 + 1, false},
                {Op::Fresh, "n", t0 + 1, false},
                {Op::Live, "n", 0, false},
                {Op::Live, "a", 0, true},
            });
}

TEST(NonceBook, LiveEntryCarriesPoolAndIssueTimeAndReissueReplacesIt) {
  NonceBook book;
  ASSERT_TRUE(book.issue("n", t0));
  EXPECT_EQ(book.live_entry("n"), (LiveEntry{t0, Pool::Ring}));
  book.issue_attended("n", t0 + 7);
  EXPECT_EQ(book.live_entry("n"), (LiveEntry{t0 + 7, Pool::Attended}));
  EXPECT_FALSE(book.live_entry("m").has_value());
}

TEST(NonceBook, SpentUntilABurnTwoHoursLaterSweepsIt) {
  constexpr std::uint64_t kept = 7'200'000;
  NonceBook book;
  run(book, {
                {Op::Spent, "n", 0, false},
                {Op::Issue, "n", t0, true},
                {Op::Spent, "n", 0, false},
                {Op::Burn, "n", t0, false},
                {Op::Spent, "n", 0, true},
                // A nonce that was never live can be burned too.
                {Op::Burn, "never-issued", t0 + 10, false},
                {Op::Spent, "never-issued", 0, true},
                // Without a later burn nothing is swept, however long it is.
                {Op::Burn, "other", t0 + kept - 1, false},
                {Op::Spent, "n", 0, true},
                {Op::Burn, "other", t0 + kept, false},
                {Op::Spent, "n", 0, false},
                {Op::Spent, "never-issued", 0, true},
                {Op::Spent, "other", 0, true},
            });
}

TEST(NonceBook, BurningAgainMovesTheBurningTimeForward) {
  constexpr std::uint64_t kept = 7'200'000;
  NonceBook book;
  run(book, {
                {Op::Burn, "n", t0, false},
                {Op::Burn, "n", t0 + 1'000'000, false},
                {Op::Burn, "other", t0 + kept, false},
                {Op::Spent, "n", 0, true},
                {Op::Burn, "other", t0 + 1'000'000 + kept - 1, false},
                {Op::Spent, "n", 0, true},
                {Op::Burn, "other", t0 + 1'000'000 + kept, false},
                {Op::Spent, "n", 0, false},
            });
}

}  // namespace
}  // namespace kivo_assist::nonces
