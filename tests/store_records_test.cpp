/*
 * Exercises codec::decode and codec::encode on small store records: a required fingerprint,
 * defaults for absent Settings fields, repeated keys, pinned_at read into remembered_at, empty
 * books and a null list, a defaulted rp_id, and a NaN coordinate that is written as null but does
 * not read back.
 */
#include <gtest/gtest.h>

#include "store.hpp"
#include "uiview.hpp"

namespace kivo_assist {
namespace {

TEST(StoreRecords, ReadTheSmallCases) {
  EXPECT_TRUE(codec::decode<store::Account>(R"({"uid":"u","account_label":"A","fingerprint":"f"})").ok());
  EXPECT_FALSE(codec::decode<store::Account>(R"({"uid":"u","account_label":"A"})").ok());

  auto s = codec::decode<store::Settings>(R"({"armed":false,"keep_awake":true})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (store::Settings{false, true, false, false}));
  EXPECT_FALSE(codec::decode<store::Settings>(R"({"armed":true,"armed":true,"keep_awake":false})").ok());

  // pinned_at fills remembered_at, yet encode writes the field under remembered_at with last null
  // and sessions 0.
  auto sup = codec::decode<store::Supporter>(R"({"uid":"u","verified_name":"V","name":"N","pinned_at":4})");
  ASSERT_TRUE(sup.ok());
  EXPECT_EQ(sup->remembered_at, 4u);
  EXPECT_EQ(codec::encode(*sup),
            R"({"uid":"u","verified_name":"V","name":"N","remembered_at":4,"last":null,"sessions":0})");
  EXPECT_FALSE(codec::decode<store::Supporter>(
                   R"({"uid":"u","verified_name":"V","name":"N","pinned_at":4,"remembered_at":4})")
                   .ok());

  for (const char* empty : {"{}", R"({"backoff":[]})"}) {
    auto book = codec::decode<store::AttendedBook>(empty);
    ASSERT_TRUE(book.ok()) << empty;
    EXPECT_EQ(*book, store::AttendedBook{});
  }
  // A null where the denials list belongs makes the whole book unreadable rather than empty.
  EXPECT_FALSE(codec::decode<store::AttendedBook>(R"({"denials":null})").ok());

  auto owner = codec::decode<store::Owner>(
      R"({"credential_id":"c","public_key":"k","fingerprint":"f","uid":"u","account_label":"a"})");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->rp_id, "");
}

TEST(StoreRecords, BannerPlaceWithNonFiniteReadsAsNoPlace) {
  // NaN encodes as null; reading null for x fails, so the place is treated as absent.
  uiview::BannerPlace p{"Built-in", std::numeric_limits<double>::quiet_NaN(), 0.5};
  auto text = codec::encode(p);
  EXPECT_EQ(text, R"({"screen":"Built-in","x":null,"y":0.5})");
  EXPECT_FALSE(codec::decode<uiview::BannerPlace>(text).ok());
}

}  // namespace
}  // namespace kivo_assist
