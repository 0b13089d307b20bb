#include "helper/vpn/core/coreconfig.h"

#include <algorithm>

#include "helper/base/json.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/ovpn.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {
namespace {

// Json keeps object members in a std::map: ascending byte order of the keys,
// which is the order the document is written in.

Status CheckOptions(const CoreConfigOptions& o) {
  if (!MatchesWhole(IdPattern(), o.Interface) || o.Port == 0 || o.Username.empty() || o.Password.empty()) {
    return Fail(kInvalidCoreOptions);
  }
  return Ok();
}

// The core runs REALITY only on a uTLS client hello; a REALITY profile without
// a fingerprint gets this one.
constexpr char kRealityDefaultFingerprint[] = "chrome";

// What the core can carry decides three departures from the profile's TLS
// record: naive takes neither "min_version", "alpn" nor "utls" (the core
// refuses each); hysteria2 runs over QUIC, for which the core has no uTLS, so
// its fingerprint is left out; REALITY without a fingerprint gets the default.
Json TLSMember(const Profile& p) {
  const bool naive = p.Protocol == "naive";
  const bool quic = p.Protocol == "hysteria2";
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = p.TLS.ServerName;
  if (!naive) tls["min_version"] = "1.2";
  if (p.TLS.ALPN && !p.TLS.ALPN->empty() && !naive) tls["alpn"] = *p.TLS.ALPN;
  std::string fingerprint = p.TLS.Fingerprint;
  if (fingerprint.empty() && !p.TLS.RealityKey.empty()) fingerprint = kRealityDefaultFingerprint;
  if (!fingerprint.empty() && !naive && !quic) {
    tls["utls"] = Json{{"enabled", true}, {"fingerprint", fingerprint}};
  }
  if (!p.TLS.RealityKey.empty()) {
    tls["reality"] = Json{{"enabled", true}, {"public_key", p.TLS.RealityKey}, {"short_id", p.TLS.ShortID}};
  }
  return tls;
}

// The members each protocol adds; false for a protocol the table lacks.
bool AddProtocolMembers(const Profile& p, Json& server) {
  const Credentials& c = p.Credentials;
  if (p.Protocol == "vless") {
    server["uuid"] = c.UUID;
    if (!c.Flow.empty()) server["flow"] = c.Flow;
  } else if (p.Protocol == "vmess") {
    server["uuid"] = c.UUID;
    server["security"] = "auto";
    server["alter_id"] = 0;
  } else if (p.Protocol == "trojan" || p.Protocol == "hysteria2") {
    server["password"] = c.Password;
  } else if (p.Protocol == "shadowsocks") {
    server["method"] = c.Method;
    server["password"] = c.Password;
  } else if (p.Protocol == "naive") {
    server["username"] = c.Username;
    server["password"] = c.Password;
  } else {
    return false;
  }
  return true;
}

bool IntegerEquals(const Json* v, uint16_t want) {
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) return v->get<uint64_t>() == want;
  if (v->is_number_integer()) return v->get<int64_t>() == want;
  return false;
}

// The OpenVPN endpoint, which must lead to exactly the profile's server.
Result<Json> OpenVPNEndpoint(const Profile& p, const CoreConfigOptions& o) {
  auto endpoint = ParseOVPN(p.OVPN);
  if (!endpoint) return Fail(endpoint.error());
  Json& ep = *endpoint;
  if (!ep.is_object()) return Fail(ErrProfile());
  auto server = ep.find("server");
  if (server == ep.end() || !server->is_string() || server->get_ref<const std::string&>() != p.Address) {
    return Fail(ErrProfile());
  }
  auto port = ep.find("server_port");
  if (!IntegerEquals(port == ep.end() ? nullptr : &*port, p.Port)) return Fail(ErrProfile());
  ep["bind_interface"] = o.Interface;
  return std::move(ep);
}

Result<Json> ServerObject(const Profile& p, const CoreConfigOptions& o) {
  Json server = Json::object();
  if (p.Protocol == "openvpn") {
    auto ep = OpenVPNEndpoint(p, o);
    if (!ep) return ep;
    server = std::move(*ep);
  } else {
    server["type"] = p.Protocol;
    server["tag"] = "vpn";
    server["server"] = p.Address;
    server["server_port"] = p.Port;
    server["bind_interface"] = o.Interface;
    if (p.Protocol != "shadowsocks") server["tls"] = TLSMember(p);
    if (!AddProtocolMembers(p, server)) return Fail(ErrProfile());
  }

  if (p.Transport == "ws" || p.Transport == "grpc") {
    if (p.Protocol != "vless" && p.Protocol != "vmess" && p.Protocol != "trojan") return Fail(ErrProfile());
    Json transport = Json::object();
    transport["type"] = p.Transport;
    if (p.Transport == "ws") {
      transport["path"] = p.Path;
      if (!p.Host.empty()) transport["headers"] = Json{{"Host", p.Host}};
    } else {
      transport["service_name"] = p.Path;
    }
    server["transport"] = std::move(transport);
  }
  return server;
}

