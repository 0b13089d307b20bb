#include "helper/vpn/core/coreconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orv::vpn {
namespace {

// The same value is typed out again inside the expected vless and vmess objects, so changing it
// here means changing those strings too.
constexpr char kUUID[] = "2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71";

// A plain vless profile over tcp with TLS that CoreConfig accepts as it stands; the "tunnel
// instance" case uses it unedited. SupportsUDP is not set here, and the expected documents for
// unedited profiles contain the udp reject rule, so they rely on its default being false.
Profile BaseProfile() {
  Profile p;
  p.Protocol = "vless";
  p.Address = "185.10.20.30";
  p.Port = 443;
  p.Transport = "tcp";
  p.TLS.ServerName = "www.example.com";
  p.Credentials.UUID = kUUID;
  return p;
}

CoreConfigOptions BaseOptions() { return CoreConfigOptions{false, "eth0", 20808, "probe", "secret", {}}; }

// The whole document for one case, written out once in full and then
// assembled from the parts that never change between cases.
constexpr char kVlessRealityDocument[] =
    R"({"dns":{"final":"protected-dns","servers":[{"detour":"vpn","path":"/dns-query","server":"1.1.1.1",)"
    R"("server_port":443,"tag":"protected-dns","tls":{"enabled":true,"server_name":"cloudflare-dns.com"},)"
    R"("type":"https"}],"strategy":"ipv4_only"},)"
    R"("inbounds":[{"listen":"127.0.0.1","listen_port":20808,"tag":"probe","type":"socks",)"
    R"("users":[{"password":"secret","username":"probe"}]}],)"
    R"("log":{"disabled":true},)"
    R"("outbounds":[{"bind_interface":"eth0","flow":"xtls-rprx-vision","server":"185.10.20.30","server_port":443,)"
    R"("tag":"vpn","tls":{"alpn":["h2","http/1.1"],"enabled":true,"min_version":"1.2",)"
    R"("reality":{"enabled":true,"public_key":"Zm9vYmFyYmF6","short_id":"0123abcd"},)"
    R"("server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},)"
    R"("type":"vless","uuid":"2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71"}],)"
    R"("route":{"default_domain_resolver":"protected-dns","final":"vpn","rules":[{"action":"hijack-dns","port":53},)"
    R"({"action":"reject","network":"udp"},{"action":"reject","ip_version":6},{"action":"reject","ip_is_private":true}]}})";

// Sets the optional vless fields together, so alpn, flow, reality and utls all appear in one
// document. The expected text does not pass through Document, which means an error in that helper
// cannot hide a wrong result here.
TEST(CoreConfig, VlessRealityProbeDocument) {
  Profile p = BaseProfile();
  p.TLS.RealityKey = "Zm9vYmFyYmF6";
  p.TLS.ShortID = "0123abcd";
  p.TLS.Fingerprint = "chrome";
  p.TLS.ALPN = std::vector<std::string>{"h2", "http/1.1"};
  p.Credentials.Flow = "xtls-rprx-vision";
  auto doc = CoreConfig(p, BaseOptions());
  // The streamed message is evaluated only when the assertion fails, so error() is read only when
  // there is an error. ASSERT also leaves the test before the next line dereferences an empty
  // result.
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, kVlessRealityDocument);
}

// The names inside must agree with the rest of the document: "detour" refers to the server
// object's tag "vpn", and "protected-dns" is also the resolver named in the route section.
constexpr char kDNS[] =
    R"("dns":{"final":"protected-dns","servers":[{"detour":"vpn","path":"/dns-query","server":"1.1.1.1",)"
    R"("server_port":443,"tag":"protected-dns","tls":{"enabled":true,"server_name":"cloudflare-dns.com"},)"
    R"("type":"https"}],"strategy":"ipv4_only"})";
// Listen port, user name and password repeat the values from BaseOptions, so the two must be
// changed together.
constexpr char kSocks[] = R"({"listen":"127.0.0.1","listen_port":20808,"tag":"probe","type":"socks",)"
                          R"("users":[{"password":"secret","username":"probe"}]})";
constexpr char kTun[] = R"({"address":["172.29.253.1/30"],"auto_route":true,"interface_name":"orv0","mtu":1400,)"
                        R"("stack":"gvisor","strict_route":true,"tag":"system","type":"tun"})";

