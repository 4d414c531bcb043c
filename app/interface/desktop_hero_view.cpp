// GIO first: Qt's "signals" keyword macro breaks its headers.
#include <gio/gio.h>

#include "app/interface/desktop_hero_view.h"

#include <QColor>
#include <QDateTime>

#include "app/interface/desktop_hero.h"
#include "app/interface/kit.h"

namespace kv::ui {

namespace {

std::function<Date()>& injectedClock() {
  static std::function<Date()> clock;
  return clock;
}

std::optional<bool>& forcedReduceMotion() {
  static std::optional<bool> forced;
  return forced;
}

Date clockNow() {
  if (injectedClock()) return injectedClock()();
  return Date::fromUnix(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

constexpr const char* kAnimationsKey = "enable-animations";

// The desktop's interface settings when they have the animations key; nothing otherwise.
GSettings* interfaceSettings() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (!schemas) return nullptr;
  // Asking for a schema that is not installed would abort the process: look it up first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, "org.gnome.desktop.interface", TRUE);
  if (!schema) return nullptr;
  GSettings* settings = g_settings_schema_has_key(schema, kAnimationsKey) ? g_settings_new_full(schema, nullptr, nullptr)
                                                                          : nullptr;
  g_settings_schema_unref(schema);
  return settings;
}

void animationsChanged(GSettings* settings, gchar*, gpointer clock) {
  static_cast<DesktopHeroClock*>(clock)->setReduceMotion(!g_settings_get_boolean(settings, kAnimationsKey));
}

}  // namespace

bool desktopAsksForReducedMotion() {
  GSettings* settings = interfaceSettings();
  if (!settings) return false;
  const bool reduce = !g_settings_get_boolean(settings, kAnimationsKey);
  g_object_unref(settings);
  return reduce;
}

DesktopHeroClock::DesktopHeroClock(QObject* parent) : QObject(parent) {}

DesktopHeroClock::~DesktopHeroClock() {
  if (settings_) {
    g_signal_handler_disconnect(settings_, settings_handler_);
    g_object_unref(settings_);
  }
}

void DesktopHeroClock::setClock(std::function<Date()> clock) { injectedClock() = std::move(clock); }
void DesktopHeroClock::forceReduceMotion(std::optional<bool> reduce) { forcedReduceMotion() = reduce; }

void DesktopHeroClock::componentComplete() {
  start_ = clockNow();
  if (forcedReduceMotion()) {
    reduce_motion_ = *forcedReduceMotion();
  } else if (GSettings* settings = interfaceSettings()) {
    reduce_motion_ = !g_settings_get_boolean(settings, kAnimationsKey);
    settings_ = settings;
    settings_handler_ = g_signal_connect(settings, "changed::enable-animations", G_CALLBACK(animationsChanged), this);
  }
  advance();
  advancePulse();
}

void DesktopHeroClock::setReduceMotion(bool reduce) {
  if (reduce == reduce_motion_) return;
  reduce_motion_ = reduce;
  advance();
}

void DesktopHeroClock::advance() {
  now_ = clockNow();
  t_ = heroTime(reduce_motion_, now_, start_);
  Q_EMIT frame();
}

void DesktopHeroClock::advancePulse() { Q_EMIT pulse(); }

double DesktopHeroClock::p() const { return heroPhase(t_); }
double DesktopHeroClock::cornerScale() const { return heroCornerScale(t_); }
int DesktopHeroClock::linesShown() const { return heroLinesShown(p()); }
double DesktopHeroClock::terminalOpacity() const { return heroTerminalOpacity(p()); }
bool DesktopHeroClock::blockCursorVisible() const { return heroBlockCursorVisible(p()); }
// The chip pulses with the wall clock, also under reduced motion.
double DesktopHeroClock::pulseDiameter() const { return heroPulse(clockNow()).halo_diameter; }
double DesktopHeroClock::pulseOpacity() const { return heroPulse(clockNow()).halo_opacity; }

QVariantList DesktopHeroClock::script() const {
  QVariantList lines;
  for (const auto& line : heroScript()) {
    lines << QVariantMap{{"symbol", QString::fromStdString(line.symbol)},
                         {"text", QString::fromStdString(line.text)},
                         {"symbolColor", toQColor(line.symbol_color)},
                         {"textColor", toQColor(line.text_color)}};
  }
  return lines;
}

QVariantList DesktopHeroClock::windowLines() const {
  QVariantList lines;
  for (double fraction : heroWindowLines()) lines << fraction;
  return lines;
}

QVariantMap DesktopHeroClock::fit(double width, double height) const {
  const HeroFit f = heroFit(width, height);
  return {{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height},
          {"desktopWidth", f.desktop_width}, {"desktopHeight", f.desktop_height}};
}

QVariantMap DesktopHeroClock::pointer(double t, double width, double height) const {
  const HeroPointer p = heroPointer(t, width, height);
  return {{"x", p.x}, {"y", p.y}, {"ringVisible", p.ring_visible}, {"ringDiameter", p.ring_diameter},
          {"ringOpacity", p.ring_opacity}, {"scale", p.scale}};
}

}  // namespace kv::ui
