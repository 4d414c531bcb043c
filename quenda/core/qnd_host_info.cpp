/*
 * Keeps one process-wide host-information snapshot behind a mutex. QNDSetHostInfo swaps in a new
 * shared pointer and QNDCurrentHostInfo hands out the current one, so a reader keeps its snapshot
 * alive after a later replacement.
 */
#include "quenda/core/qnd_host_info.h"

#include <cstdlib>
#include <mutex>

namespace kv::quenda {
namespace {

std::mutex& hostMutex() {
  // Allocated and never freed, so the mutex and slot stay usable during static destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const QNDHostInfo>& hostSlot() {
  static auto* slot = new std::shared_ptr<const QNDHostInfo>(std::make_shared<QNDHostInfo>());
  return *slot;
}

}  // namespace

QNDServiceEndpoints QNDServiceEndpoints::fromEnvironment() {
  QNDServiceEndpoints endpoints;
  // An unset or empty variable keeps the default, and every trailing slash is stripped.
  if (const char* url = std::getenv("QUENDA_INSTALLATIONS_URL"); url && *url) {
    endpoints.installations_base_url = url;
    while (!endpoints.installations_base_url.empty() && endpoints.installations_base_url.back() == '/') {
      endpoints.installations_base_url.pop_back();
    }
  }
  if (const char* ca = std::getenv("QUENDA_CA_FILE"); ca && *ca) endpoints.ca_file = ca;
  return endpoints;
}

std::filesystem::path QNDHostInfo::defaultApplicationSupportDirectory() {
  // Only absolute paths count: a relative XDG_DATA_HOME falls through to HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".local/share";
  return {};
}

void QNDSetHostInfo(QNDHostInfo info) {
  auto next = std::make_shared<const QNDHostInfo>(std::move(info));
  std::lock_guard lock(hostMutex());
  hostSlot() = std::move(next);
}

std::shared_ptr<const QNDHostInfo> QNDCurrentHostInfo() {
  std::lock_guard lock(hostMutex());
  return hostSlot();
}

}  // namespace kv::quenda