// Builds the expected text around one server object. With udp false the route has four rules, with
// udp true three, because the udp reject drops out. With tun true the inbounds array holds two
// entries instead of one.
std::string Document(const std::string& server, bool udp, bool tun, bool endpoint) {
  std::string rules = R"([{"action":"hijack-dns","port":53},)";
  // This rule has to follow hijack-dns: rules are matched in order, and a DNS query over udp to
  // port 53 would otherwise be rejected before it could be hijacked.
  if (!udp) rules += R"({"action":"reject","network":"udp"},)";
  rules += R"({"action":"reject","ip_version":6},{"action":"reject","ip_is_private":true}])";
  std::string doc = std::string("{") + kDNS + ",";
  // The server object has two possible places because the top-level keys are sorted: "endpoints"
  // falls between "dns" and "inbounds", "outbounds" between "log" and "route". Exactly one of the
  // two is written.
  if (endpoint) doc += R"("endpoints":[)" + server + "],";
  doc += std::string(R"("inbounds":[)") + kSocks + (tun ? std::string(",") + kTun : "") + "],";
  doc += R"("log":{"disabled":true},)";
  if (!endpoint) doc += R"("outbounds":[)" + server + "],";
  doc += R"("route":{"default_domain_resolver":"protected-dns","final":"vpn","rules":)" + rules + "}}";
  return doc;
}

// A client configuration that CoreConfig accepts when the profile agrees with it: the remote line
// must match Address and Port. The name in verify-x509-name, not the profile's ServerName, becomes
// server_name in the result, and the certificate block is expected as one string with its line
// breaks kept.
constexpr char kOVPN[] =
    "client\n"
    "dev tun\n"
    "proto tcp-client\n"
    "remote 185.10.20.30 1194\n"
    "verify-x509-name vpn.example.com name\n"
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUe\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n";

// One row of the success table. The edit runs on a fresh BaseProfile, and tun is copied into the
// options.
struct DocumentCase {
  const char* name;
  std::function<void(Profile&)> edit;
  bool tun;
  const char* server;  // the expected server object
};

