#include <signal.h>

#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QString>

#include <chrono>
#include <thread>

#include "app/shell/install_location.h"

namespace kv::shell {

void InstallDialogsQt::askToMove() {
  QMessageBox box;
  box.setObjectName("moveToApplicationsAlert");
  box.setText(kMoveAlertTitle);
  box.setInformativeText(kMoveAlertText);
  box.addButton(kMoveAlertButton, QMessageBox::AcceptRole);
  box.exec();
}

bool InstallDialogsQt::moveFailed(const std::string& informative_text) {
  QMessageBox box;
  box.setObjectName("moveFailedAlert");
  box.setIcon(QMessageBox::Warning);
  box.setText(kMoveFailedTitle);
  box.setInformativeText(QString::fromStdString(informative_text));
  QPushButton* again = box.addButton("Try Again", QMessageBox::AcceptRole);
  box.addButton("Quit", QMessageBox::RejectRole);
  box.exec();
  return box.clickedButton() == again;
}

bool InstallLauncherQt::start(const std::filesystem::path& program, std::string& error) {
  QProcess process;
  process.setProgram(QString::fromStdString(program.string()));
  process.setWorkingDirectory(QString::fromStdString(program.parent_path().string()));
  qint64 pid = 0;
  if (!process.startDetached(&pid)) {
    error = process.errorString().toStdString();
    return false;
  }
  // A copy that cannot run (a missing library, a broken file) ends at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    error = "The copy in the Applications folder ended as soon as it started.";
    return false;
  }
  return true;
}

}  // namespace kv::shell
