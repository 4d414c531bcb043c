/*
 * Starts the opener program as a child process owned by a holder object and waits only until it
 * has started. A later failing exit is reported through the caller's callback.
 */
#include "platform/browser_opener.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <utility>

#include "platform/termination_signals.h"

namespace kv::platform {
namespace {

std::string defaultOpener() {
  const char* chosen = std::getenv("KV_URL_OPENER");
  // An unset KV_URL_OPENER and an empty one both fall back to xdg-open.
  return chosen && *chosen ? std::string(chosen) : std::string("xdg-open");
}

}  // namespace

BrowserOpener::BrowserOpener(std::string opener)
    : opener_(opener.empty() ? defaultOpener() : std::move(opener)), openers_(std::make_unique<QObject>()) {}

// The holder of the openers' connections goes first: an opener still running ends unheard.
BrowserOpener::~BrowserOpener() = default;

bool BrowserOpener::open(const std::string& url, Refused refused, std::string& error) {
  // Parented to the holder, so a process still running is deleted with it, and its finished
  // connection goes with it.
  auto* process = new QProcess(openers_.get());
  process->setProgram(QString::fromStdString(opener_));
  process->setArguments(QStringList{QString::fromStdString(url)});
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setChildProcessModifier(releaseTerminationSignals);
  process->start();
  // Returns as soon as the program has been executed (or could not be).
  if (!process->waitForStarted()) {
    error = process->errorString().toStdString();
    // The process never started, so no finished signal will come to free it; it is deleted here
    // instead.
    delete process;
    return false;
  }
  QObject::connect(process, &QProcess::finished, openers_.get(),
                   [process, refused = std::move(refused)](int status, QProcess::ExitStatus how) {
                     // Deletion is only queued, not done now, because the handler still uses the
                     // process for errorString below.
                     process->deleteLater();
                     if (how == QProcess::NormalExit && status == 0) return;
                     if (refused) {
                       refused(how == QProcess::NormalExit
                                   ? "it ended with status " + std::to_string(status)
                                   : "it ended abnormally (" + process->errorString().toStdString() + ")");
                     }
                   });
  return true;
}

}  // namespace kv::platform
