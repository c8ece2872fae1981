// Session keys and sealed wires, both ways against python3-cryptography.
#include "links/envelope.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using envelope::Opener;
using envelope::Sealer;

// Tests the envelope module's session-key derivation and sealed wires, partly against the Python
// oracle envelope.py run as a child process. Requests are encoded one per line with codec, piped
// to the script, and replies are decoded line by line, so reply i answers request i. The tests
// cover agreement of both parties and Python on derived keys, refusal of bad keys, wiping of keys,
// rising-counter replay rules, tamper and length checks, and the padding that unpad accepts. unhex
// reads two hex digits per byte and drops an odd trailing digit, e.g. "abc" gives {0xab}.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Copies the characters of s as bytes, with no terminator.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One request to tests/oracles/envelope.py; unused members go as null.
struct OracleCase {
  std::string op;
  std::optional<std::string> scalar{}, peer{}, salt{}, key{}, payload{}, wire{};
  std::optional<std::uint64_t> counter{};
  // Binds each member to its name so codec::encode can write a case as one line.
  static constexpr auto fields() {
    using C = OracleCase;
    return std::tuple{codec::field("op", &C::op),           codec::field("scalar", &C::scalar),
                      codec::field("peer", &C::peer),       codec::field("salt", &C::salt),
                      codec::field("key", &C::key),         codec::field("payload", &C::payload),
                      codec::field("wire", &C::wire),       codec::field("counter", &C::counter)};
  }
};
// Every member is optional because each op answers with only some of them: derive fills frames,
// input and state, seal fills wire, and open fills counter and payload or error.
struct OracleReply {
  std::optional<std::string> frames, input, state, wire, payload, error;
  std::optional<std::uint64_t> counter;
  static constexpr auto fields() {
    using R = OracleReply;
    return std::tuple{codec::field("frames", &R::frames),   codec::field("input", &R::input),
                      codec::field("state", &R::state),     codec::field("wire", &R::wire),
                      codec::field("payload", &R::payload), codec::field("error", &R::error),
                      codec::field("counter", &R::counter)};
  }
};

// A line that fails to decode is reported and skipped, so the size check below catches a short
// reply; callers still ASSERT the size before indexing replies.
std::vector<OracleReply> ask_python(const std::vector<OracleCase>& cases) {
  std::string input, output;
  for (const auto& c : cases) input += codec::encode(c) + "\n";
  EXPECT_EQ(testing::run_with_input(testing::python("envelope.py"), input, output), 0);
  std::vector<OracleReply> replies;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    auto r = codec::decode<OracleReply>(line);
    EXPECT_TRUE(r.ok()) << line;
    if (r.ok()) replies.push_back(std::move(r).value());
  }
  EXPECT_EQ(replies.size(), cases.size());
  return replies;
}

// Each Party generates a fresh device key; point() is its public point, decoded from base64url.
struct Party {
  device::DeviceKey key = device::DeviceKey::generate();
  std::vector<std::uint8_t> point() const { return *device::unb64url(key.public_b64()); }
};

// Feeds one side's secret scalar and the other side's public point to envelope::derive; the
// swapped call must yield the same keys.
envelope::SessionKeys derive(const Party& own, const Party& peer, std::span<const std::uint8_t> salt) {
  auto keys = envelope::derive(own.key.secret().bytes, peer.point(), salt);
  EXPECT_TRUE(keys.ok());
  return std::move(keys).value();
}

