/*
 * Checks how a helper configuration is read from a file descriptor, and which error code each kind
 * of bad content produces. The tests start from one valid JSON document, change a single thing,
 * and pass the text through an in-memory file to readConfig. Because the rest of the document
 * stays valid, the returned code can be traced to that one change. Limits are tested on both sides
 * where it matters, such as 65536 and 65537 bytes. A last table covers path cleaning on its own.
 */
#include "helper/vpn/daemon/daemon_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orv::vpn {
namespace {

// 32 zero bytes, and 32 bytes 0x01..0x20, in standard Base64 with padding.
constexpr char kKeyZero[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr char kKeySeq[] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const std::string kHash(64, 'a');

// In this library's brace syntax, a list made up of pairs that start with a string becomes an
// object, so signing_keys is an object, while the plain strings of api_addresses form an array.
nlohmann::ordered_json ValidConfig() {
  return {{"api_addresses", {"8.8.8.8", "2a00:1::1"}},
          {"core_path", "/usr/lib/orvane/sing-box"},
          {"core_sha256", kHash},
          {"core_uid", 990},
          {"user_uid", 1000},
          {"api_origin", BuildAPIOrigin()},
          {"signing_keys", {{"k1", kKeyZero}, {"k2", kKeySeq}}}};
}

// The file content as an fd, the way the entry hands it over.
Result<LoadedConfig> Read(const std::string& content) {
  int fd = memfd_create("helper.json", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Writing leaves the file offset at the end, so it is moved back to 0 before the descriptor is
  // handed on.
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  // The descriptor stays owned by this helper, which closes it whether the read succeeded or not.
  auto r = readConfig(fd);
  ::close(fd);
  return r;
}

TEST(ReadConfig, AcceptsAValidFileAndDecodesKeys) {
  // The indented dump also shows that white space between tokens is accepted.
  auto r = Read(ValidConfig().dump(2));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.CoreUID, 990u);
  EXPECT_EQ(r->Config.UserUID, 1000u);
  EXPECT_EQ(r->Config.APIAddresses.size(), 2u);
  // The size is asserted because the at calls below throw for an absent id.
  ASSERT_EQ(r->Keys.size(), 2u);
  EXPECT_EQ(r->Keys.at("k1"), Ed25519PublicKey{});
  // Checking the first and last byte shows that the decoded key keeps its full length and order.
  EXPECT_EQ(r->Keys.at("k2")[0], 1);
  EXPECT_EQ(r->Keys.at("k2")[31], 32);
}

TEST(ReadConfig, EachFaultYieldsItsCode) {
  using J = nlohmann::ordered_json;
  struct Row {
    const char* name;
    std::function<void(J&)> mutate;
    const char* code;
  };
  // Wrong names, types and number ranges share one general code, while values of the right type
  // that break a rule get a specific one. For example 4294967296 is 2^32, one more than 32 bits
  // can hold, so it is a range fault. A uid of 0 and an absent uid are treated alike. The 62-digit
  // hash is valid hex but makes 31 bytes, and the 63 digits plus g have the right length but a
  // wrong character.
  const Row rows[] = {
      {"unknown key", [](J& j) { j["core_paht"] = "/x"; }, "configuration_invalid"},
      {"negative uid", [](J& j) { j["core_uid"] = -1; }, "configuration_invalid"},
      {"fractional uid", [](J& j) { j["user_uid"] = 1000.5; }, "configuration_invalid"},
      {"uid beyond 32 bits", [](J& j) { j["user_uid"] = 4294967296ull; }, "configuration_invalid"},
      {"string where a list belongs", [](J& j) { j["api_addresses"] = "8.8.8.8"; }, "configuration_invalid"},
      {"core uid zero", [](J& j) { j["core_uid"] = 0; }, "dedicated_identities_required"},
      {"user uid absent", [](J& j) { j.erase("user_uid"); }, "dedicated_identities_required"},
      {"same uids", [](J& j) { j["core_uid"] = 1000; }, "dedicated_identities_required"},
      {"empty core path", [](J& j) { j["core_path"] = ""; }, "core_path_invalid"},
      {"relative core path", [](J& j) { j["core_path"] = "usr/bin/sing-box"; }, "core_path_invalid"},
      {"dot element", [](J& j) { j["core_path"] = "/usr/./bin/sing-box"; }, "core_path_invalid"},
      {"dotdot element", [](J& j) { j["core_path"] = "/usr/lib/../bin/sing-box"; }, "core_path_invalid"},
      {"doubled slash", [](J& j) { j["core_path"] = "/usr//bin/sing-box"; }, "core_path_invalid"},
      {"trailing slash", [](J& j) { j["core_path"] = "/usr/bin/sing-box/"; }, "core_path_invalid"},
      {"short hash", [](J& j) { j["core_sha256"] = std::string(62, 'a'); }, "core_hash_invalid"},
      {"non-hex hash", [](J& j) { j["core_sha256"] = std::string(63, 'a') + "g"; }, "core_hash_invalid"},
      {"origin with trailing slash", [](J& j) { j["api_origin"] = BuildAPIOrigin() + "/"; }, "api_origin_rejected"},
      {"origin absent", [](J& j) { j.erase("api_origin"); }, "api_origin_rejected"},
      {"no addresses", [](J& j) { j["api_addresses"] = J::array(); }, "bootstrap_addresses_required"},
      {"nine addresses", [](J& j) { j["api_addresses"] = J(std::vector<std::string>(9, "8.8.8.8")); },
       "bootstrap_addresses_required"},
      {"private address",
       [](J& j) {
         // The first address is one that ValidConfig uses successfully, so the refusal shows that
         // the check goes on to later entries.
         j["api_addresses"] = {"8.8.8.8", "10.0.0.1"};
       },
       "bootstrap_address_rejected"},
      {"host name", [](J& j) { j["api_addresses"] = {"api.example.com"}; }, "bootstrap_address_rejected"},
      {"no keys", [](J& j) { j["signing_keys"] = J::object(); }, "signing_keys_required"},
      {"five keys",
       [](J& j) {
         // The keys themselves are well formed, so the count alone is at fault. An empty object
         // above gives the same code.
         j["signing_keys"] = {{"a", kKeyZero}, {"b", kKeyZero}, {"c", kKeyZero}, {"d", kKeyZero}, {"e", kKeyZero}};
       },
       "signing_keys_required"},
      {"url-safe unpadded key",
       [](J& j) {
         // This is kKeySeq without its final equals sign, so the missing padding is the only
         // difference from an accepted key.
         j["signing_keys"] = {{"k1", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"}};
       },
       "signing_key_invalid"},
      {"31-byte key",
       [](J& j) {
         // In padded Base64, 31, 32 and 33 bytes all take 44 characters and differ only in the
         // padding, so the length of the text cannot tell them apart.
         j["signing_keys"] = {{"k1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}};
       },
       "signing_key_invalid"},
      {"33-byte key",
       [](J& j) {
         j["signing_keys"] = {{"k1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}};
       },
       "signing_key_invalid"},
      {"empty key id",
       [](J& j) {
         j["signing_keys"] = {{"", kKeyZero}};
       },
       "signing_key_invalid"},
      {"129-byte key id",
       [](J& j) {
         // One byte over the longest id accepted in the next test, which is 128.
         j["signing_keys"] = {{std::string(129, 'k'), kKeyZero}};
       },
       "signing_key_invalid"},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one mutation from leaking into the next.
    J j = ValidConfig();
    row.mutate(j);
    auto r = Read(j.dump());
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Code(), row.code) << row.name;
  }
}

TEST(ReadConfig, UpperCaseHashPassesHere) {
  auto j = ValidConfig();
  j["core_sha256"] = std::string(64, 'A');
  EXPECT_TRUE(Read(j.dump()));
  // The upper-case hash is still in place, so this document combines it with an id of the greatest
  // accepted length.
  j["signing_keys"] = {{std::string(128, 'k'), kKeyZero}};
  EXPECT_TRUE(Read(j.dump()));
}

TEST(ReadConfig, SizeLimitAndTrailingData) {
  const std::string base = ValidConfig().dump();
  // Pad with white space to exactly 65536 bytes: accepted; one more: refused.
  std::string exact = base + std::string(kConfigMaxBytes - base.size(), ' ');
  // Ties kConfigMaxBytes to the literal value: changing the constant makes this line fail.
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(Read(exact));
  // The extra byte is a space, so the JSON is still valid and size is the only reason to refuse
  // it.
  auto over = Read(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), "configuration_invalid");

  // Covers content after the object, top-level values that are not objects, and empty or cut-off
  // input.
  for (const std::string& bad : {base + base, base + " {}", base + "x", std::string("[]"), std::string(""),
                                 std::string("{"), std::string("null")}) {
    auto r = Read(bad);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(r.error().Code(), "configuration_invalid");
  }
}

TEST(ReadConfig, UnreadableFdIsInvalid) {
  // Reading from -1 fails in the kernel, and that failure is reported with the same code as bad
  // content.
  auto r = readConfig(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "configuration_invalid");
}

TEST(CleanPath, RemovesRedundantElements) {
  // A parent element at the root is dropped, so /../x becomes /x. In a/../.. the first one cancels
  // a and the second has nothing left to cancel, so it remains.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin", "/usr/bin"},        {"/usr//bin", "/usr/bin"}, {"/usr/./bin", "/usr/bin"},
      {"/usr/lib/../bin", "/usr/bin"}, {"/../x", "/x"},           {"/", "/"},
      {"/usr/bin/", "/usr/bin"},       {"a/../..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace orv::vpn
