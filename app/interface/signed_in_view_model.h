#pragma once

// The signed-in window's view model: this computer's card (with the blurred desktop snapshot
// behind it), the sharing panel, the devices, the approved viewers, the permissions card, the
// auto-approve row, this computer's code and the stream summary. It re-reads the host session,
// its account service and its permissions on every change they publish (one `changed` signal),
// takes every text and colour from signed_in_presenters.h and passes the views' actions to the
// session and its stores. Main thread only; the session outlives it.

#include <QColor>
#include <QImage>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/interface/interface_window.h"
#include "app/interface/signed_in_presenters.h"
#include "platform/bytes.h"
#include "platform/date.h"
#include "platform/published.h"

class QQmlEngine;

namespace kv::session {
class HostSession;
}

namespace kv::ui {

class SignedInViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SignedIn)
  QML_SINGLETON
  // This Mac card
  Q_PROPERTY(QString chipText READ chipText NOTIFY changed)
  Q_PROPERTY(QColor chipColor READ chipColor NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool showsSpinner READ showsSpinner NOTIFY changed)
  Q_PROPERTY(bool statusShowsSpinner READ statusShowsSpinner NOTIFY changed)
  Q_PROPERTY(QStringList figures READ figures NOTIFY figuresChanged)
  Q_PROPERTY(QString macName READ macName CONSTANT)
  Q_PROPERTY(bool isHosting READ isHosting NOTIFY changed)
  Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY changed)
  Q_PROPERTY(bool showsEndDynamic READ showsEndDynamic NOTIFY changed)
  Q_PROPERTY(QString wallpaperSource READ wallpaperSource NOTIFY wallpaperChanged)
  // The column
  Q_PROPERTY(bool permissionsReady READ permissionsReady NOTIFY changed)
  Q_PROPERTY(bool showsSharingPanel READ showsSharingPanel NOTIFY changed)
  Q_PROPERTY(QString shownError READ shownError NOTIFY changed)
  Q_PROPERTY(QString identityCode READ identityCode NOTIFY changed)
  Q_PROPERTY(QString streamSummary READ streamSummary NOTIFY changed)
  Q_PROPERTY(QString signedInAsText READ signedInAsText NOTIFY changed)
  // Sharing panel
  Q_PROPERTY(QString sharingContent READ sharingContent NOTIFY changed)
  Q_PROPERTY(QString requestTitle READ requestTitle NOTIFY changed)
  Q_PROPERTY(QString requestDetail READ requestDetail NOTIFY changed)
  Q_PROPERTY(bool requestDetailIsName READ requestDetailIsName NOTIFY changed)
  Q_PROPERTY(QString requestCodeLine READ requestCodeLine NOTIFY changed)
  Q_PROPERTY(double requestSpacing READ requestSpacing NOTIFY changed)
  Q_PROPERTY(QString invitationUrl READ invitationUrl NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  Q_PROPERTY(QString connectingText READ connectingText NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  // Devices and approved viewers
  Q_PROPERTY(bool devicesReaching READ devicesReaching NOTIFY changed)
  Q_PROPERTY(QString devicesHeaderText READ devicesHeaderText NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(QStringList emptySteps READ emptySteps NOTIFY changed)
  Q_PROPERTY(QVariantList approvedViewers READ approvedViewers NOTIFY changed)
  // Auto-approve
  Q_PROPERTY(bool autoApproveOn READ autoApproveOn NOTIFY changed)
  Q_PROPERTY(QString autoApproveText READ autoApproveText NOTIFY changed)
  // Permissions
  Q_PROPERTY(QVariantMap captureRow READ captureRow NOTIFY changed)
  Q_PROPERTY(QVariantMap inputRow READ inputRow NOTIFY changed)
  Q_PROPERTY(QString reopenHint READ reopenHint NOTIFY changed)
  Q_PROPERTY(bool showsReopen READ showsReopen NOTIFY changed)

 public:
  static SignedInViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<SignedInViewModel>(engine); }
  // Takes a display's desktop snapshot (JPEG) and calls back on the main thread.
  using Snapshotter = std::function<void(std::uint32_t display_id, int max_width,
                                         std::function<void(std::optional<Bytes>)> completion)>;
  struct Options {
    std::function<Date()> clock;  // the wall clock the auto-approve switch stores from
    Snapshotter snapshot;         // by default the session's
    DateStyle date_style;         // by default the user's locale and time zone
    // Replaces the clipboard's contents with a text; by default the application's clipboard.
    std::function<void(const QString&)> copy_text;
  };

  static constexpr int kSnapshotMaxWidth = 480;

  SignedInViewModel(session::HostSession& session, Options options, QObject* parent = nullptr);
  ~SignedInViewModel() override;

  QString chipText() const;
  QColor chipColor() const;
  QString statusText() const;
  bool showsSpinner() const;
  bool statusShowsSpinner() const;
  QStringList figures() const;
  QString macName() const;
  bool isHosting() const;
  bool isStreaming() const;
  bool showsEndDynamic() const;
  // "" until a snapshot of the selected display has arrived.
  QString wallpaperSource() const;
  // The card's background picture: the snapshot blurred and saturated; null before one.
  const QImage& wallpaper() const { return wallpaper_; }

  bool permissionsReady() const;
  bool showsSharingPanel() const;
  QString shownError() const;
  // "" until the identity key has been read off the interface thread (`changed` then), and
  // while it cannot be: a read that failed is tried again at the next call.
  QString identityCode() const;
  QString streamSummary() const;
  QString signedInAsText() const;

  QString sharingContent() const;
  QString requestTitle() const;
  QString requestDetail() const;
  bool requestDetailIsName() const;
  QString requestCodeLine() const;
  double requestSpacing() const;
  QString invitationUrl() const;
  QString qrSource() const;  // "" without an invitation
  QString connectingText() const;
  QString state() const;

  bool devicesReaching() const;
  QString devicesHeaderText() const;
  // Each: id, name, statusText, dotColor, connected.
  QVariantList devices() const;
  QStringList emptySteps() const;
  // Each: name, approvedText, index.
  QVariantList approvedViewers() const;

  bool autoApproveOn() const;
  QString autoApproveText() const;

  // Each: title, detail, symbol, symbolColor, showsAllow.
  QVariantMap captureRow() const;
  QVariantMap inputRow() const;
  QString reopenHint() const;
  bool showsReopen() const;

  Q_INVOKABLE void createInvitation();
  Q_INVOKABLE void stopSharing();
  Q_INVOKABLE void endDynamicDisplay();
  Q_INVOKABLE void approve();
  Q_INVOKABLE void decline();
  Q_INVOKABLE void copyLink();
  // Removes the trust of the approved viewer at `index` for the signed-in account and re-reads
  // the list; nothing while signed out or for an index out of range.
  Q_INVOKABLE void forget(int index);
  Q_INVOKABLE void setAutoApprove(bool on);
  // The permissions card's "Check again": re-reads the permissions (with a probe), then the
  // display list.
  Q_INVOKABLE void checkPermissionsAgain();
  // Takes a snapshot of the selected display for the card (also on every change of selection).
  Q_INVOKABLE void refreshWallpaper();
  // When the window is first shown: while Screen Recording reads as missing, asks the system
  // once per run (a screen-content probe here, which can find it allowed after all).
  Q_INVOKABLE void askForScreenRecordingOnce();

 Q_SIGNALS:
  void changed();
  // The live figures, apart: they change every second while streaming.
  void figuresChanged();
  void wallpaperChanged();

 private:
  CardState cardState() const;
  RequestCard currentRequestCard() const;
  void takeSnapshot(std::uint32_t display_id);

  session::HostSession& session_;
  Options options_;
  std::vector<platform::Subscription> subscriptions_;
  QImage wallpaper_;
  int wallpaper_generation_ = 0;
  mutable QString identity_code_;
  mutable bool reading_identity_code_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The card's background from a desktop snapshot: decoded, blurred (Gaussian of `sigma` pixels,
// edges extended, so it stays opaque) and saturated by 1.05. Null when the data does not decode.
QImage cardWallpaper(const Bytes& jpeg, double sigma);

// Installs the pictures the signed-in window draws: "image://kvqr/<percent-encoded text>", the
// QR code of a text made anew at each request, and "image://kvwallpaper/<n>", the card's
// background of `model`, which must outlive the engine's views.
void installSignedInImages(QQmlEngine& engine, const SignedInViewModel& model);

}  // namespace kv::ui
