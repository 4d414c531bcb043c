#pragma once

// Where the account service, presence, telemetry and update gate find their back ends.
// The program's own values are the defaults; environment variables override them for the demo,
// which runs everything against the loopback stand-in (tests build their configuration
// directly):
//
//   KV_SIGNALING_BASE_URL    base URL of the signalling host (ws:// or wss://), shared with the
//                            relay signalling
//   KV_SERVICE_CA_FILE       a PEM file of extra certificate authorities to trust, shared too
//   KV_IDENTITY_TOOLKIT_URL  base URL of the identity-toolkit REST endpoint (http(s)://)
//   KV_SECURE_TOKEN_URL      base URL of the secure-token REST endpoint (http(s)://)
//   KV_WEB_API_KEY           the web API key of the identity calls

#include <string>
#include <string_view>

#include "transport/signalling/service_endpoints.h"

namespace kv::backend {

struct ServiceConfig {
  static constexpr std::string_view kDefaultIdentityToolkitURL = "https://identity.kestrelvane.app/";
  static constexpr std::string_view kDefaultSecureTokenURL = "https://token.kestrelvane.app/";
  static constexpr std::string_view kDefaultWebAPIKey = "AKestrelvaneDesktopHostWebApiKey0000001";
  static constexpr std::string_view kLoopbackRequestURI = "http://localhost";
  static constexpr std::string_view kBundleIdentifier = "com.quillbright.kestrelvane";

  std::string service_url{signalling::kDefaultSignalingBaseUrl};
  std::string identity_toolkit_url{kDefaultIdentityToolkitURL};
  std::string secure_token_url{kDefaultSecureTokenURL};
  std::string web_api_key{kDefaultWebAPIKey};
  std::string loopback_request_uri{kLoopbackRequestURI};
  std::string bundle_identifier{kBundleIdentifier};
  // Extra certificate authorities (PEM) to trust besides the system's; empty for none.
  std::string ca_file;

  // The defaults with the environment's overrides applied (unset or empty variables keep the
  // default).
  static ServiceConfig fromEnvironment();

  // The service base with one path appended ("v1/auth/email/send") and the scheme made
  // https (http for a plain ws:// base).
  std::string serviceURL(std::string_view path) const;
  // The service base with one path appended, scheme kept (the presence socket).
  std::string socketURL(std::string_view path) const;
  // "<identity toolkit>v1/accounts:<method>?key=<key>"; the key is appended unchanged.
  std::string identityURL(std::string_view method) const;
  // "<secure token>v1/token?key=<key>".
  std::string secureTokenURL() const;
};

// Appends `path` to `base` as path components: exactly one "/" between them, and a query or
// fragment of the base dropped.
std::string appendingPath(std::string_view base, std::string_view path);

// `url` with its scheme replaced by the web scheme of the same security: wss and https give
// https, ws and http give http.
std::string withWebScheme(std::string_view url);

}  // namespace kv::backend