TEST(EnvelopeDerive, BothSidesAndPythonAgree) {
  Party mac, controller;
  // The salts are empty, one random token, and 100 bytes of 0xa5, so empty and longer salts are
  // both exercised.
  std::vector<std::vector<std::uint8_t>> salts = {{}, bytes_of(device::random_token()), std::vector<std::uint8_t>(100, 0xa5)};
  std::vector<OracleCase> cases;
  std::vector<std::string> frames;
  for (const auto& salt : salts) {
    auto ours = derive(mac, controller, salt);
    // Swapping roles must give identical keys, and the three keys of one side must all differ from
    // each other.
    auto theirs = derive(controller, mac, salt);
    EXPECT_EQ(ours.frames, theirs.frames);
    EXPECT_EQ(ours.input, theirs.input);
    EXPECT_EQ(ours.state, theirs.state);
    EXPECT_NE(ours.frames, ours.input);
    EXPECT_NE(ours.input, ours.state);
    EXPECT_NE(ours.frames, ours.state);
    frames.push_back(device::hex(ours.frames));
    // Only the mac side is sent to Python, which must reach the same keys from the mac scalar and
    // the controller point.
    cases.push_back({.op = "derive",
                     .scalar = device::hex(mac.key.secret().bytes),
                     .peer = device::hex(controller.point()),
                     .salt = device::hex(salt)});
  }
  // A different salt gives different keys.
  EXPECT_NE(frames[0], frames[1]);
  EXPECT_NE(frames[1], frames[2]);

  auto replies = ask_python(cases);
  ASSERT_EQ(replies.size(), salts.size());
  for (std::size_t i = 0; i < salts.size(); ++i) {
    // Keys are derived again here rather than stored, which relies on derive being deterministic
    // for the same inputs.
    auto ours = derive(mac, controller, salts[i]);
    EXPECT_EQ(replies[i].frames, device::hex(ours.frames)) << i;
    EXPECT_EQ(replies[i].input, device::hex(ours.input)) << i;
    EXPECT_EQ(replies[i].state, device::hex(ours.state)) << i;
  }
}

TEST(EnvelopeDerive, RefusesKeysOutsideItsContract) {
  Party mac, controller;
  auto good_scalar = mac.key.secret();
  auto good_point = controller.point();
  // Flipping the lowest bit of the last byte moves the point off the curve.
  auto off_curve = good_point;
  off_curve.back() ^= 1;
  auto compressed = good_point;
  // The compressed form keeps the prefix and x coordinate, with prefix 0x02 or 0x03 chosen by the
  // parity of the last byte.
  compressed[0] = 0x02 | (good_point.back() & 1);
  compressed.resize(33);
  std::array<std::uint8_t, 32> zero{};
  auto n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::array<std::uint8_t, 32> order;
  std::copy(n.begin(), n.end(), order.begin());
  // Each case pairs one defective input with a good counterpart, so any refusal comes from the
  // named defect.
  struct Case {
    const char* what;
    std::span<const std::uint8_t, 32> scalar;
    std::vector<std::uint8_t> point;
  } cases[] = {
      {"zero scalar", zero, good_point},
      {"scalar n", order, good_point},
      {"point off the curve", good_scalar.bytes, off_curve},
      {"compressed point", good_scalar.bytes, compressed},
      {"64 bytes", good_scalar.bytes, std::vector<std::uint8_t>(good_point.begin() + 1, good_point.end())},
      {"point at infinity", good_scalar.bytes, {0x00}},
  };
  for (const auto& c : cases) {
    // An empty salt is used; every case must fail with the text "bad_key".
    auto keys = envelope::derive(c.scalar, c.point, {});
    ASSERT_FALSE(keys.ok()) << c.what;
    EXPECT_EQ(keys.error().text, "bad_key") << c.what;
  }
}

