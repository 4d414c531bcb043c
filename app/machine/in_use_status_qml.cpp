#include "app/machine/in_use_status_qml.h"

#include <QPointer>
#include <QTimer>

#include "app/machine/in_use_status_texts.h"

namespace kv::machine {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

InUseStatusQml::InUseStatusQml(InUseStatus& status, std::function<Date()> clock, QObject* parent)
    : QObject(parent), status_(status), clock_(std::move(clock)) {
  subscription_ = status_.subscribe([this] { emit changed(); });
}

QString InUseStatusQml::viewer() const { return QString::fromStdString(status_.viewer); }
QString InUseStatusQml::statsLine() const { return QString::fromStdString(status_.statsLine()); }
QString InUseStatusQml::settings() const { return QString::fromStdString(status_.settings); }

QString InUseStatusQml::remainingText() const {
  if (!status_.held_until->has_value()) return qs("0:00");
  return QString::fromStdString(remainingTimeText(**status_.held_until, clock_()));
}

double InUseStatusQml::escapeProgress() const { return escapeHoldProgress(status_.escape_down_at, clock_()); }

void InUseStatusQml::endDynamic() {
  QTimer::singleShot(0, this, [this] {
    if (on_end_dynamic) on_end_dynamic();
  });
}

QVariantMap InUseStatusQml::texts() {
  using namespace in_use_texts;
  return {
      {"lockedTitle", qs(kLockedTitle)},
      {"lockedBodyBefore", qs(kLockedBodyBefore)},
      {"lockedBodyAfter", qs(kLockedBodyAfter)},
      {"lockedBodyAfterInputOn", qs(kLockedBodyAfterInputOn)},
      {"connected", qs(kConnected)},
      {"escapeKey", qs(kEscapeKey)},
      {"escapeTitle", qs(kEscapeTitle)},
      {"escapeTitleHolding", qs(kEscapeTitleHolding)},
      {"escapeDetail", qs(kEscapeDetail)},
      {"awayTitleBefore", qs(kAwayTitleBefore)},
      {"awayTitleAfter", qs(kAwayTitleAfter)},
      {"awayBodyBefore", qs(kAwayBodyBefore)},
      {"awayBodyAfter", qs(kAwayBodyAfter)},
      {"awayEndsIn", qs(kAwayEndsIn)},
      {"endDynamicMode", qs(kEndDynamicMode)},
  };
}

}  // namespace kv::machine