TEST(CoreConfig, DocumentPerProtocolAndTransport) {
  const std::vector<DocumentCase> cases = {
      // The core runs REALITY only over uTLS: without a fingerprint it gets chrome.
      {"vless reality without fingerprint, empty short id, no flow",
       [](Profile& p) { p.TLS.RealityKey = "Zm9vYmFyYmF6"; }, false,
       R"({"bind_interface":"eth0","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"enabled":true,"min_version":"1.2","reality":{"enabled":true,"public_key":"Zm9vYmFyYmF6","short_id":""},)"
       R"("server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},)"
       R"("type":"vless","uuid":"2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71"})"},
      {"vless reality keeps its own fingerprint",
       [](Profile& p) {
         p.TLS.RealityKey = "Zm9vYmFyYmF6";
         p.TLS.Fingerprint = "safari";
       },
       false,
       R"({"bind_interface":"eth0","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"enabled":true,"min_version":"1.2","reality":{"enabled":true,"public_key":"Zm9vYmFyYmF6","short_id":""},)"
       R"("server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"safari"}},)"
       R"("type":"vless","uuid":"2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71"})"},
      {"vless grpc",
       [](Profile& p) {
         p.Transport = "grpc";
         // For grpc the Path is written as "service_name", whereas ws writes it as "path".
         p.Path = "tunnel.Service";
       },
       false,
       R"({"bind_interface":"eth0","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"enabled":true,"min_version":"1.2","server_name":"www.example.com"},)"
       R"("transport":{"service_name":"tunnel.Service","type":"grpc"},)"
       R"("type":"vless","uuid":"2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71"})"},
      {"vmess ws with host",
       [](Profile& p) {
         // The expected alter_id 0 and security "auto" have no counterpart among the fields set
         // here; they are constants of the vmess object.
         p.Protocol = "vmess";
         p.Transport = "ws";
         p.Path = "/ws";
         p.Host = "cdn.example.com";
       },
       false,
       R"({"alter_id":0,"bind_interface":"eth0","security":"auto","server":"185.10.20.30","server_port":443,)"
       R"("tag":"vpn","tls":{"enabled":true,"min_version":"1.2","server_name":"www.example.com"},)"
       R"("transport":{"headers":{"Host":"cdn.example.com"},"path":"/ws","type":"ws"},)"
       R"("type":"vmess","uuid":"2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71"})"},
      {"trojan ws without host or path, utls and alpn",
       [](Profile& p) {
         p.Protocol = "trojan";
         // Path and Host stay unset: the path is still written, as an empty string, but the
         // headers object is left out entirely.
         p.Transport = "ws";
         p.TLS.Fingerprint = "firefox";
         p.TLS.ALPN = std::vector<std::string>{"http/1.1"};
         // The UUID from BaseProfile is still filled in, yet a password protocol must not write
         // it.
         p.Credentials.Password = "tr-pass";
       },
       false,
       R"({"bind_interface":"eth0","password":"tr-pass","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"alpn":["http/1.1"],"enabled":true,"min_version":"1.2","server_name":"www.example.com",)"
       R"("utls":{"enabled":true,"fingerprint":"firefox"}},)"
       R"("transport":{"path":"","type":"ws"},"type":"trojan"})"},
      {"trojan with empty alpn list and empty server name",
       [](Profile& p) {
         p.Protocol = "trojan";
         p.TLS.ServerName = "";
         // A list that is present but empty counts as no list: the "alpn" key disappears, while
         // the empty server name above is still written as "".
         p.TLS.ALPN = std::vector<std::string>{};
         p.Credentials.Password = "tr-pass";
       },
       false,
       R"({"bind_interface":"eth0","password":"tr-pass","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"enabled":true,"min_version":"1.2","server_name":""},"type":"trojan"})"},
      {"shadowsocks ignores a filled TLS record",
       [](Profile& p) {
         p.Protocol = "shadowsocks";
         p.Port = 8388;
         // Reality key, fingerprint and the base server name are all set, so a "tls" object would
         // appear here if shadowsocks did not skip TLS.
         p.TLS.RealityKey = "Zm9vYmFyYmF6";
         p.TLS.Fingerprint = "chrome";
         p.Credentials.Method = "2022-blake3-aes-128-gcm";
         p.Credentials.Password = "ss-pass";
       },
       false,
       R"({"bind_interface":"eth0","method":"2022-blake3-aes-128-gcm","password":"ss-pass",)"
       R"("server":"185.10.20.30","server_port":8388,"tag":"vpn","type":"shadowsocks"})"},
      {"hysteria2 over udp",
       [](Profile& p) {
         p.Protocol = "hysteria2";
         p.Transport = "udp";
         // Makes Document leave out the udp reject rule, which would otherwise block the traffic
         // this profile claims to carry. The "udp" transport itself produces no "transport"
         // object.
         p.SupportsUDP = true;
         p.TLS.ALPN = std::vector<std::string>{"h3"};
         p.Credentials.Password = "hy-pass";
       },
       false,
       R"({"bind_interface":"eth0","password":"hy-pass","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"alpn":["h3"],"enabled":true,"min_version":"1.2","server_name":"www.example.com"},)"
       R"("type":"hysteria2"})"},
      // QUIC has no uTLS in the core: hysteria2 leaves its fingerprint out.
      {"hysteria2 without its fingerprint",
       [](Profile& p) {
         p.Protocol = "hysteria2";
         p.Transport = "udp";
         p.SupportsUDP = true;
         p.TLS.Fingerprint = "chrome";
         p.TLS.ALPN = std::vector<std::string>{"h2"};
         p.Credentials.Password = "hy-pass";
       },
       false,
       R"({"bind_interface":"eth0","password":"hy-pass","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"alpn":["h2"],"enabled":true,"min_version":"1.2","server_name":"www.example.com"},)"
       R"("type":"hysteria2"})"},
      // The core's naive outbound refuses min_version, alpn and utls.
      {"naive drops min_version, alpn and utls, keeps reality",
       [](Profile& p) {
         p.Protocol = "naive";
         p.TLS.Fingerprint = "chrome";
         p.TLS.ALPN = std::vector<std::string>{"h2"};
         // Reality is kept here without a "utls" object, unlike vless, where a reality key alone
         // is enough to add one with chrome.
         p.TLS.RealityKey = "Zm9vYmFyYmF6";
         p.Credentials.Username = "nv-user";
         p.Credentials.Password = "nv-pass";
       },
       false,
       R"({"bind_interface":"eth0","password":"nv-pass","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"enabled":true,"reality":{"enabled":true,"public_key":"Zm9vYmFyYmF6","short_id":""},)"
       R"("server_name":"www.example.com"},"type":"naive","username":"nv-user"})"},
      {"tunnel instance", [](Profile&) {}, true,
       R"({"bind_interface":"eth0","server":"185.10.20.30","server_port":443,"tag":"vpn",)"
       R"("tls":{"enabled":true,"min_version":"1.2","server_name":"www.example.com"},)"
       R"("type":"vless","uuid":"2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71"})"},
      {"openvpn endpoint",
       [](Profile& p) {
         p.Protocol = "openvpn";
         // Has to equal the port in the remote line of kOVPN; the 443 from BaseProfile would be
         // refused with profile_rejected.
         p.Port = 1194;
         p.OVPN = kOVPN;
       },
       false,
       R"({"allow_compression":"no","bind_interface":"eth0","mode":"tls","network":"tcp","route_no_pull":true,)"
       R"("server":"185.10.20.30","server_port":1194,"system":false,"tag":"vpn",)"
       R"("tls":{"certificate":["-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUe\n-----END CERTIFICATE-----\n"],)"
       R"("certificate_profile":"preferred","remote_certificate_tls":"server","server_name":"vpn.example.com",)"
       R"("version_min":"1.2"},"type":"openvpn-client"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one edit cannot leak into the next.
    Profile p = BaseProfile();
    c.edit(p);
    CoreConfigOptions o = BaseOptions();
    o.Tun = c.tun;
    auto doc = CoreConfig(p, o);
    ASSERT_TRUE(doc) << doc.error().Text();
    // SupportsUDP and Protocol are read after the edit, so the expected rules and the choice
    // between endpoint and outbound follow what the row has set.
    EXPECT_EQ(*doc, Document(c.server, p.SupportsUDP, c.tun, p.Protocol == "openvpn"));
  }
}

