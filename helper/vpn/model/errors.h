// Every error code the daemon's layers report, defined once. The codes reach
// the control socket, the app and the CLI (which name some of them in their
// own words), the service and the logs, so a code's text never changes.
// Codes of failing system calls that the base layer shares with the daemon
// (open_failed, read_failed, connect_failed, ...) are in helper/base/error.h.
#pragma once

#include "helper/base/error.h"

namespace orv::vpn {

// ---- Plans and profiles ----
// A profile, an OpenVPN text or a firewall address is refused.
inline constexpr char kProfileRejected[] = "profile_rejected";
// A plan's envelope, signature or own rules are refused.
inline constexpr char kSignatureRejected[] = "signature_rejected";
// The tuning record breaks a rule the daemon relies on.
inline constexpr char kPolicyInvalid[] = "policy_invalid";

Error ErrProfile();
Error ErrSignature();

// ---- The service's own refusals, passed on as they come ----
inline constexpr char kAppAPIDisabled[] = "app_api_disabled";
inline constexpr char kSnapshotExpired[] = "snapshot_expired";
inline constexpr char kPlatformNotVerified[] = "platform_not_verified";
inline constexpr char kSigningNotConfigured[] = "signing_not_configured";
inline constexpr char kControlInfrastructureMissing[] = "control_infrastructure_missing";
inline constexpr char kAPIRateLimited[] = "api_rate_limited";

// ---- The API client ----
inline constexpr char kAPIUnavailable[] = "api_unavailable";
inline constexpr char kAPIOriginRejected[] = "api_origin_rejected";
inline constexpr char kAPIRequestFailed[] = "api_request_failed";
inline constexpr char kAPIResponseSize[] = "api_response_size";
inline constexpr char kAPIRequestRejected[] = "api_request_rejected";
inline constexpr char kAPIAuthInvalid[] = "api_auth_invalid";
inline constexpr char kAPIBootstrapUnavailable[] = "api_bootstrap_unavailable";
inline constexpr char kAPIDestinationRejected[] = "api_destination_rejected";

// ---- The controller: what the state's "error" says ----
inline constexpr char kNetworkRecoveryRequired[] = "network_recovery_required";
inline constexpr char kNoEligibleProfiles[] = "no_eligible_profiles";
inline constexpr char kCandidatesCooldown[] = "candidates_cooldown";
inline constexpr char kProtectionUnavailable[] = "protection_unavailable";
inline constexpr char kCandidatesUnverified[] = "candidates_unverified";
inline constexpr char kGoogleUnreachable[] = "google_unreachable";
inline constexpr char kNetworkOffline[] = "network_offline";
// ("Code": the controller's health value of the same name is another text.)
inline constexpr char kProbeInfrastructureUnavailableCode[] = "probe_infrastructure_unavailable";
inline constexpr char kVerificationUnavailable[] = "verification_unavailable";
inline constexpr char kInvalidSelection[] = "invalid_selection";
inline constexpr char kDisconnectBeforeChangingSelection[] = "disconnect_before_changing_selection";
// A core instance could not be signalled to stop (the runtime raises it, the
// controller reports it).
inline constexpr char kCoreStopFailed[] = "core_stop_failed";

// ---- The network: uplink, dialing, lookups, trust, installation checks ----
inline constexpr char kRouteTableUnreadable[] = "route_table_unreadable";
inline constexpr char kSocketTableUnreadable[] = "socket_table_unreadable";
inline constexpr char kAddressInvalid[] = "address_invalid";
inline constexpr char kNetworkUnsupported[] = "network_unsupported";
inline constexpr char kBindToDeviceFailed[] = "bind_to_device_failed";
inline constexpr char kPeerCredentialsFailed[] = "peer_credentials_failed";
inline constexpr char kUntrustedInstallationPath[] = "untrusted_installation_path";
inline constexpr char kDNSLookupFailed[] = "dns_lookup_failed";
inline constexpr char kTrustStoreUnavailable[] = "trust_store_unavailable";
inline constexpr char kURLInvalid[] = "url_invalid";

// ---- The HTTPS client of the API client and the probes ----
inline constexpr char kRedirectRejected[] = "redirect_rejected";
inline constexpr char kResponseHeaderTooLarge[] = "response_header_too_large";
inline constexpr char kBodyReadFailed[] = "body_read_failed";
// The client's own failures before a complete head; each caller reports them
// under its own code (api_request_failed or api_unavailable,
// probe_request_failed), so they never reach the control socket.
// A request that could not be set up (a curl handle or option, the trust store).
inline constexpr char kHTTPSetupFailed[] = "http_setup_failed";
// An exchange that broke off for no more particular reason (TLS, a reset).
inline constexpr char kHTTPExchangeFailed[] = "http_exchange_failed";

// ---- The firewall ----
inline constexpr char kDedicatedCoreUIDRequired[] = "dedicated_core_uid_required";
inline constexpr char kFirewallApplyFailed[] = "firewall_apply_failed";
inline constexpr char kFirewallReleaseFailed[] = "firewall_release_failed";
inline constexpr char kFirewallInspectionFailed[] = "firewall_inspection_failed";
inline constexpr char kNftFailed[] = "nft_failed";

// ---- Core documents and core processes ----
inline constexpr char kInvalidCoreOptions[] = "invalid_core_options";
inline constexpr char kConfigEncodeFailed[] = "config_encode_failed";
inline constexpr char kCoreIntegrityFailed[] = "core_integrity_failed";
inline constexpr char kCoreConfigRejected[] = "core_config_rejected";
inline constexpr char kCoreStartFailed[] = "core_start_failed";
inline constexpr char kCoreStartTimeout[] = "core_start_timeout";
inline constexpr char kCoreExited[] = "core_exited";
inline constexpr char kCoreStopTimeout[] = "core_stop_timeout";
inline constexpr char kRandomFailed[] = "random_failed";

// ---- Probes through a core's SOCKS5 inbound ----
inline constexpr char kSOCKSPortInvalid[] = "socks_port_invalid";
inline constexpr char kSOCKSCredentialsInvalid[] = "socks_credentials_invalid";
inline constexpr char kSOCKSAuthRequired[] = "socks_auth_required";
inline constexpr char kSOCKSAuthFailed[] = "socks_auth_failed";
inline constexpr char kSOCKSTargetInvalid[] = "socks_target_invalid";
inline constexpr char kSOCKSConnectFailed[] = "socks_connect_failed";
inline constexpr char kSOCKSReplyInvalid[] = "socks_reply_invalid";
inline constexpr char kProbeRequestFailed[] = "probe_request_failed";
inline constexpr char kProbeFormat[] = "probe_format";
inline constexpr char kProbeFailed[] = "probe_failed";
inline constexpr char kProbeStatus[] = "probe_status";
inline constexpr char kProbeCached[] = "probe_cached";
inline constexpr char kProbeSize[] = "probe_size";
inline constexpr char kProbeResponse[] = "probe_response";
inline constexpr char kThroughputUnavailable[] = "throughput_unavailable";
inline constexpr char kThroughputFailed[] = "throughput_failed";
inline constexpr char kThroughputEncoding[] = "throughput_encoding";
inline constexpr char kThroughputInsufficient[] = "throughput_insufficient";

// ---- The runtime ----
inline constexpr char kProbeManifestMissing[] = "probe_manifest_missing";
inline constexpr char kCandidateUnverified[] = "candidate_unverified";
inline constexpr char kTunnelAlreadyActive[] = "tunnel_already_active";
inline constexpr char kRoutingCleanupFailed[] = "routing_cleanup_failed";

// ---- The daemon's start, in the order of the steps that produce them ----
inline constexpr char kAdministratorRequired[] = "administrator_required";
inline constexpr char kNetworkRecoveryFailed[] = "network_recovery_failed";
inline constexpr char kConfigurationUntrusted[] = "configuration_missing_or_untrusted";
inline constexpr char kConfigurationUnreadable[] = "configuration_unreadable";
inline constexpr char kRuntimeDirectoryUnavailable[] = "runtime_directory_unavailable";
inline constexpr char kAPIConfigurationInvalid[] = "api_configuration_invalid";
inline constexpr char kIPCUnavailable[] = "ipc_unavailable";
inline constexpr char kSignalSubscriptionFailed[] = "signal_subscription_failed";
// $NOTIFY_SOCKET names no address systemd could listen on.
inline constexpr char kNotifySocketInvalid[] = "notify_socket_invalid";

// ---- The provisioned configuration, in the order it is checked ----
inline constexpr char kConfigurationInvalid[] = "configuration_invalid";
inline constexpr char kDedicatedIdentitiesRequired[] = "dedicated_identities_required";
inline constexpr char kCorePathInvalid[] = "core_path_invalid";
inline constexpr char kCoreHashInvalid[] = "core_hash_invalid";
// api_origin_rejected (above) comes next.
inline constexpr char kBootstrapAddressesRequired[] = "bootstrap_addresses_required";
inline constexpr char kBootstrapAddressRejected[] = "bootstrap_address_rejected";
inline constexpr char kSigningKeysRequired[] = "signing_keys_required";
inline constexpr char kSigningKeyInvalid[] = "signing_key_invalid";

// ---- The control socket ----
inline constexpr char kCommandMalformed[] = "command_malformed";
inline constexpr char kUnknownCommand[] = "unknown_command";
inline constexpr char kCatalogUnavailable[] = "catalog_unavailable";
inline constexpr char kCatalogInvalid[] = "catalog_invalid";
inline constexpr char kIPCPathOccupied[] = "ipc_path_occupied";
inline constexpr char kIPCAlreadyRunning[] = "ipc_already_running";
// The settings file exists but cannot be read or parsed (the daemon then
// uses the values that keep the machine blocked), or cannot be written.
inline constexpr char kSettingsUnreadable[] = "settings_unreadable";
inline constexpr char kSettingsWriteFailed[] = "settings_write_failed";
// A daemon's reply the CLI cannot read.
inline constexpr char kReplyInvalid[] = "reply_invalid";

}  // namespace orv::vpn
