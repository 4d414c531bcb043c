/*
 * Sends upload requests through a QNDURLSession and supplies the URL helpers the uploader needs
 * when it meets a redirect. Both helpers parse with libcurl's URL API. VDTLBTResolveURL turns a
 * Location value into an absolute URL against the URL just sent. VDTLBTIsSameHTTPSOrigin compares
 * the normalized scheme, host and port of two URLs.
 */
#include "quenda/VelloranDataTransport/vdtlbt_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace kv::quenda {
namespace {

struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<URLParts> partsOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  URLParts parts;
  auto scheme = get(CURLUPART_SCHEME, 0);
  auto host = get(CURLUPART_HOST, 0);
  auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  parts.port = *port;
  // Scheme and host are lowercased, so the origin comparison ignores their case.
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), [](unsigned char c) { return std::tolower(c); });
  return parts;
}

}  // namespace

VDTLBTURLSessionHTTPClient::VDTLBTURLSessionHTTPClient(QNDURLSessionConfiguration configuration)
    : session_(std::move(configuration)) {}

void VDTLBTURLSessionHTTPClient::send(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion) {
  session_.dataTask(std::move(request), std::move(completion));
}

std::optional<std::string> VDTLBTResolveURL(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

bool VDTLBTIsSameHTTPSOrigin(const std::string& a, const std::string& b) {
  const std::optional<URLParts> first = partsOf(a);
  const std::optional<URLParts> second = partsOf(b);
  // Both URLs must parse and both must be https, so two equal http origins still give false.
  return first && second && first->scheme == "https" && second->scheme == "https" && first->host == second->host &&
         first->port == second->port;
}

}  // namespace kv::quenda
