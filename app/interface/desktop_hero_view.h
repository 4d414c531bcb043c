#pragma once

// The welcome illustration's clock for QML: DesktopHeroClock (a QML type of the interface's
// views) takes its start date when the illustration is created, and publishes every value the
// frame draws from desktop_hero.h. Its clock and the reduce-motion setting are injected; by default
// the wall clock and the desktop's "enable-animations" setting. Main thread only.

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "platform/date.h"

namespace kv::ui {

class DesktopHeroClock : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY frame)
  Q_PROPERTY(double t READ t NOTIFY frame)
  Q_PROPERTY(double p READ p NOTIFY frame)
  Q_PROPERTY(double cornerScale READ cornerScale NOTIFY frame)
  Q_PROPERTY(int linesShown READ linesShown NOTIFY frame)
  Q_PROPERTY(double terminalOpacity READ terminalOpacity NOTIFY frame)
  Q_PROPERTY(bool blockCursorVisible READ blockCursorVisible NOTIFY frame)
  Q_PROPERTY(double pulseDiameter READ pulseDiameter NOTIFY pulse)
  Q_PROPERTY(double pulseOpacity READ pulseOpacity NOTIFY pulse)
  Q_PROPERTY(QVariantList script READ script CONSTANT)
  Q_PROPERTY(QVariantList windowLines READ windowLines CONSTANT)

 public:
  explicit DesktopHeroClock(QObject* parent = nullptr);
  ~DesktopHeroClock() override;

  // The clock every illustration reads from now on (nothing: the wall clock).
  static void setClock(std::function<Date()> clock);
  // Forces reduced motion on or off (nothing: the desktop's setting).
  static void forceReduceMotion(std::optional<bool> reduce);

  bool reduceMotion() const { return reduce_motion_; }
  void setReduceMotion(bool reduce);
  double t() const { return t_; }
  double p() const;
  double cornerScale() const;
  int linesShown() const;
  double terminalOpacity() const;
  bool blockCursorVisible() const;
  double pulseDiameter() const;
  double pulseOpacity() const;
  // Each: symbol, text, symbolColor, textColor.
  QVariantList script() const;
  QVariantList windowLines() const;

  // x, y, width, height, desktopWidth, desktopHeight.
  Q_INVOKABLE QVariantMap fit(double width, double height) const;
  // The pointer at `t` on a desktop of that size: x, y, ringVisible, ringDiameter, ringOpacity, scale.
  Q_INVOKABLE QVariantMap pointer(double t, double width, double height) const;
  // Reads the clock again: a new frame.
  Q_INVOKABLE void advance();
  Q_INVOKABLE void advancePulse();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void frame();
  void pulse();

 private:
  Date start_{};
  Date now_{};
  double t_ = 0;
  bool reduce_motion_ = false;
  // The desktop's interface settings while the setting is followed (a GSettings object).
  void* settings_ = nullptr;
  unsigned long settings_handler_ = 0;
};

// Whether the desktop asks for reduced motion: its "enable-animations" setting is off. The
// illustration follows changes of the setting while it is shown.
bool desktopAsksForReducedMotion();

}  // namespace kv::ui
