/*
 * Checks how codec::decode and codec::encode treat the store's records: required and defaulted
 * fields, old field names read into new ones, repeated keys, nulls where a list or number is
 * expected, and a BannerPlace whose coordinate is not finite. Each case feeds literal JSON to
 * decode and looks at whether the result is ok and, where it is, at the decoded value or its
 * re-encoding. The tests share no state.
 */
#include <gtest/gtest.h>

#include "state/store.hpp"
#include "ui/uiview.hpp"

namespace kivo_assist {
namespace {

TEST(StoreRecords, ReadTheSmallCases) {
  EXPECT_TRUE(codec::decode<store::Account>(R"({"uid":"u","account_label":"A","fingerprint":"f"})").ok());
  // Without fingerprint the Account does not read, so fingerprint is required alongside uid and
  // account_label.
  EXPECT_FALSE(codec::decode<store::Account>(R"({"uid":"u","account_label":"A"})").ok());

  auto s = codec::decode<store::Settings>(R"({"armed":false,"keep_awake":true})");
  ASSERT_TRUE(s.ok());
  // Fields absent from the text take their defaults: the two trailing members of the four-member
  // Settings come out false, compared in aggregate order.
  EXPECT_EQ(*s, (store::Settings{false, true, false, false}));
  // A key given twice is refused even when both values agree.
  EXPECT_FALSE(codec::decode<store::Settings>(R"({"armed":true,"armed":true,"keep_awake":false})").ok());

  auto sup = codec::decode<store::Supporter>(R"({"uid":"u","verified_name":"V","name":"N","pinned_at":4})");
  ASSERT_TRUE(sup.ok());
  // pinned_at is read into remembered_at; encoding then writes only remembered_at, and fills last
  // with null and sessions with 0.
  EXPECT_EQ(sup->remembered_at, 4u);
  EXPECT_EQ(codec::encode(*sup),
            R"({"uid":"u","verified_name":"V","name":"N","remembered_at":4,"last":null,"sessions":0})");
  // Giving both the old and the new name is refused, the same as one key repeated.
  EXPECT_FALSE(codec::decode<store::Supporter>(
                   R"({"uid":"u","verified_name":"V","name":"N","pinned_at":4,"remembered_at":4})")
                   .ok());

  // A missing list and an empty backoff list both yield the default book.
  for (const char* empty : {"{}", R"({"backoff":[]})"}) {
    auto book = codec::decode<store::AttendedBook>(empty);
    ASSERT_TRUE(book.ok()) << empty;
    EXPECT_EQ(*book, store::AttendedBook{});
  }
  // null is not taken as an empty list: a list field given null makes the whole book unreadable.
  EXPECT_FALSE(codec::decode<store::AttendedBook>(R"({"denials":null})").ok());

  auto owner = codec::decode<store::Owner>(
      R"({"credential_id":"c","public_key":"k","fingerprint":"f","uid":"u","account_label":"a"})");
  ASSERT_TRUE(owner.ok());
  // An Owner without rp_id still reads, with rp_id left empty.
  EXPECT_EQ(owner->rp_id, "");
}

// Read aliases are a second name of one field: either name reads, both at
// once (or one twice) make the record unreadable.
TEST(StoreRecords, AliasesAndRepeatedFields) {
  struct Case {
    const char* text;
    bool reads;
  };
  // backoff and fingerprint are read as denials and uid; mixing a name with its alias, repeating
  // at or last_end, a sheet given as this object, and a negative denial all refuse, while sheet
  // null with last_end 0 reads.
  const Case book_cases[] = {
      {R"({"backoff":[{"fingerprint":"f","denials":[1]}],"hours":[{"fingerprint":"g","at":2,"minutes":3}]})", true},
      {R"({"denials":[{"uid":"f","denials":[1]}],"hours":[{"uid":"g","at":2,"minutes":3}]})", true},
      {R"({"denials":[],"backoff":[]})", false},
      {R"({"denials":[{"uid":"f","fingerprint":"f"}]})", false},
      {R"({"hours":[{"uid":"g","fingerprint":"g","at":2,"minutes":3}]})", false},
      {R"({"hours":[{"uid":"g","at":2,"at":2,"minutes":3}]})", false},
      {R"({"last_end":1,"last_end":1})", false},
      {R"({"sheet":null,"last_end":0})", true},
      {R"({"sheet":{"name":"n","start":1,"end":2}})", false},
      {R"({"denials":[{"uid":"f","denials":[-1]}]})", false},
  };
  for (const Case& c : book_cases) {
    auto book = codec::decode<store::AttendedBook>(c.text);
    EXPECT_EQ(book.ok(), c.reads) << c.text;
  }
  // The first two rows spell one book under the old and the new names, so they must decode equal,
  // and encoding writes only the new names plus last_end 0 and sheet null.
  auto book = codec::decode<store::AttendedBook>(book_cases[0].text);
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(*book, *codec::decode<store::AttendedBook>(book_cases[1].text));
  EXPECT_EQ(codec::encode(*book),
            R"({"denials":[{"uid":"f","denials":[1]}],"hours":[{"uid":"g","at":2,"minutes":3}],"last_end":0,)"
            R"("sheet":null})");

  // Names are case-sensitive (Uid fails), remembered_at or pinned_at is required, sessions may be
  // absent but not null, and remembered_at of 2^64 is refused as out of range.
  const Case supporter_cases[] = {
      {R"({"uid":"u","verified_name":"V","name":"N","remembered_at":1,"last":null,"sessions":0})", true},
      {R"({"uid":"u","verified_name":"V","name":"N","remembered_at":1,"last":{"start":1,"minutes":1,"view_only":true}})",
       true},
      {R"({"uid":"u","verified_name":"V","name":"N","remembered_at":1,"sessions":null})", false},
      {R"({"uid":"u","verified_name":"V","name":"N","pinned_at":1,"pinned_at":1})", false},
      {R"({"uid":"u","verified_name":"V","name":"N"})", false},
      {R"({"uid":"u","verified_name":"V","name":"N","remembered_at":18446744073709551616})", false},
      {R"({"Uid":"u","verified_name":"V","name":"N","remembered_at":1})", false},
  };
  for (const Case& c : supporter_cases) {
    EXPECT_EQ(codec::decode<store::Supporter>(c.text).ok(), c.reads) << c.text;
  }
}

TEST(StoreRecords, BannerPlaceWithNonFiniteReadsAsNoPlace) {
  // A NaN x is written as null, and null does not read back as a number, so a stored place with a
  // non-finite coordinate decodes as no place at all.
  uiview::BannerPlace p{"Built-in", std::numeric_limits<double>::quiet_NaN(), 0.5};
  auto text = codec::encode(p);
  EXPECT_EQ(text, R"({"screen":"Built-in","x":null,"y":0.5})");
  EXPECT_FALSE(codec::decode<uiview::BannerPlace>(text).ok());
}

}  // namespace
}  // namespace kivo_assist
