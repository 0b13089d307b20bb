/*
 * Feeds whole OpenVPN client texts to ParseOVPN and compares what comes back with a complete JSON
 * endpoint or with an error. The texts are assembled from small fragments around one accepted
 * baseline, so a case shows mainly the lines it is about. Accepted cases state their result as a
 * patch on the baseline's JSON, which makes a stray or missing key fail just as a wrong value
 * does. The table of refused texts expects one and the same error, so it proves that a text is
 * refused but not which rule refused it.
 */
#include "helper/vpn/model/ovpn.h"

#include <gtest/gtest.h>

#include <string>

#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

// Each of these fragments ends in a line feed, so they can be joined in different orders without
// two directives running together. The address has to be a public one: the refused texts below
// show that private, loopback and documentation addresses are not accepted.
constexpr char kRemote[] = "remote 93.184.216.34 1194\n";
constexpr char kVerify[] = "verify-x509-name vpn.example.com name\n";
// The content is filler, not a real certificate. The tests expect it back as text, line feeds
// included, so they depend on ParseOVPN not checking what the block holds.
constexpr char kCA[] = "<ca>\nMIIBCA\nAAAA==\n</ca>\n";
constexpr char kCert[] = "<cert>\nCERTDATA\n</cert>\n";
constexpr char kKey[] = "<key>\nKEYDATA\n</key>\n";
// The two control channel keys exclude each other, so accepted cases append one of them and a
// refused case appends both.
constexpr char kTLSAuth[] = "<tls-auth>\nAUTHKEY\n</tls-auth>\n";
constexpr char kTLSCrypt[] = "<tls-crypt>\nCRYPTKEY\n</tls-crypt>\n";

// The smallest accepted text, with `extra` lines appended.
std::string Minimal(const std::string& extra = "") {
  // The first operand must be a std::string, because two character arrays cannot be added. `extra`
  // comes last, so a directive there that the baseline already has, such as `client` or a second
  // `remote`, exercises the rule against repeats.
  return std::string("client\ndev tun\n") + kRemote + kVerify + kCA + extra;
}

// The minimal text with the remote line replaced.
std::string WithRemote(const std::string& remote) { return "client\ndev tun\n" + remote + "\n" + kVerify + kCA; }

// Comment lines that pad `text` to exactly `size` bytes.
std::string PadTo(std::string text, size_t size) {
  // Each pass adds one line of at most 1000 bytes, which keeps the padding far below the line
  // limit, so only the total size is put to the test. A text that already has `size` bytes or more
  // comes back unchanged.
  while (text.size() < size) {
    const size_t room = size - text.size();
    const size_t line = std::min<size_t>(room, 1000);
    // A line of n bytes is `#`, n - 2 fillers and a line feed. With one byte left, n - 2 would
    // wrap around to a huge unsigned count, so a bare line feed fills it. For example, 1001
    // missing bytes become one line of 1000 and one empty line.
    text += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
  }
  return text;
}

// Several values here have no line in the minimal text and are therefore what ParseOVPN supplies
// itself: UDP, TLS 1.2 as the minimum, the server certificate check, no compression and no pulled
// routes. `server_name` comes from verify-x509-name. Callers get a fresh value, so they may patch
// it freely.
Json MinimalOutput() {
  return Json::parse(R"({
    "type": "openvpn-client", "tag": "vpn", "mode": "tls", "system": false,
    "route_no_pull": true, "allow_compression": "no",
    "server": "93.184.216.34", "server_port": 1194, "network": "udp",
    "tls": {"version_min": "1.2", "remote_certificate_tls": "server",
            "certificate_profile": "preferred", "server_name": "vpn.example.com",
            "certificate": ["MIIBCA\nAAAA==\n"]}
  })");
}

TEST(ParseOVPN, MinimalTextGivesTheExactEndpoint) {
  auto out = ParseOVPN(Minimal());
  // ASSERT leaves the test here on failure, which keeps the next line from dereferencing a result
  // that holds an error.
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, MinimalOutput()) << out->dump(2);
}

