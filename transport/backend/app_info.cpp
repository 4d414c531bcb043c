#include "transport/backend/app_info.h"

namespace kv::backend {

AppInfo AppInfo::current() {
  AppInfo info;
#ifdef KV_APP_VERSION
  info.short_version = KV_APP_VERSION;
#endif
#ifdef KV_APP_BUILD
  info.build = KV_APP_BUILD;
#endif
  return info;
}

}  // namespace kv::backend
