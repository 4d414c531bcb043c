#include "transport/backend/service_config.h"

#include <cstdlib>

namespace kv::backend {
namespace {

void override(std::string& field, const char* variable) {
  const char* value = std::getenv(variable);
  if (value && *value) field = value;
}

}  // namespace

ServiceConfig ServiceConfig::fromEnvironment() {
  ServiceConfig config;
  config.service_url = signalling::signalingBaseUrl();
  config.ca_file = signalling::serviceCaFile().value_or("");
  override(config.identity_toolkit_url, "KV_IDENTITY_TOOLKIT_URL");
  override(config.secure_token_url, "KV_SECURE_TOKEN_URL");
  override(config.web_api_key, "KV_WEB_API_KEY");
  override(config.apple_auth_url, "KV_APPLE_AUTH_URL");
  override(config.apple_client_id, "KV_APPLE_CLIENT_ID");
  override(config.google_auth_url, "KV_GOOGLE_AUTH_URL");
  override(config.google_token_url, "KV_GOOGLE_TOKEN_URL");
  override(config.google_client_id, "KV_GOOGLE_CLIENT_ID");
  return config;
}

std::string appendingPath(std::string_view base, std::string_view path) {
  const auto end = base.find_first_of("?#");
  if (end != std::string_view::npos) base = base.substr(0, end);
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += '/';
  url += path;
  return url;
}

std::string withWebScheme(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::string(url);
  const std::string_view scheme = url.substr(0, colon);
  const bool secure = scheme == "wss" || scheme == "https";
  return std::string(secure ? "https" : "http") + std::string(url.substr(colon));
}

std::string ServiceConfig::serviceURL(std::string_view path) const { return withWebScheme(appendingPath(service_url, path)); }

std::string ServiceConfig::socketURL(std::string_view path) const { return appendingPath(service_url, path); }

std::string ServiceConfig::identityURL(std::string_view method) const {
  return appendingPath(identity_toolkit_url, "v1/accounts:" + std::string(method)) + "?key=" + web_api_key;
}

std::string ServiceConfig::secureTokenURL() const {
  return appendingPath(secure_token_url, "v1/token") + "?key=" + web_api_key;
}

std::string ServiceConfig::appleAuthorizeURL() const { return appendingPath(apple_auth_url, "auth/authorize"); }

std::string ServiceConfig::appleRedirectURI() const { return serviceURL("v1/auth/apple/callback"); }

std::string ServiceConfig::googleClientID() const { return google_client_id + std::string(kGoogleClientSuffix); }

std::string ServiceConfig::googleCallbackScheme() const { return std::string(kGoogleSchemePrefix) + google_client_id; }

std::string ServiceConfig::googleRedirectURI() const { return googleCallbackScheme() + ":/oauth2redirect"; }

std::string ServiceConfig::googleAuthorizeURL() const { return appendingPath(google_auth_url, "o/oauth2/v2/auth"); }

std::string ServiceConfig::googleTokenURL() const { return appendingPath(google_token_url, "token"); }

}  // namespace kv::backend
