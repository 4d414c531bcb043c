// GLib's and Qt's own messages land in the one log, under their domain or category.

#include <glib.h>

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <string>
#include <vector>

#include "platform/log_glib.h"
#include "platform/log_qt.h"
#include "testing/log_capture.h"

namespace kv::platform {
namespace {

TEST(LibraryLogs, GLibMessagesGoToTheLogUnderTheirDomain) {
  test_support::LogCapture log;
  routeGLibLogs();
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "a %s went away", "volume");
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "left out as GLib leaves it out");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"kestrelvane[warning] GLib-GIO: a volume went away\n",
                                                   "kestrelvane[error] glib: no domain\n"}));
}

TEST(LibraryLogs, QtMessagesGoToTheLogUnderTheirCategory) {
  test_support::LogCapture log;
  routeQtMessages();
  const QLoggingCategory category("qt.qpa.xcb");
  qWarning("plain %d", 1);
  qCWarning(category, "named");
  qCritical("worse");
  qInstallMessageHandler(nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"kestrelvane[warning] qt: plain 1\n",
                                                   "kestrelvane[warning] qt.qpa.xcb: named\n",
                                                   "kestrelvane[error] qt: worse\n"}));
}

// A toolkit warning said in a loop (a layout that never settles) takes a few lines, not the disk.
TEST(LibraryLogs, AQtWarningSaidInALoopTakesAFewLines) {
  test_support::LogCapture log;
  routeQtMessages();
  for (int i = 0; i < 20000; ++i) qWarning("QML Dialog: possible QQuickItem::polish() loop");
  qInstallMessageHandler(nullptr);
  EXPECT_LT(log.lines().size(), 20u) << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace kv::platform