TEST(ParseOVPN, AcceptedDirectivesSetTheirKeys) {
  struct Case {
    const char* name;
    std::string text;
    Json expected;  // MinimalOutput() patched with these keys (null removes)
  } cases[] = {
      {"proto tcp-client", Minimal("proto tcp-client\n"), {{"network", "tcp"}}},
      {"proto tcp", Minimal("proto tcp\n"), {{"network", "tcp"}}},
      {"proto tcp4-client", Minimal("proto tcp4-client\n"), {{"network", "tcp"}}},
      {"proto udp4", Minimal("proto udp4\n"), {{"network", "udp"}}},
      {"auth", Minimal("auth SHA512\n"), {{"auth", "SHA512"}}},
      // The core takes no "cipher" in TLS mode: one name is the fallback
      // cipher, a list the ciphers to negotiate unless data-ciphers names them.
      {"one cipher is the fallback",
       Minimal("cipher CHACHA20-POLY1305\n"),
       {{"data_ciphers_fallback", "CHACHA20-POLY1305"}}},
      {"a cipher list is negotiated",
       Minimal("cipher AES-256-GCM:CHACHA20-POLY1305\n"),
       {{"data_ciphers", {"AES-256-GCM", "CHACHA20-POLY1305"}}}},
      {"data-ciphers as a list",
       Minimal("data-ciphers AES-128-GCM:AES-256-GCM\n"),
       {{"data_ciphers", {"AES-128-GCM", "AES-256-GCM"}}}},
      {"data-ciphers wins over a cipher list",
       Minimal("cipher AES-256-GCM:CHACHA20-POLY1305\ndata-ciphers AES-128-GCM\n"),
       {{"data_ciphers", {"AES-128-GCM"}}}},
      {"data-ciphers beside one cipher",
       Minimal("data-ciphers AES-128-GCM\ncipher AES-256-GCM\n"),
       {{"data_ciphers", {"AES-128-GCM"}}, {"data_ciphers_fallback", "AES-256-GCM"}}},
      {"tls 1.3", Minimal("tls-version-min 1.3\n"), {{"tls", {{"version_min", "1.3"}}}}},
      // A key direction belongs to a tls-auth key only; the core refuses it elsewhere in TLS mode.
      {"key-direction 0 without a wrap is dropped", Minimal("key-direction 0\n"), Json::object()},
      {"inert directives",
       Minimal("nobind\npersist-key\npersist-tun\nremote-random\nverb 3\nresolv-retry infinite\n"
               "remote-cert-tls server\n"),
       Json::object()},
      {"IPv6 remote",
       WithRemote("remote 2606:4700::1111 443"),
       {{"server", "2606:4700::1111"}, {"server_port", 443}}},
      {"port 65535", WithRemote("remote 93.184.216.34 65535"), {{"server_port", 65535}}},
      {"cert and key",
       Minimal(std::string(kCert) + kKey),
       {{"tls", {{"client_certificate", {"CERTDATA\n"}}, {"client_key", {"KEYDATA\n"}}}}}},
      {"tls-auth with key-direction 1 moves the direction",
       Minimal(std::string(kTLSAuth) + "key-direction 1\n"),
       {{"tls", {{"control_wrap", {{"type", "tls_auth"}, {"key", {"AUTHKEY\n"}}, {"direction", "client"}}}}}}},
      {"tls-auth without key-direction",
       Minimal(kTLSAuth),
       {{"tls", {{"control_wrap", {{"type", "tls_auth"}, {"key", {"AUTHKEY\n"}}}}}}}},
      {"tls-crypt drops key-direction",
       Minimal(std::string(kTLSCrypt) + "key-direction 1\n"),
       {{"tls", {{"control_wrap", {{"type", "tls_crypt"}, {"key", {"CRYPTKEY\n"}}}}}}}},
      {"key-direction before the tls-auth block",
       Minimal(std::string("key-direction 0\n") + kTLSAuth),
       {{"tls", {{"control_wrap", {{"type", "tls_auth"}, {"key", {"AUTHKEY\n"}}, {"direction", "server"}}}}}}},
  };
  for (const auto& c : cases) {
    auto out = ParseOVPN(c.text);
    ASSERT_TRUE(out) << c.name;
    Json expected = MinimalOutput();
    // A merge patch descends into objects but replaces arrays whole. {"tls": {"version_min":
    // "1.3"}} thus changes one key and keeps the certificate and server name beside it. An empty
    // patch leaves the baseline as it is, which is how the inert directives are shown to add
    // nothing.
    expected.merge_patch(c.expected);
    EXPECT_EQ(*out, expected) << c.name << "\n" << out->dump(2);
  }
}

