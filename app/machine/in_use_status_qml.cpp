/*
 * Adapts the shared InUseStatus to the overlay's QML views. Each property getter converts its
 * field to a QString on demand, and one subscription turns every field change into the single
 * `changed` signal that all properties notify on. The hold countdown and the Escape progress are
 * not stored; they are computed against the injected clock at each call, so views must call them
 * again to see time pass. The texts are converted once into a QML singleton, and module
 * registration runs once per process.
 */
#include "app/machine/in_use_status_qml.h"

#include <QPointer>
#include <QTimer>

#include "app/machine/in_use_status_texts.h"

// Generated with the overlay's QML module.
void qml_register_types_kv_machine();

namespace kv::machine {

namespace {

// Copies exactly `size()` UTF-8 bytes, so a string_view that is not NUL-terminated converts
// correctly.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

InUseStatusQml::InUseStatusQml(InUseStatus& status, std::function<Date()> clock, QObject* parent)
    : QObject(parent), status_(status), clock_(std::move(clock)) {
  // Every field change reaches the views as the one `changed` signal. The subscription is kept in
  // a member so it lasts as long as this object.
  subscription_ = status_.subscribe([this] { emit changed(); });
}

QString InUseStatusQml::viewer() const { return QString::fromStdString(status_.viewer); }
QString InUseStatusQml::statsLine() const { return QString::fromStdString(status_.statsLine()); }
QString InUseStatusQml::settings() const { return QString::fromStdString(status_.settings); }

QString InUseStatusQml::remainingText() const {
  // With no hold running, the fixed "0:00" is shown without calling remainingTimeText or the
  // clock.
  if (!status_.held_until->has_value()) return qs("0:00");
  return QString::fromStdString(remainingTimeText(**status_.held_until, clock_()));
}

double InUseStatusQml::escapeProgress() const { return escapeHoldProgress(status_.escape_down_at, clock_()); }

void InUseStatusQml::endDynamic() {
  // A zero-delay single shot with `this` as context runs on a later event-loop turn. It is dropped
  // if this object is destroyed before then.
  QTimer::singleShot(0, this, [this] {
    if (on_end_dynamic) on_end_dynamic();
  });
}

InUseTextsQml::InUseTextsQml(QObject* parent)
    : QObject(parent),
      locked_title_(qs(in_use_texts::kLockedTitle)),
      locked_body_before_(qs(in_use_texts::kLockedBodyBefore)),
      locked_body_after_(qs(in_use_texts::kLockedBodyAfter)),
      locked_body_after_input_on_(qs(in_use_texts::kLockedBodyAfterInputOn)),
      connected_(qs(in_use_texts::kConnected)),
      escape_key_(qs(in_use_texts::kEscapeKey)),
      escape_title_(qs(in_use_texts::kEscapeTitle)),
      escape_title_holding_(qs(in_use_texts::kEscapeTitleHolding)),
      escape_detail_(qs(in_use_texts::kEscapeDetail)),
      away_title_before_(qs(in_use_texts::kAwayTitleBefore)),
      away_title_after_(qs(in_use_texts::kAwayTitleAfter)),
      away_body_before_(qs(in_use_texts::kAwayBodyBefore)),
      away_body_after_(qs(in_use_texts::kAwayBodyAfter)),
      away_ends_in_(qs(in_use_texts::kAwayEndsIn)),
      end_dynamic_mode_(qs(in_use_texts::kEndDynamicMode)) {}

void registerInUseViewTypes() {
  // The initializer of a function-local static runs exactly once, even with concurrent callers, so
  // repeated calls never register the module twice.
  static const bool registered = [] {
    qml_register_types_kv_machine();
    return true;
  }();
  (void)registered;
}

}  // namespace kv::machine