Json Inbounds(const CoreConfigOptions& o) {
  Json socks = Json::object();
  socks["type"] = "socks";
  socks["tag"] = "probe";
  socks["listen"] = "127.0.0.1";
  socks["listen_port"] = o.Port;
  socks["users"] = Json::array({Json{{"username", o.Username}, {"password", o.Password}}});
  Json inbounds = Json::array({std::move(socks)});
  if (o.Tun) {
    Json tun = Json::object();
    tun["type"] = "tun";
    tun["tag"] = "system";
    tun["interface_name"] = kTunnelInterface;
    tun["address"] = Json::array({kTunAddress});
    if (std::any_of(o.LocalNetwork.begin(), o.LocalNetwork.end(), [](const IPPrefix& p) { return p.V6; }))
      tun["address"].push_back(kTunAddress6);
    tun["mtu"] = kTunMTU;
    tun["auto_route"] = true;
    tun["strict_route"] = true;
    tun["stack"] = "gvisor";
    inbounds.push_back(std::move(tun));
  }
  return inbounds;
}

Json DNS() {
  Json server = Json::object();
  server["type"] = "https";
  server["tag"] = "protected-dns";
  server["server"] = "1.1.1.1";
  server["server_port"] = 443;
  server["path"] = "/dns-query";
  server["tls"] = Json{{"enabled", true}, {"server_name", kDoHServerName}};
  server["detour"] = "vpn";
  Json dns = Json::object();
  dns["servers"] = Json::array({std::move(server)});
  dns["final"] = "protected-dns";
  dns["strategy"] = "ipv4_only";
  return dns;
}

// The outbound that takes the open local network's traffic to the uplink.
constexpr char kLocalNetworkTag[] = "lan";

bool LocalNetworkOpen(const CoreConfigOptions& o) { return o.Tun && !o.LocalNetwork.empty(); }

Json Route(const Profile& p, const CoreConfigOptions& o) {
  Json rules = Json::array();
  rules.push_back(Json{{"port", 53}, {"action", "hijack-dns"}});
  if (LocalNetworkOpen(o)) {
    Json cidrs = Json::array();
    for (const IPPrefix& prefix : o.LocalNetwork) cidrs.push_back(prefix.Text());
    rules.push_back(Json{{"ip_cidr", std::move(cidrs)}, {"action", "route"}, {"outbound", kLocalNetworkTag}});
  }
  if (!p.SupportsUDP) rules.push_back(Json{{"network", "udp"}, {"action", "reject"}});
  rules.push_back(Json{{"ip_version", 6}, {"action", "reject"}});
  rules.push_back(Json{{"ip_is_private", true}, {"action", "reject"}});
  Json route = Json::object();
  route["rules"] = std::move(rules);
  route["final"] = "vpn";
  route["default_domain_resolver"] = "protected-dns";
  return route;
}

// Every text (keys included) must be valid UTF-8 for the document to be
// written faithfully.
bool ValidText(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return SanitizeUTF8(s) == s;
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!ValidText(e)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& [key, e] : v.items()) {
      if (SanitizeUTF8(key) != key || !ValidText(e)) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> CoreConfig(const Profile& p, const CoreConfigOptions& o) {
  if (auto s = CheckOptions(o); !s) return Fail(s.error());
  auto server = ServerObject(p, o);
  if (!server) return Fail(server.error());

  Json doc = Json::object();
  doc["log"] = Json{{"disabled", true}};
  doc["inbounds"] = Inbounds(o);
  doc["dns"] = DNS();
  doc["route"] = Route(p, o);
  doc[p.Protocol == "openvpn" ? "endpoints" : "outbounds"] = Json::array({std::move(*server)});
  if (LocalNetworkOpen(o)) {
    Json direct = Json{{"type", "direct"}, {"tag", kLocalNetworkTag}, {"bind_interface", o.Interface}};
    if (!doc.contains("outbounds")) doc["outbounds"] = Json::array();
    doc["outbounds"].push_back(std::move(direct));
  }

  if (!ValidText(doc)) return Fail(kConfigEncodeFailed);
  // With every text valid the strict encoder cannot fail; `replace` only keeps
  // it from ever throwing.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orv::vpn