// The result must equal the baseline exactly, so indentation, tabs, carriage returns and comments
// may leave no trace. That holds inside the block too: "   MIIBCA   \r\n" becomes "MIIBCA\n",
// while comment and empty lines there vanish. The last line shows that a closing tag counts
// without a line feed.
TEST(ParseOVPN, WhiteSpaceCommentsAndLineEndings) {
  const std::string text =
      "  client\r\n"
      "\tdev   tun  \r\n"
      "# a comment\n"
      "; another\n"
      "\n"
      "   remote\t93.184.216.34    1194\n"
      "verify-x509-name vpn.example.com name\n"
      "   <ca>  \n"
      "   MIIBCA   \r\n"
      "# inside the block\n"
      "; also inside\n"
      "\n"
      "\tAAAA==\n"
      "  </ca>  ";  // no final line feed
  auto out = ParseOVPN(text);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, MinimalOutput()) << out->dump(2);
}

TEST(ParseOVPN, SizeLimits) {
  // 98304 bytes (96 KiB) is the largest accepted text. The padding consists of comments, which
  // count towards the size although they yield no output.
  EXPECT_TRUE(ParseOVPN(PadTo(Minimal(), 98304)));
  EXPECT_FALSE(ParseOVPN(PadTo(Minimal(), 98305)));

  // A line may hold 65535 bytes before its line feed (a carriage return counts).
  const std::string longest = "#" + std::string(65534, 'x');
  // `longest` is 1 + 65534 = 65535 bytes. One more byte, whether a letter or a carriage return,
  // makes the line too long. The whole text stays well under the 98304 byte limit, so the refusals
  // below come from the line length alone.
  EXPECT_TRUE(ParseOVPN(Minimal(longest + "\n")));
  EXPECT_TRUE(ParseOVPN(Minimal(longest)));
  EXPECT_FALSE(ParseOVPN(Minimal(longest + "x\n")));
  EXPECT_FALSE(ParseOVPN(Minimal(longest + "\r\n")));
  EXPECT_FALSE(ParseOVPN(Minimal(longest + "x")));
}

