#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/constants.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

TEST(PairId, AcceptsOnlyTwentyTwoUrlSafeBase64Characters) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true},
      {"----------------------", true},
      {"abcXYZ0189-_abcXYZ0189", true},
      {"AAAAAAAAAAAAAAAAAAAAA", false},    // 21
      {"AAAAAAAAAAAAAAAAAAAAAAA", false},  // 23
      {"AAAAAAAAAAAAAAAAAAAAA+", false},
      {"AAAAAAAAAAAAAAAAAAAAA/", false},
      {"AAAAAAAAAAAAAAAAAAAAA=", false},
      {"AAAAAAAAAAAAAAAAAAAAA.", false},
      {"AAAAAAAAAAAAAAAAAAAAA ", false},
      {std::string("AAAAAAAAAAAAAAAAAAAAA\0", 22), false},
      {"AAAAAAAAAAAAAAAAAAAA\xc3\xa9", false},  // 22 bytes, 21 characters
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constants::pair_id_ok(c.text), c.ok) << c.text;
}

constexpr std::string_view kHost = "sfu.example.net";
const std::string_view kHostList[] = {kHost};
const std::string_view kHostWithPort[] = {"sfu.example.net:8443"};

struct UrlCase {
  std::string url;
  bool ok;
};

TEST(SfuAllowed, AnswersByHostAndPortAfterParsing) {
  const UrlCase cases[] = {
      {"wss://sfu.example.net", true},
      {"wss://sfu.example.net/", true},
      {"wss://sfu.example.net/rtc/v1?access_token=x&auto_subscribe=1#frag", true},
      {"WSS://SFU.Example.NET/rtc", true},
      {"wss://sfu.example.net:443/rtc", true},
      {"wss://sfu.example.net:0443", true},
      {"wss://sfu.example.net:/rtc", true},  // an empty port is no port
      {"wss://@sfu.example.net", true},      // empty user name, no password
      {"ws://sfu.example.net", false},
      {"https://sfu.example.net", false},
      {"wss+x://sfu.example.net", false},
      {"wss://user@sfu.example.net", false},
      {"wss://:secret@sfu.example.net", false},
      {"wss://user:secret@sfu.example.net", false},
      {"wss://sfu.example.net:8443", false},
      {"wss://sfu.example.net:80", false},
      {"wss://sfu.example.net.", false},
      {"wss://evil.example.net/sfu.example.net", false},
      {"wss://sfu.example.net.evil.example", false},
      {"wss://evil.example#@sfu.example.net", false},
      {"wss:sfu.example.net", false},
      {"wss:///sfu.example.net", false},
      {"sfu.example.net", false},
      {"not a url", false},
      {"", false},
      {"wss://", false},
      // Texts URL readers disagree on; the media role would connect with
      // the text as it came.
      {"wss://sfu.example.net\\@evil.example", false},
      {"wss://evil.example\\@sfu.example.net", false},
      {"wss:\\\\sfu.example.net", false},
      {"wss://sfu.exa\tmple.net", false},
      {"wss://sfu.example.net\r\n", false},
      {"wss://sfu.example\n.net", false},
      {" wss://sfu.example.net", false},
      {"wss://sfu.example.net ", false},
      {"wss://sfu.example.net\x01", false},
      {"wss://sfu.example.net/\x7f", false},
      {"wss://%73fu.example.net", false},
      {"wss://sfu.example%2Enet", false},
      {"wss://sfu.\xef\xbd\x85xample.net", false},  // full-width "e"
      {"wss://sfu.example.net/caf\xc3\xa9", false},
      {"wss://sfu.example.net:evil.example", false},
      {"wss://sfu.example.net:;x", false},
      // Ports the parser would wrap to 443 or to another port.
      {"wss://sfu.example.net:65979", false},
      {"wss://sfu.example.net:99999", false},
      {"wss://sfu.example.net:100000000000000000443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constants::sfu_allowed(c.url, kHostList), c.ok) << c.url;
}

TEST(SfuAllowed, AnEntryWithAPortNeedsThatPortWritten) {
  const UrlCase cases[] = {
      {"wss://sfu.example.net:8443/rtc", true},
      {"wss://SFU.example.net:08443", true},
      {"wss://sfu.example.net", false},
      {"wss://sfu.example.net:443", false},
      {"wss://sfu.example.net:8444", false},
      {"wss://sfu.example.net:74979", false},  // 8443 + 65536
  };
  for (const auto& c : cases) EXPECT_EQ(constants::sfu_allowed(c.url, kHostWithPort), c.ok) << c.url;
}

TEST(SfuAllowed, TheBuildsOwnHostIsAllowed) {
  EXPECT_TRUE(constants::sfu_allowed("wss://" + std::string(constants::media_hosts[0]) + "/rtc"));
  EXPECT_FALSE(constants::sfu_allowed("ws://" + std::string(constants::media_hosts[0]) + "/rtc"));
}

struct NodeRead {
  std::string protocol, username, password, hostname, port;
  static constexpr auto fields() {
    return std::tuple{codec::field("protocol", &NodeRead::protocol), codec::field("username", &NodeRead::username),
                      codec::field("password", &NodeRead::password), codec::field("hostname", &NodeRead::hostname),
                      codec::field("port", &NodeRead::port)};
  }
};

// Every text the check accepts must be read by a WHATWG URL reader (Node's)
// as wss, without user name or password, at exactly the host and port the
// check compared with its list.
TEST(SfuAllowed, AgreesWithNodeOnEveryTextItAccepts) {
  const std::vector<std::vector<std::string_view>> lists = {
      {"sfu.example.net"}, {"sfu.example.net:8443"}, {"127.0.0.1"}, {"xn--bcher-kva.example"}};
  const std::vector<std::string> schemes = {"wss://", "WSS://", "wSs://", "ws://", "wss:", "wss:///", "wss:/"};
  const std::vector<std::string> users = {"", "@", ":@", "u@", "u:p@", "sfu.example.net@", "%40@"};
  const std::vector<std::string> hosts = {"sfu.example.net", "SFU.EXAMPLE.NET", "sfu.example.net.", "127.0.0.1",
                                          "127.1", "0x7f.0.0.1", "[::1]", "xn--bcher-kva.example",
                                          "XN--BCHER-KVA.example", "sfu.example.net.evil", "sfu..example.net"};
  const std::vector<std::string> ports = {"", ":", ":443", ":0443", ":8443", ":08443", ":65979", ":99999", ":0"};
  const std::vector<std::string> tails = {"", "/", "/rtc?x=1#f", "?a=b", "#f", "@evil.example", "/@evil.example",
                                          "#@evil.example", ";x", ":8443"};
  std::vector<std::string> texts;
  for (const auto& s : schemes)
    for (const auto& u : users)
      for (const auto& h : hosts)
        for (const auto& p : ports)
          for (const auto& t : tails) texts.push_back(s + u + h + p + t);

  std::string input = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) input += ",";
    codec::write_string(input, texts[i]);
  }
  input += "]";
  std::string output;
  ASSERT_EQ(testing::run_with_input("/usr/bin/node " + testing::oracle_path("url_read.js"), input, output), 0);
  auto read = codec::decode<std::vector<std::optional<NodeRead>>>(output);
  ASSERT_TRUE(read.ok()) << output.substr(0, 200);
  ASSERT_EQ(read->size(), texts.size());

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const auto& list : lists) {
      if (!constants::sfu_allowed(texts[i], list)) continue;
      ++accepted;
      const auto& node = (*read)[i];
      ASSERT_TRUE(node.has_value()) << texts[i] << " accepted, but Node cannot read it";
      EXPECT_EQ(node->protocol, "wss:") << texts[i];
      EXPECT_EQ(node->username, "") << texts[i];
      EXPECT_EQ(node->password, "") << texts[i];
      EXPECT_EQ(node->port.empty() ? node->hostname : node->hostname + ":" + node->port, list[0]) << texts[i];
    }
  }
  // The corpus holds accepted texts for every list, so the comparison above
  // is not vacuous.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace kivo_assist