// One row of the failure table. The edit can change the profile, the options or both, and code is
// the expected error code.
struct FailureCase {
  const char* name;
  std::function<void(Profile&, CoreConfigOptions&)> edit;
  const char* code;
};

TEST(CoreConfig, OpenLocalNetworkGoesDirectInTheTunnelDocumentOnly) {
  auto options = [](bool tun, std::vector<const char*> prefixes) {
    CoreConfigOptions o = BaseOptions();
    o.Tun = tun;
    for (const char* text : prefixes) o.LocalNetwork.push_back(*ParseIPPrefix(text));
    return o;
  };
  const std::string server =
      R"({"bind_interface":"eth0","server":"185.10.20.30","server_port":443,"tag":"vpn","tls":{"enabled":true,)"
      R"("min_version":"1.2","server_name":"www.example.com"},"type":"vless","uuid":")" +
      std::string(kUUID) + R"("})";
  const std::string direct = R"({"bind_interface":"eth0","tag":"lan","type":"direct"})";
  const std::string lan_rule_v4 = R"({"action":"route","ip_cidr":["192.168.1.0/24"],"outbound":"lan"},)";

  struct Case {
    const char* name;
    CoreConfigOptions options;
    std::string expected;
  };
  auto with = [&](std::string doc, const std::string& from, const std::string& to) {
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  const std::string tun_doc = Document(server, false, true, false);
  const Case cases[] = {
      {"closed: the document as always", options(true, {}), tun_doc},
      {"probe documents never carry it", options(false, {"192.168.1.0/24"}), Document(server, false, false, false)},
      {"ipv4 prefix", options(true, {"192.168.1.0/24"}),
       with(with(tun_doc, R"("port":53},)", R"("port":53},)" + lan_rule_v4), server + "]",
            server + "," + direct + "]")},
      {"ipv6 prefix gives the tun interface its ipv6 address", options(true, {"192.168.1.0/24", "fe80::/64"}),
       with(with(with(tun_doc, R"("port":53},)",
                      R"("port":53},{"action":"route","ip_cidr":["192.168.1.0/24","fe80::/64"],"outbound":"lan"},)"),
                 server + "]", server + "," + direct + "]"),
            R"(["172.29.253.1/30"])", R"(["172.29.253.1/30","fdfe:dcba:9876::1/126"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = CoreConfig(BaseProfile(), c.options);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(*doc, c.expected);
  }

  // OpenVPN has its server under "endpoints"; the direct outbound still goes under "outbounds".
  Profile ovpn = BaseProfile();
  ovpn.Protocol = "openvpn";
  ovpn.Port = 1194;
  ovpn.OVPN = kOVPN;
  auto doc = CoreConfig(ovpn, options(true, {"10.0.0.0/8"}));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_NE(doc->find(R"("outbounds":[)" + direct + "]"), std::string::npos) << *doc;
  EXPECT_NE(doc->find(R"("endpoints":[)"), std::string::npos);
}

TEST(CoreConfig, Failures) {
  // Makes a valid openvpn profile, so a row that calls it fails because of the one change made
  // afterwards and not because of missing data.
  auto openvpn = [](Profile& p) {
    p.Protocol = "openvpn";
    p.Port = 1194;
    p.OVPN = kOVPN;
  };
  const std::vector<FailureCase> cases = {
      {"ws with hysteria2",
       [](Profile& p, CoreConfigOptions&) {
         p.Protocol = "hysteria2";
         // The same protocol with transport "udp" is accepted in the success table, so the pairing
         // is what gets refused.
         p.Transport = "ws";
       },
       "profile_rejected"},
      {"grpc with naive",
       [](Profile& p, CoreConfigOptions&) {
         p.Protocol = "naive";
         p.Transport = "grpc";
       },
       "profile_rejected"},
      {"ws with shadowsocks",
       [](Profile& p, CoreConfigOptions&) {
         p.Protocol = "shadowsocks";
         p.Transport = "ws";
       },
       "profile_rejected"},
      {"unknown protocol", [](Profile& p, CoreConfigOptions&) { p.Protocol = "wireguard"; }, "profile_rejected"},
      {"openvpn endpoint naming another server",
       [&](Profile& p, CoreConfigOptions&) {
         openvpn(p);
         p.Address = "185.10.20.31";
       },
       "profile_rejected"},
      {"openvpn endpoint naming another port",
       [&](Profile& p, CoreConfigOptions&) {
         openvpn(p);
         // Must come after openvpn(p), which sets the port to 1194 and would undo this change.
         p.Port = 1195;
       },
       "profile_rejected"},
      {"openvpn with ws transport",
       [&](Profile& p, CoreConfigOptions&) {
         openvpn(p);
         p.Transport = "ws";
       },
       "profile_rejected"},
      {"openvpn text the translation refuses",
       [&](Profile& p, CoreConfigOptions&) {
         openvpn(p);
         // In OpenVPN, "up" names a command to run once the tunnel device is open. The rest of the
         // text is the accepted kOVPN, so this one directive decides the refusal.
         p.OVPN = std::string(kOVPN) + "up /bin/sh\n";
       },
       "profile_rejected"},
      {"empty interface name", [](Profile&, CoreConfigOptions& o) { o.Interface = ""; }, "invalid_core_options"},
      {"interface name outside the pattern", [](Profile&, CoreConfigOptions& o) { o.Interface = "eth0 up"; },
       "invalid_core_options"},
      {"port 0", [](Profile&, CoreConfigOptions& o) { o.Port = 0; }, "invalid_core_options"},
      {"empty user name", [](Profile&, CoreConfigOptions& o) { o.Username = ""; }, "invalid_core_options"},
      {"empty password", [](Profile&, CoreConfigOptions& o) { o.Password = ""; }, "invalid_core_options"},
      {"bad options win over a bad profile",
       [](Profile& p, CoreConfigOptions& o) {
         p.Protocol = "wireguard";
         // Both inputs are bad at once: the unknown protocol alone would give profile_rejected, so
         // the expected code fixes which error is reported first.
         o.Port = 0;
       },
       "invalid_core_options"},
      {"text that is not UTF-8", [](Profile& p, CoreConfigOptions&) { p.Credentials.UUID = "\xff\xfe"; },
       "config_encode_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = BaseProfile();
    CoreConfigOptions o = BaseOptions();
    c.edit(p, o);
    auto doc = CoreConfig(p, o);
    // If CoreConfig unexpectedly succeeds, the document is printed. The dereference is evaluated
    // only on that failure, when a value exists.
    ASSERT_FALSE(doc) << *doc;
    EXPECT_EQ(doc.error().Code(), c.code);
  }
}

// Texts reach the document as JSON strings, never as structure.
TEST(CoreConfig, TextsAreEscapedNotInterpreted) {
  Profile p = BaseProfile();
  // Pasted unescaped between quotes, this text would end the server_name string after x and add a
  // "type" key of its own.
  p.TLS.ServerName = R"(x","type":"direct)";
  CoreConfigOptions o = BaseOptions();
  // Covers the three characters that need escaping in different ways: a quote, a backslash and a
  // line feed.
  o.Password = "p\"w\\\n";
  auto doc = CoreConfig(p, o);
  ASSERT_TRUE(doc) << doc.error().Text();
  // The last argument turns exceptions off, so malformed text comes back as a discarded value that
  // the next assertion reports.
  auto parsed = Json::parse(*doc, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["outbounds"][0]["type"], "vless");
  // Getting the whole text back, quotes included, shows that it stayed one string value from start
  // to end.
  EXPECT_EQ(parsed["outbounds"][0]["tls"]["server_name"], R"(x","type":"direct)");
  EXPECT_EQ(parsed["inbounds"][0]["users"][0]["password"], "p\"w\\\n");
}

}  // namespace
}  // namespace orv::vpn
