/*
 * Tests the URL-safe base64 in device, which writes no padding, and the standard base64, which
 * pads. The URL-safe form is checked three ways: against fixed vectors, by round trips of every
 * length from 0 to 299 bytes, and by its refusal of any text its own encoder could not have
 * produced.
 */
#include <gtest/gtest.h>

#include "state/device.hpp"

namespace kivo_assist {
namespace {

// Copies the characters of s as raw bytes, so "\xfb\xff" becomes {0xfb, 0xff} and "" becomes an
// empty vector.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(B64Url, EncodesWithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  // Each case is checked both ways: in must encode to out, and out must decode back to exactly the
  // bytes of in.
  for (const auto& c : cases) {
    EXPECT_EQ(device::b64url(bytes_of(c.in)), c.out);
    auto back = device::unb64url(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, bytes_of(c.in));
  }
}

TEST(B64Url, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    auto text = device::b64url(data);
    // Each full group of 3 bytes gives 4 characters, and a remainder of r bytes gives r + 1
    // characters with no padding. For example, 5 bytes give 4*1 + 3 = 7 characters, and 0 bytes
    // give an empty string.
    EXPECT_EQ(text.size(), 4 * (data.size() / 3) + (data.size() % 3 ? data.size() % 3 + 1 : 0));
    auto back = device::unb64url(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
    // Since 7 is odd, n*7+3 taken modulo 256 differs for each n below 256, so the first 256 pushes
    // put every byte value into the data once.
    data.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

TEST(B64Url, RefusesAnythingItWouldNotWrite) {
  const char* refused[] = {
      "Zg==",  "Zm8=", "Zg=",   // padding, also where correct
      "Z",     "Zm9vY",         // length 1 mod 4
      "Zm 9v", "Zm9v\n", " Zm9v",  // blanks and line breaks
      "+_8",   "-/8",           // standard alphabet
      "Zh",    "Zm9",           // stray bits beyond the last byte ("Zh" = 'f' plus a set bit)
      "Zm9\xc3\xa9",
  };
  // Each refused text must decode to nothing at all, not to a partial result.
  for (const char* t : refused) EXPECT_FALSE(device::unb64url(t).has_value()) << t;
}

TEST(B64Std, PadsWithTheStandardAlphabet) {
  EXPECT_EQ(device::b64(bytes_of("\xfb\xff")), "+/8=");
  EXPECT_EQ(device::b64(bytes_of("f")), "Zg==");
  std::vector<std::uint8_t> key(32, 0xAB);
  auto t = device::b64(key);
  // 32 bytes make 10 full groups (40 characters), and the 2 bytes left over give 3 characters plus
  // one '=', for 44 in all.
  EXPECT_EQ(t.size(), 44u);
  EXPECT_EQ(t.back(), '=');
}

}  // namespace
}  // namespace kivo_assist
