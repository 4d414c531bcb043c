/*
 * Installs a Qt message handler that maps each message's type onto LogLevel and hands it to
 * logMessage, with its category as the component.
 */
#include "platform/log_qt.h"

#include <QString>
#include <QtGlobal>

#include <cstring>
#include <string_view>

#include "platform/log.h"

namespace kv::platform {
namespace {

LogLevel levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return LogLevel::Debug;
    case QtInfoMsg: return LogLevel::Info;
    case QtWarningMsg: return LogLevel::Warning;
    case QtCriticalMsg:
    case QtFatalMsg: return LogLevel::Error;
  }
  return LogLevel::Warning;
}

void writeToLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const char* category = context.category;
  // A null, empty or "default" category is logged under "qt".
  const bool named = category != nullptr && *category != '\0' && std::strcmp(category, "default") != 0;
  logMessage(levelOf(type), named ? std::string_view(category) : std::string_view("qt"), message.toStdString());
}

}  // namespace

void routeQtMessages() { qInstallMessageHandler(writeToLog); }

}  // namespace kv::platform
