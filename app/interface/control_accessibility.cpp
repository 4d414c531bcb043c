#include "app/interface/control_accessibility.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

namespace kv::ui {
namespace {

bool isControl(const QObject* object) {
  return object->inherits("QQuickAbstractButton") || object->inherits("QQuickComboBox");
}

// One of the control's `Accessible` properties, as its QML sets it. Qt parents the attached
// object to the item; a control may carry a second one its own set-up made, left at the
// defaults, so the value set wins over an unset one.
QVariant accessibleProperty(const QObject* item, const char* name) {
  QVariant found;
  for (const QObject* child : item->children()) {
    if (!child->inherits("QQuickAccessibleAttached")) continue;
    const QVariant value = child->property(name);
    const bool set = value.typeId() == QMetaType::QString ? !value.toString().isEmpty() : value.toInt() != 0;
    if (set) return value;
    if (!found.isValid()) found = value;
  }
  return found;
}

class ControlAccessible : public QAccessibleObject, public QAccessibleActionInterface {
 public:
  explicit ControlAccessible(QQuickItem* item) : QAccessibleObject(item) {}

  QWindow* window() const override { return item()->window(); }

  QAccessibleInterface* parent() const override {
    QQuickWindow* window = item()->window();
    for (QQuickItem* up = item()->parentItem(); up; up = up->parentItem()) {
      // The window's own root items stand for the window.
      if ((window && up == window->contentItem()) || !up->parentItem()) return QAccessible::queryAccessibleInterface(window);
      if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) return found;
    }
    return nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QString text(QAccessible::Text kind) const override {
    switch (kind) {
      case QAccessible::Name: {
        const QString name = accessibleProperty(item(), "name").toString();
        return name.isEmpty() ? item()->property("text").toString() : name;
      }
      case QAccessible::Description:
        return accessibleProperty(item(), "description").toString();
      case QAccessible::Value:
        return isComboBox() ? item()->property("currentText").toString() : QString();
      default:
        return {};
    }
  }

  QAccessible::Role role() const override {
    const auto role = static_cast<QAccessible::Role>(accessibleProperty(item(), "role").toInt());
    if (role != QAccessible::NoRole) return role;
    if (isComboBox()) return QAccessible::ComboBox;
    return item()->property("checkable").toBool() ? QAccessible::CheckBox : QAccessible::Button;
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    const QQuickItem* control = item();
    const QQuickWindow* window = control->window();
    const QRect area = rect();
    if (!window || !window->isVisible() || !control->isVisible() || qFuzzyIsNull(control->opacity()) || area.isEmpty()) {
      state.invisible = true;
    }
    if (window && !QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).intersects(area)) state.offscreen = true;
    state.disabled = !control->isEnabled();
    state.focusable = control->activeFocusOnTab();
    state.focused = control->hasActiveFocus();
    if (control->property("checkable").toBool()) {
      state.checkable = true;
      state.checked = control->property("checked").toBool();
    }
    state.pressed = control->property("down").toBool();
    if (isComboBox()) {
      state.hasPopup = true;
      state.expanded = popupOpen();
      state.collapsed = !state.expanded;
    }
    return state;
  }

  QRect rect() const override {
    const QQuickItem* control = item();
    const QQuickWindow* window = control->window();
    if (!window) return {};
    const QRectF area = control->mapRectToScene(QRectF(0, 0, control->width(), control->height()));
    return QRect(window->mapToGlobal(area.topLeft().toPoint()), area.size().toSize());
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override {
    if (!item()->isEnabled()) return {};
    if (isComboBox()) return {showMenuAction()};
    if (item()->property("checkable").toBool()) return {toggleAction()};
    return {pressAction()};
  }
  void doAction(const QString& name) override {
    if (!actionNames().contains(name)) return;
    QQuickItem* control = item();
    if (name == showMenuAction()) {
      if (QObject* popup = control->property("popup").value<QObject*>()) QMetaObject::invokeMethod(popup, "open");
      return;
    }
    // As a click does: a checkable control changes first, then says so.
    if (name == toggleAction()) {
      QMetaObject::invokeMethod(control, "toggle");
      QMetaObject::invokeMethod(control, "toggled");
    }
    QMetaObject::invokeMethod(control, "clicked");
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }
  bool isComboBox() const { return item()->inherits("QQuickComboBox"); }
  bool popupOpen() const {
    const QObject* popup = item()->property("popup").value<QObject*>();
    return popup && popup->property("visible").toBool();
  }
};

QAccessibleInterface* controlInterface(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item || !isControl(item)) return nullptr;
  // One its `Accessible.ignored` keeps out of the tree has no interface, as with Qt Quick's.
  if (accessibleProperty(item, "ignored").toBool()) return nullptr;
  return new ControlAccessible(item);
}

// Drops the interfaces made for the controls before ours was installed; the next question
// about one makes ours.
void forgetEarlierInterfaces(QQuickItem* item) {
  if (isControl(item)) {
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(item);
        made && !dynamic_cast<ControlAccessible*>(made)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
  }
  for (QQuickItem* child : item->childItems()) forgetEarlierInterfaces(child);
}

}  // namespace

void installControlAccessibility() {
  // Last installed, first asked.
  QAccessible::removeFactory(controlInterface);
  QAccessible::installFactory(controlInterface);
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) forgetEarlierInterfaces(quick->contentItem());
  }
}

}  // namespace kv::ui