TEST(EnvelopeKeys, AreWipedWhenMovedFromAndWhenDropped) {
  envelope::SessionKeys keys;
  keys.frames.fill(1);
  keys.input.fill(2);
  keys.state.fill(3);
  // A move must zero all three keys of the source.
  envelope::SessionKeys taken = std::move(keys);
  EXPECT_EQ(keys.frames, envelope::Key{});
  EXPECT_EQ(keys.input, envelope::Key{});
  EXPECT_EQ(keys.state, envelope::Key{});
  EXPECT_EQ(taken.state[0], 3);

  // The keys are built in raw storage so its bytes can be read after the destructor runs, which
  // proves the destructor zeroes them.
  alignas(envelope::SessionKeys) unsigned char storage[sizeof(envelope::SessionKeys)];
  auto* placed = new (storage) envelope::SessionKeys(std::move(taken));
  EXPECT_EQ(placed->input[0], 2);
  placed->~SessionKeys();
  for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

// A fixed key shared by the Envelope tests, with byte i equal to (i*11+5) mod 256, e.g. byte 0 is
// 5 and byte 1 is 16.
const envelope::Key kKey = [] {
  envelope::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return k;
}();

TEST(Envelope, OpensPythonWiresWithRisingCountersOnly) {
  struct Step {
    std::uint64_t counter;
    const char* expect;  // "" for success
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"1, 3, 2, 0", {{1, ""}, {3, ""}, {2, "replayed"}, {0, "replayed"}}},
      {"counter 0 on a fresh opener", {{0, "replayed"}, {1, ""}}},
      {"the same wire twice", {{7, ""}, {7, "replayed"}, {8, ""}}},
      {"largest counter", {{18446744073709551615u, ""}, {5, "replayed"}}},
  };
  // Python seals one wire per step, all in one run; the wires are consumed below in the same order
  // through the running index i.
  std::vector<OracleCase> requests;
  for (const auto& c : cases)
    for (const auto& s : c.steps)
      requests.push_back({.op = "seal",
                          .key = device::hex(kKey),
                          .payload = device::hex(bytes_of("input #" + std::to_string(s.counter))),
                          .counter = s.counter});
  auto wires = ask_python(requests);
  ASSERT_EQ(wires.size(), requests.size());
  std::size_t i = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh opener. last mirrors the expected last_counter and starts at 0, so a
    // wire is accepted only when its counter exceeds the last accepted one, which is why counter 0
    // is refused even on a fresh opener.
    Opener opener(kKey);
    std::uint64_t last = 0;
    for (const auto& s : c.steps) {
      auto wire = unhex(*wires[i++].wire);
      // Every wire is exactly 536 bytes, whatever the length of its payload.
      ASSERT_EQ(wire.size(), 536u);
      auto opened = opener.open(wire);
      if (*s.expect) {
        ASSERT_FALSE(opened.ok()) << c.what << " at " << s.counter;
        EXPECT_EQ(opened.error().text, s.expect) << c.what;
      } else {
        ASSERT_TRUE(opened.ok()) << c.what << " at " << s.counter << ": " << opened.error().text;
        EXPECT_EQ(opened->counter, s.counter);
        auto payload = envelope::unpad(opened->block);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(std::string(payload->begin(), payload->end()), "input #" + std::to_string(s.counter));
        last = s.counter;
      }
      // A refused wire leaves last_counter at the last accepted value.
      EXPECT_EQ(opener.last_counter(), last) << c.what;
    }
  }
}

TEST(Envelope, PythonOpensWhatTheSealerMakes) {
  std::string hebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";
  // Payload lengths run from 0 to 510; 510 is the largest one the sealer accepts, and 511 is
  // refused below.
  std::vector<std::vector<std::uint8_t>> payloads = {{}, bytes_of("a"), bytes_of(hebrew),
                                                     std::vector<std::uint8_t>(510, 0), std::vector<std::uint8_t>(510, 0xff)};
  Sealer sealer(kKey);
  EXPECT_EQ(sealer.next_counter(), 1u);
  std::vector<OracleCase> requests;
  for (const auto& p : payloads) {
    // A refused payload between two wires leaves the numbering unbroken.
    auto big = sealer.seal(std::vector<std::uint8_t>(511, 1));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().text, "too_big");
    auto wire = sealer.seal(p);
    ASSERT_TRUE(wire.ok()) << wire.error().text;
    requests.push_back({.op = "open", .key = device::hex(kKey), .wire = device::hex(*wire)});
  }
  // Refusals use no counter: five wires take 1 to 5, so the next is 6.
  EXPECT_EQ(sealer.next_counter(), payloads.size() + 1);
  auto replies = ask_python(requests);
  ASSERT_EQ(replies.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_FALSE(replies[i].error.has_value()) << *replies[i].error;
    EXPECT_EQ(replies[i].counter, i + 1);
    EXPECT_EQ(replies[i].payload, device::hex(payloads[i]));
  }
}

