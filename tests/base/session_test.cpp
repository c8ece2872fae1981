/*
 * Checks that session::EndReason values 0 through 15 each have a word, and that codec encodes each
 * value as that word in JSON quotes and decodes it back. Decoding accepts only the exact word: any
 * change of case or spelling, an empty string, a number or null is refused.
 */
#include "base/session.hpp"

#include <gtest/gtest.h>

#include "base/codec.hpp"

namespace kivo_assist {
namespace {

using session::EndReason;

TEST(EndReason, WordsByNumberAndBack) {
  EXPECT_EQ(session::word(EndReason{0}), "expired");
  EXPECT_EQ(session::word(EndReason{7}), "no_banner");
  EXPECT_EQ(session::word(EndReason{15}), "banner_covered");
  for (int i = 0; i < 16; ++i) {
    auto r = EndReason(i);
    auto text = codec::encode(r);
    // For example, EndReason 0 must encode as the JSON text "\"expired\"".
    EXPECT_EQ(text, "\"" + std::string(session::word(r)) + "\"");
    auto back = codec::decode<EndReason>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
}

TEST(EndReason, ReadsOnlyTheExactWord) {
  for (const char* bad : {R"("Expired")", R"("hard-stop")", R"("idle ")", R"("")", "4", "null"}) {
    auto r = codec::decode<EndReason>(bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  // The error lists the words in their order.
  auto r = codec::decode<EndReason>(R"("Expired")");
  // The refusal text must list the accepted words in numeric order, starting at 0 with expired.
  EXPECT_NE(r.error().text.find("`expired`, `hard_stop`, `idle`"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace kivo_assist