// Rows that alter or leave out a baseline line are spelled out from fragments, because Minimal can
// only append, and a second `dev` or `<ca>` would turn the row into a test of repeats. The huge
// port exceeds 64 bits, so number conversion has to report overflow instead of wrapping into the
// valid range.
TEST(ParseOVPN, RejectedTexts) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"only comments", "# nothing\n\n"},
      {"private remote", WithRemote("remote 10.1.2.3 1194")},
      {"documentation remote", WithRemote("remote 192.0.2.10 1194")},
      {"documentation IPv6 remote", WithRemote("remote 2001:db8::1 1194")},
      {"loopback remote", WithRemote("remote 127.0.0.1 1194")},
      {"host name remote", WithRemote("remote vpn.example.com 1194")},
      {"bracketed IPv6 remote", WithRemote("remote [2606:4700::1111] 1194")},
      {"port 0", WithRemote("remote 93.184.216.34 0")},
      {"port 65536", WithRemote("remote 93.184.216.34 65536")},
      {"signed port", WithRemote("remote 93.184.216.34 +1194")},
      {"port with letters", WithRemote("remote 93.184.216.34 1194x")},
      {"huge port", WithRemote("remote 93.184.216.34 99999999999999999999")},
      {"third remote argument", WithRemote("remote 93.184.216.34 1194 udp")},
      {"remote without port", WithRemote("remote 93.184.216.34")},
      {"no remote", WithRemote("")},
      {"repeated remote", Minimal("remote 93.184.216.35 1194\n")},
      {"repeated inert directive", Minimal("client\n")},
      {"second ca block", Minimal(kCA)},
      {"no ca block", "client\ndev tun\n" + std::string(kRemote) + kVerify},
      {"no verify-x509-name", "client\n" + std::string(kRemote) + kCA},
      {"cert without key", Minimal(kCert)},
      {"key without cert", Minimal(kKey)},
      {"tls-auth with tls-crypt", Minimal(std::string(kTLSAuth) + kTLSCrypt)},
      {"lower-case cipher", Minimal("cipher aes-256-gcm\n")},
      {"BF-CBC in data-ciphers", Minimal("data-ciphers AES-256-GCM:BF-CBC\n")},
      {"empty cipher name", Minimal("cipher AES-256-GCM:\n")},
      {"cipher with two arguments", Minimal("cipher AES-256-GCM CHACHA20-POLY1305\n")},
      {"tls-version-min or-highest", Minimal("tls-version-min 1.2 or-highest\n")},
      {"tls-version-min 1.1", Minimal("tls-version-min 1.1\n")},
      {"auth SHA1", Minimal("auth SHA1\n")},
      {"auth lower case", Minimal("auth sha256\n")},
      {"proto tcp-server", Minimal("proto tcp-server\n")},
      {"proto upper case", Minimal("proto TCP\n")},
      {"dev tap", "client\ndev tap\n" + std::string(kRemote) + kVerify + kCA},
      {"dev without argument", "client\ndev\n" + std::string(kRemote) + kVerify + kCA},
      {"client with an argument", "client 1\ndev tun\n" + std::string(kRemote) + kVerify + kCA},
      {"verb 4", Minimal("verb 4\n")},
      {"key-direction 2", Minimal("key-direction 2\n")},
      {"verify-x509-name subject kind",
       "client\n" + std::string(kRemote) + "verify-x509-name vpn.example.com subject\n" + kCA},
      {"verify-x509-name bad host",
       "client\n" + std::string(kRemote) + "verify-x509-name -vpn.example.com name\n" + kCA},
      {"verify-x509-name one argument",
       "client\n" + std::string(kRemote) + "verify-x509-name vpn.example.com\n" + kCA},
      {"script hook", Minimal("up /bin/sh\n")},
      {"script security", Minimal("script-security 2\n")},
      {"plugin", Minimal("plugin /tmp/evil.so\n")},
      {"route", Minimal("route 0.0.0.0 0.0.0.0\n")},
      {"proxy", Minimal("http-proxy 93.184.216.35 8080\n")},
      {"unknown block", Minimal("<connection>\nremote 93.184.216.35 1194\n</connection>\n")},
      {"upper-case block", Minimal("<CERT>\nx\n</CERT>\n<key>\ny\n</key>\n")},
      {"stray closing tag", Minimal("</ca>\n")},
      {"unclosed block", Minimal("<cert>\nCERTDATA\n")},
      {"closing tag with trailing text", "client\n" + std::string(kRemote) + kVerify + "<ca>\nMIIB\n</ca> x\n"},
      {"closing tag of another block", "client\n" + std::string(kRemote) + kVerify + "<ca>\nMIIB\n</cert>\n"},
      {"block tag with text", Minimal("<cert> x\n</cert>\n")},
      {"invalid UTF-8 in a block", "client\n" + std::string(kRemote) + kVerify + "<ca>\nMII\xff\n</ca>\n"},
  };
  for (const auto& c : cases) {
    auto out = ParseOVPN(c.text);
    // The dump in the message is evaluated only when the assertion fails, which is exactly when
    // `out` holds a value.
    ASSERT_FALSE(out) << c.name << ": " << out->dump();
    EXPECT_EQ(out.error(), ErrProfile()) << c.name;
  }
}

// The `remote` inside the block names a private address, which would be refused as a directive, so
// success alone shows that it was not read as one. Neither `<key>` nor `</key> x` opens or closes
// anything here. The real key block follows because a certificate without a key is refused.
TEST(ParseOVPN, BlockContentIsTakenVerbatimUntilItsOwnClosingTag) {
  // Inside a block nothing is a directive or a tag except the exact closing tag.
  auto out = ParseOVPN(Minimal("<cert>\nremote 10.0.0.1 1\n<key>\n</key> x\n</cert>\n" + std::string(kKey)));
  ASSERT_TRUE(out);
  // The three inner lines arrive as one array element with their line feeds, not as one element
  // per line.
  EXPECT_EQ((*out)["tls"]["client_certificate"], Json::array({"remote 10.0.0.1 1\n<key>\n</key> x\n"}));
  EXPECT_EQ((*out)["server"], "93.184.216.34");
}

}  // namespace
}  // namespace orv::vpn
