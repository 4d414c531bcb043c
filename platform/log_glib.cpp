/*
 * Routes GLib's structured log records into logMessage. writeToLog picks the GLIB_DOMAIN and
 * MESSAGE fields out of each record and maps its level flags onto LogLevel, and routeGLibLogs
 * installs it as the process's writer.
 */
#include "platform/log_glib.h"

#include <glib.h>

#include <cstring>
#include <string_view>

#include "platform/log.h"

namespace kv::platform {
namespace {

LogLevel levelOf(GLogLevelFlags flags) {
  // ERROR and CRITICAL both become Error; flags with none of the bits tested here, such as DEBUG,
  // fall through to Debug.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warning;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
  return LogLevel::Debug;
}

GLogWriterOutput writeToLog(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& field = fields[i];
    if (field.value == nullptr) continue;
    // A negative length marks a NUL-terminated value; otherwise the value is exactly `length`
    // bytes.
    const std::string_view value = field.length < 0
                                       ? std::string_view(static_cast<const char*>(field.value))
                                       : std::string_view(static_cast<const char*>(field.value),
                                                          static_cast<std::size_t>(field.length));
    if (std::strcmp(field.key, "GLIB_DOMAIN") == 0) domain = value;
    if (std::strcmp(field.key, "MESSAGE") == 0) message = value;
  }
  const std::string domain_text(domain);
  // Asks GLib's default writer whether it would drop the record, so G_MESSAGES_DEBUG keeps its
  // usual effect; a missing domain is passed as null.
  if (g_log_writer_default_would_drop(flags, domain.empty() ? nullptr : domain_text.c_str())) {
    return G_LOG_WRITER_HANDLED;
  }
  logMessage(levelOf(flags), domain.empty() ? std::string_view("glib") : domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void routeGLibLogs() { g_log_set_writer_func(writeToLog, nullptr, nullptr); }

}  // namespace kv::platform
