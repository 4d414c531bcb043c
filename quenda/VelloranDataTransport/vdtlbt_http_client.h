#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenda/core/result.h"
#include "quenda/core/url_session.h"

namespace kv::quenda {

// One HTTP exchange for the uploader: redirects are not followed here (the uploader decides).
// The completion runs on a thread of the client's choosing.
class VDTLBTHTTPClient {
 public:
  virtual ~VDTLBTHTTPClient() = default;
  virtual void send(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion) = 0;
};

// Over libcurl (QNDURLSession); trusts `ca_file` instead of the system's authorities when set.
class VDTLBTURLSessionHTTPClient : public VDTLBTHTTPClient {
 public:
  explicit VDTLBTURLSessionHTTPClient(QNDURLSessionConfiguration configuration);
  void send(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion) override;

 private:
  QNDURLSession session_;
};

// The absolute form of `location` as reached from `base`, or nothing when it is not a URL.
std::optional<std::string> VDTLBTResolveURL(const std::string& base, const std::string& location);
// Both https, with the same host and port.
bool VDTLBTIsSameHTTPSOrigin(const std::string& a, const std::string& b);

}  // namespace kv::quenda
