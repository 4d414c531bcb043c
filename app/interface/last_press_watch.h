#pragma once

// Whether the last press a window took (on itself, one of its items or one of its child widgets)
// was a key's. A key closes a dialog or presses a control on its press (Escape, Return) or
// release (Space on a button), the mouse on a button's release; a change of screen that such a
// press caused marks the control the focus lands on only when it was a key's. Removed from the
// application with the window it is a child of. Main thread only.

#include <QObject>

namespace kv::ui {

class LastPressWatch : public QObject {
 public:
  // `window`: a QWindow (the main window) or a top-level QWidget (a message box).
  explicit LastPressWatch(QObject& window);
  bool byKeyboard() const { return by_keyboard_; }
  // The reason the focus moves with after such a change: Tab's (drawn with its ring) after a
  // key, else none that draws one.
  Qt::FocusReason focusReason() const { return by_keyboard_ ? Qt::TabFocusReason : Qt::OtherFocusReason; }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

 private:
  bool belongs(QObject* receiver) const;

  QObject& window_;
  bool by_keyboard_ = false;
};

}  // namespace kv::ui