// The opener first accepts counters 1 and 3, so last_counter is 3 throughout.
TEST(Envelope, AnyChangedByteIsABadTagAndCostsNothing) {
  Sealer sealer(kKey);
  std::vector<envelope::Wire> wires;
  for (int i = 0; i < 4; ++i) wires.push_back(*sealer.seal(bytes_of("state " + std::to_string(i))));
  Opener opener(kKey);
  ASSERT_TRUE(opener.open(wires[0]).ok());
  ASSERT_TRUE(opener.open(wires[2]).ok());
  // wires[1] would now be "replayed" and wires[3] accepted; any change to
  // either is refused for its tag first.
  for (std::size_t which : {1u, 3u}) {
    for (std::size_t pos = 0; pos < envelope::kWireSize; ++pos) {
      auto bent = wires[which];
      // Every one of the 536 byte positions is tried, and the flipped bit cycles with pos % 8.
      bent[pos] ^= static_cast<std::uint8_t>(1u << (pos % 8));
      auto opened = opener.open(bent);
      ASSERT_FALSE(opened.ok()) << pos;
      // The tag is checked before the counter, so a bent wires[1] reports "bad_tag" rather than
      // "replayed".
      ASSERT_EQ(opened.error().text, "bad_tag") << "wire " << which << " byte " << pos;
    }
  }
  // A wire sealed under another key is refused the same way.
  envelope::Key other = kKey;
  other[0] ^= 1;
  auto foreign = Sealer(other).seal(bytes_of("x"));
  EXPECT_EQ(opener.open(*foreign).error().text, "bad_tag");

  // None of the refused opens advanced the counter, so the intact wires[3] still opens with
  // counter 4.
  EXPECT_EQ(opener.last_counter(), 3u);
  auto opened = opener.open(wires[3]);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->counter, 4u);
}

TEST(Envelope, WiresOfAnyOtherLengthAreShort) {
  Sealer sealer(kKey);
  auto wire = *sealer.seal(bytes_of("hello"));
  std::vector<std::uint8_t> longer(wire.begin(), wire.end());
  longer.push_back(0);
  Opener opener(kKey);
  // The lengths 0, 535 and 537 are all reported as "short", including the longer one.
  for (std::span<const std::uint8_t> bytes :
       {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(wire).first(535),
        std::span<const std::uint8_t>(longer)}) {
    auto opened = opener.open(bytes);
    ASSERT_FALSE(opened.ok()) << bytes.size();
    EXPECT_EQ(opened.error().text, "short") << bytes.size();
  }
  // The refusals changed nothing: the counter is still 0 and the intact wire opens.
  EXPECT_EQ(opener.last_counter(), 0u);
  EXPECT_TRUE(opener.open(wire).ok());
}

TEST(Envelope, UnpadTakesOnlyWhatASealerPads) {
  // Builds a block of `size` bytes whose first two bytes hold length_field big-endian, followed by
  // `filled` bytes of 'p' from byte 2 onward.
  auto block_with = [](std::size_t length_field, std::size_t filled, std::size_t size = 512) {
    std::vector<std::uint8_t> b(size, 0);
    if (size >= 2) {
      b[0] = static_cast<std::uint8_t>(length_field >> 8);
      b[1] = static_cast<std::uint8_t>(length_field);
    }
    for (std::size_t i = 2; i < 2 + filled && i < size; ++i) b[i] = 'p';
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::optional<std::size_t> payload;
  } cases[] = {
      {"empty payload", block_with(0, 0), 0},
      {"full payload", block_with(510, 510), 510},
      {"payload with zero bytes inside", [] {
         // The length is 3 with payload 'a', 0, 0, so zero bytes inside the payload are allowed.
         auto b = std::vector<std::uint8_t>(512, 0);
         b[1] = 3;
         b[2] = 'a';
         return b;
       }(), 3},
      {"length 511", block_with(511, 510), std::nullopt},
      {"length 65535", block_with(65535, 0), std::nullopt},
      {"byte after the payload", block_with(4, 5), std::nullopt},
      {"last byte set", [] {
         auto b = std::vector<std::uint8_t>(512, 0);
         b[511] = 1;
         return b;
       }(), std::nullopt},
      {"511-byte block", block_with(0, 0, 511), std::nullopt},
      {"513-byte block", block_with(0, 0, 513), std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = envelope::unpad(c.block);
    ASSERT_EQ(payload.has_value(), c.payload.has_value()) << c.what;
    if (payload) {
      EXPECT_EQ(payload->size(), *c.payload) << c.what;
      // unpad returns a view into the block starting at byte 2, not a copy.
      EXPECT_EQ(payload->data(), c.block.data() + 2) << c.what;
    }
  }
}

}  // namespace
}  // namespace kivo_assist
