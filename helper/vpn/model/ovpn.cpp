/*
 * Turns OpenVPN client text into a JSON endpoint object and refuses the whole text at the first
 * thing it does not know. ParseOVPN cuts the text into trimmed lines and feeds them in order to a
 * Translator, which either collects the lines of an open inline block or checks a directive and
 * stores its value. Settings that depend on one another, such as cipher and data-ciphers or
 * key-direction and tls-auth, are combined only in Finish, so the order of directives does not
 * matter. Finish must come last and consumes the translator.
 */
#include "helper/vpn/model/ovpn.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/base/text.h"
#include "helper/vpn/model/address.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {
namespace {

// The limit for the whole text, 96 KiB, tested before the UTF-8 check and the line loop so that
// their work is bounded.
constexpr size_t kMaxTextBytes = 98304;
// The longest line, not counting its line feed.
constexpr size_t kMaxLineBytes = 65535;

// A name added here also needs handling in Finish, or its block would be collected and then
// dropped without an error.
constexpr std::array<std::string_view, 5> kBlockNames = {"ca", "cert", "key", "tls-auth", "tls-crypt"};
constexpr std::array<std::string_view, 3> kCipherNames = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};

std::string_view TrimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  // The fields are views into s and last only as long as the text behind it.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (value == a) return true;
  return false;
}

// Digits only (no sign), value 1 to 65535.
std::optional<int> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most 655359 before the test and a long run of digits
    // cannot overflow. Leading zeros pass: "0443" gives 443.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// A colon-separated list of the accepted AEAD cipher names, every one non-empty.
std::optional<std::vector<std::string>> ParseCipherList(std::string_view s) {
  std::vector<std::string> names;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view name = s.substr(0, colon);
    // A stray colon leaves an empty name, which matches no cipher: "AES-128-GCM:" yields
    // AES-128-GCM, then "", and the whole list is refused. An accepted list therefore holds at
    // least one name.
    if (!OneOf(name, kCipherNames)) return std::nullopt;
    names.emplace_back(name);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return names;
}

class Translator {
 public:
  Translator() {
    // Of these values only version_min can be changed by a directive. "network" is left out so
    // that Finish can tell whether proto was given.
    out_ = {
        {"type", "openvpn-client"},
        {"tag", "vpn"},
        {"mode", "tls"},
        {"system", false},
        {"route_no_pull", true},
        {"allow_compression", "no"},
        {"tls", {{"version_min", "1.2"}, {"remote_certificate_tls", "server"}, {"certificate_profile", "preferred"}}},
    };
  }

  // One line with surrounding white space already removed, not empty, not a comment.
  Status Line(std::string_view line) {
    // While a block is open, each line belongs to it, even one that looks like a directive or
    // another opening tag. Only the closing tag of the same name ends it.
    if (open_block_) {
      // The closing tag is the name plus three characters, so 2 + 3 = 5 bytes for "ca". With the
      // size fixed first, the substr covers exactly the name.
      if (line.size() == open_block_->size() + 3 && line.starts_with("</") && line.ends_with(">") &&
          line.substr(2, open_block_->size()) == *open_block_) {
        blocks_[*open_block_] = JoinBlock(block_lines_);
        block_lines_.clear();
        open_block_.reset();
      } else {
        block_lines_.push_back(line);
      }
      return Ok();
    }
    if (line.front() == '<') {
      const std::string_view name = TrimAngles(line);
      // The name is recorded on opening, so a second block of the same name fails here. A closing
      // tag with no open block trims to "/ca", which is not a block name.
      if (!OneOf(name, kBlockNames) || !seen_blocks_.insert(std::string(name)).second) return Fail(ErrProfile());
      open_block_ = std::string(name);
      return Ok();
    }
    const std::vector<std::string_view> fields = Fields(line);
    const std::string name(fields.front());
    // A directive may appear once, the inert ones and remote included, so no later line can
    // silently replace an earlier value.
    if (!seen_directives_.insert(name).second) return Fail(ErrProfile());
    return Directive(name, std::vector<std::string_view>(fields.begin() + 1, fields.end()));
  }

  Result<Json> Finish() && {
    // If open_block_ is still set, the text ended before the block's closing tag.
    if (open_block_ || !has_remote_ || !blocks_.contains("ca") || !has_server_name_) return Fail(ErrProfile());
    Json& tls = out_["tls"];
    tls["certificate"] = Json::array({blocks_["ca"]});

    const bool has_cert = blocks_.contains("cert"), has_key = blocks_.contains("key");
    // A client certificate and its key are optional, but only as a pair.
    if (has_cert != has_key) return Fail(ErrProfile());
    if (has_cert) {
      tls["client_certificate"] = Json::array({blocks_["cert"]});
      tls["client_key"] = Json::array({blocks_["key"]});
    }

    // In TLS mode the core takes a key direction only as the tls-auth key's
    // own; OpenVPN itself ignores key-direction without a tls-auth key.
    const bool has_auth = blocks_.contains("tls-auth"), has_crypt = blocks_.contains("tls-crypt");
    if (has_auth && has_crypt) return Fail(ErrProfile());
    if (has_auth) {
      Json wrap = {{"type", "tls_auth"}, {"key", Json::array({blocks_["tls-auth"]})}};
      if (key_direction_) wrap["direction"] = *key_direction_;
      tls["control_wrap"] = std::move(wrap);
    } else if (has_crypt) {
      tls["control_wrap"] = {{"type", "tls_crypt"}, {"key", Json::array({blocks_["tls-crypt"]})}};
    }

    // The core refuses "cipher" in TLS mode. One name is what OpenVPN makes of
    // it there, the cipher for a server that negotiates none; a list can only
    // mean the ciphers to negotiate, unless data-ciphers names them already.
    if (cipher_names_.size() == 1) {
      // A lone cipher name is written even beside data-ciphers, since the two fill different
      // fields. "cipher AES-256-GCM:AES-128-GCM" goes to the branch below and is dropped if
      // data-ciphers was given.
      out_["data_ciphers_fallback"] = cipher_names_.front();
    } else if (!cipher_names_.empty() && !out_.contains("data_ciphers")) {
      out_["data_ciphers"] = cipher_names_;
    }

    if (!out_.contains("network")) out_["network"] = "udp";
    return std::move(out_);
  }

