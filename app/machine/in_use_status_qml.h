#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "app/machine/in_use_status.h"
#include "platform/date.h"
#include "platform/published.h"

namespace kv::machine {

// The in-use status as the overlay's QML views read it (`InUseStatus` in the kv.machine module,
// handed to each view as its required `status`): its figures ready to show, one change signal
// for everything, and the views' one action. Main thread only.
class InUseStatusQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(InUseStatus)
  QML_UNCREATABLE("The overlay hands its status to each view.")
  Q_PROPERTY(QString viewer READ viewer NOTIFY changed)
  Q_PROPERTY(QString statsLine READ statsLine NOTIFY changed)
  Q_PROPERTY(QString settings READ settings NOTIFY changed)
  Q_PROPERTY(bool held READ held NOTIFY changed)
  Q_PROPERTY(bool escapeDown READ escapeDown NOTIFY changed)
  Q_PROPERTY(bool inputBlocked READ inputBlocked NOTIFY changed)

 public:
  // `clock` gives the wall-clock now, against which the hold's countdown and the Escape
  // progress are measured.
  InUseStatusQml(InUseStatus& status, std::function<Date()> clock, QObject* parent = nullptr);

  QString viewer() const;
  QString statsLine() const;
  QString settings() const;
  bool held() const { return status_.held_until->has_value(); }
  bool escapeDown() const { return status_.escape_down_at->has_value(); }
  bool inputBlocked() const { return status_.input_blocked; }

  // The time left in the away hold, "0:00" when none runs.
  Q_INVOKABLE QString remainingText() const;
  // How far the Escape hold has come, 0 to 1.
  Q_INVOKABLE double escapeProgress() const;
  // The "End Dynamic Mode" button. Runs `on_end_dynamic` from the event loop, not from inside
  // the view's click handler, so the owner may take the windows away in it.
  Q_INVOKABLE void endDynamic();

  std::function<void()> on_end_dynamic;

 signals:
  void changed();

 private:
  InUseStatus& status_;
  std::function<Date()> clock_;
  platform::Subscription subscription_;
};

// Every text the overlay's views show, by name (`InUseTexts` in the kv.machine module, a
// singleton): the texts of in_use_status_texts.h.
class InUseTextsQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(InUseTexts)
  QML_SINGLETON
  Q_PROPERTY(QString lockedTitle MEMBER locked_title_ CONSTANT)
  Q_PROPERTY(QString lockedBodyBefore MEMBER locked_body_before_ CONSTANT)
  Q_PROPERTY(QString lockedBodyAfter MEMBER locked_body_after_ CONSTANT)
  Q_PROPERTY(QString lockedBodyAfterInputOn MEMBER locked_body_after_input_on_ CONSTANT)
  Q_PROPERTY(QString connected MEMBER connected_ CONSTANT)
  Q_PROPERTY(QString escapeKey MEMBER escape_key_ CONSTANT)
  Q_PROPERTY(QString escapeTitle MEMBER escape_title_ CONSTANT)
  Q_PROPERTY(QString escapeTitleHolding MEMBER escape_title_holding_ CONSTANT)
  Q_PROPERTY(QString escapeDetail MEMBER escape_detail_ CONSTANT)
  Q_PROPERTY(QString awayTitleBefore MEMBER away_title_before_ CONSTANT)
  Q_PROPERTY(QString awayTitleAfter MEMBER away_title_after_ CONSTANT)
  Q_PROPERTY(QString awayBodyBefore MEMBER away_body_before_ CONSTANT)
  Q_PROPERTY(QString awayBodyAfter MEMBER away_body_after_ CONSTANT)
  Q_PROPERTY(QString awayEndsIn MEMBER away_ends_in_ CONSTANT)
  Q_PROPERTY(QString endDynamicMode MEMBER end_dynamic_mode_ CONSTANT)

 public:
  explicit InUseTextsQml(QObject* parent = nullptr);

 private:
  QString locked_title_, locked_body_before_, locked_body_after_, locked_body_after_input_on_, connected_;
  QString escape_key_, escape_title_, escape_title_holding_, escape_detail_;
  QString away_title_before_, away_title_after_, away_body_before_, away_body_after_, away_ends_in_;
  QString end_dynamic_mode_;
};

// Registers the kv.machine module's types (the views and the two above); once per process.
void registerInUseViewTypes();

}  // namespace kv::machine
