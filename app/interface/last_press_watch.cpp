#include "app/interface/last_press_watch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQuickItem>

namespace kv::ui {

LastPressWatch::LastPressWatch(QObject& window) : QObject(&window), window_(window) { qApp->installEventFilter(this); }

bool LastPressWatch::belongs(QObject* receiver) const {
  if (receiver == &window_) return true;
  if (auto* item = qobject_cast<QQuickItem*>(receiver)) return item->window() == &window_;
  // A widget belongs to the top-level widget it is inside of.
  if (!receiver->isWidgetType()) return false;
  for (QObject* up = receiver; up; up = up->parent()) {
    if (up == &window_) return true;
  }
  return false;
}

bool LastPressWatch::eventFilter(QObject* receiver, QEvent* event) {
  const QEvent::Type type = event->type();
  const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
  const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease;
  if (!key && !mouse) return false;
  if (receiver && belongs(receiver)) by_keyboard_ = key;
  return false;
}

}  // namespace kv::ui