 private:
  static std::string JoinBlock(const std::vector<std::string_view>& lines) {
    std::string text;
    // Lines are separated by line feeds and the text ends with one: "a" and "b" give "a\nb\n", and
    // a block without lines gives "\n".
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
    text += '\n';
    return text;
  }

  Status Directive(const std::string& name, const std::vector<std::string_view>& args) {
    auto reject = [] { return Fail(ErrProfile()); };
    // Directives without effect, with their one accepted argument list.
    static const std::map<std::string, std::vector<std::string_view>, std::less<>> kInert = {
        {"client", {}},
        {"nobind", {}},
        {"persist-key", {}},
        {"persist-tun", {}},
        {"remote-random", {}},
        {"dev", {"tun"}},
        {"verb", {"3"}},
        {"resolv-retry", {"infinite"}},
        {"remote-cert-tls", {"server"}},
    };
    if (auto it = kInert.find(name); it != kInert.end()) {
      // The arguments must match exactly: "verb 3" passes, "verb 4" and a bare "verb" do not.
      // remote-cert-tls can be inert because the constructor already sets that check.
      if (args != it->second) return reject();
      return Ok();
    }
    if (name == "proto") {
      if (args.size() != 1) return reject();
      if (args[0] == "udp" || args[0] == "udp4") {
        out_["network"] = "udp";
      } else if (args[0] == "tcp" || args[0] == "tcp-client" || args[0] == "tcp4-client") {
        out_["network"] = "tcp";
      } else {
        return reject();
      }
      return Ok();
    }
    if (name == "remote") {
      // The port is mandatory, and a third argument naming the protocol is refused; the protocol
      // comes from proto alone.
      if (args.size() != 2 || !PublicIP(args[0])) return reject();
      const std::optional<int> port = ParsePort(args[1]);
      if (!port) return reject();
      out_["server"] = std::string(args[0]);
      out_["server_port"] = *port;
      has_remote_ = true;
      return Ok();
    }
    if (name == "auth") {
      if (args.size() != 1 || (args[0] != "SHA256" && args[0] != "SHA384" && args[0] != "SHA512")) return reject();
      out_["auth"] = std::string(args[0]);
      return Ok();
    }
    if (name == "cipher" || name == "data-ciphers") {
      if (args.size() != 1) return reject();
      std::optional<std::vector<std::string>> names = ParseCipherList(args[0]);
      if (!names) return reject();
      if (name == "cipher") {
        cipher_names_ = std::move(*names);
      } else {
        out_["data_ciphers"] = std::move(*names);
      }
      return Ok();
    }
    if (name == "tls-version-min") {
      if (args.size() != 1 || (args[0] != "1.2" && args[0] != "1.3")) return reject();
      out_["tls"]["version_min"] = std::string(args[0]);
      return Ok();
    }
    if (name == "verify-x509-name") {
      if (args.size() != 2 || !MatchesWhole(HostPattern(), args[0]) || args[1] != "name") return reject();
      out_["tls"]["server_name"] = std::string(args[0]);
      // Finish refuses a text that never sets this, so a profile cannot leave out the server name
      // to verify.
      has_server_name_ = true;
      return Ok();
    }
    if (name == "key-direction") {
      if (args.size() != 1) return reject();
      if (args[0] == "0") {
        // Only stored here, because the tls-auth block it belongs to may come later in the text.
        key_direction_ = "server";
      } else if (args[0] == "1") {
        key_direction_ = "client";
      } else {
        return reject();
      }
      return Ok();
    }
    return reject();
  }

  Json out_;
  std::set<std::string> seen_directives_;
  std::set<std::string> seen_blocks_;
  std::map<std::string, std::string> blocks_;
  std::optional<std::string> open_block_;
  std::optional<std::string> key_direction_;
  // Empty means that no cipher directive was given.
  std::vector<std::string> cipher_names_;
  // Views into the text passed to ParseOVPN, which must outlive the translator; JoinBlock makes
  // the owned copy when the block closes.
  std::vector<std::string_view> block_lines_;
  bool has_remote_ = false;
  bool has_server_name_ = false;
};

}  // namespace

Result<Json> ParseOVPN(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return Fail(ErrProfile());
  // Block text is copied into the endpoint object, which must stay writable as
  // JSON; a profile's text is always valid UTF-8 once decoded.
  if (SanitizeUTF8(text) != text) return Fail(ErrProfile());
  Translator translator;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a final line feed the rest of the text is the last line, and removing all of it ends
    // the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.size() > kMaxLineBytes) return Fail(ErrProfile());
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimSpace(line);
    // This also applies inside blocks, so blank and comment lines never reach the joined block
    // text.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (auto ok = translator.Line(line); !ok) return Fail(ok.error());
  }
  return std::move(translator).Finish();
}

}  // namespace orv::vpn
