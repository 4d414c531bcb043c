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
//   KV_APPLE_AUTH_URL        base URL of Apple's sign-in host (its "auth/authorize" page)
//   KV_APPLE_CLIENT_ID       the client identifier of Apple's web sign-in
//   KV_GOOGLE_AUTH_URL       base URL of Google's accounts host (its "o/oauth2/v2/auth" page)
//   KV_GOOGLE_TOKEN_URL      base URL of Google's OAuth API host (its "token" endpoint)
//   KV_GOOGLE_CLIENT_ID      the core of the Google OAuth client identifier ("<project>-<code>")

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
  static constexpr std::string_view kDefaultAppleAuthURL = "https://appleid.apple.com/";
  static constexpr std::string_view kDefaultAppleClientID = "thh.ctdyvkwqcgw.vhtwrk";
  static constexpr std::string_view kDefaultGoogleAuthURL = "https://accounts.google.com/";
  static constexpr std::string_view kDefaultGoogleTokenURL = "https://oauth2.googleapis.com/";
  // A 12-digit project number, a dash and a 32-character lower-case alphanumeric code.
  static constexpr std::string_view kDefaultGoogleClientID = "418027365190-k7vq2n0d5e8rjw3mxh6tz9cbs4yfpl1a";
  static constexpr std::string_view kGoogleClientSuffix = ".apps.googleusercontent.com";
  static constexpr std::string_view kGoogleSchemePrefix = "com.googleusercontent.apps.";
  // The identity toolkit's provider identifiers.
  static constexpr std::string_view kAppleProviderID = "apple.com";
  static constexpr std::string_view kGoogleProviderID = "google.com";
  static constexpr std::string_view kEmailProviderID = "password";
  // Where the service's Apple callback page sends the browser back to.
  static constexpr std::string_view kAppleCallbackScheme = "kestrelvane-signin";

  std::string service_url{signalling::kDefaultSignalingBaseUrl};
  std::string identity_toolkit_url{kDefaultIdentityToolkitURL};
  std::string secure_token_url{kDefaultSecureTokenURL};
  std::string web_api_key{kDefaultWebAPIKey};
  std::string loopback_request_uri{kLoopbackRequestURI};
  std::string bundle_identifier{kBundleIdentifier};
  std::string apple_auth_url{kDefaultAppleAuthURL};
  std::string apple_client_id{kDefaultAppleClientID};
  std::string google_auth_url{kDefaultGoogleAuthURL};
  std::string google_token_url{kDefaultGoogleTokenURL};
  std::string google_client_id{kDefaultGoogleClientID};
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

  // Apple's authorization page and the service's page that Apple posts its answer to.
  std::string appleAuthorizeURL() const;
  std::string appleRedirectURI() const;
  // Google: the full client identifier, the reversed one (the callback scheme), the redirect
  // URI, the authorization page and the token endpoint.
  std::string googleClientID() const;
  std::string googleCallbackScheme() const;
  std::string googleRedirectURI() const;
  std::string googleAuthorizeURL() const;
  std::string googleTokenURL() const;
};

// Appends `path` to `base` as path components: exactly one "/" between them, and a query or
// fragment of the base dropped.
std::string appendingPath(std::string_view base, std::string_view path);

// `url` with its scheme replaced by the web scheme of the same security: wss and https give
// https, ws and http give http.
std::string withWebScheme(std::string_view url);

}  // namespace kv::backend
