#pragma once

// Running the kestrelvane program under a test: its environment and its clean exit.

#include <signal.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/output_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kv::shell::testing {

// A private X display, config, data and file-based secrets of its own under `work`, and every
// service address on a loopback port where nothing listens.
inline QProcessEnvironment hostProcessEnvironment(const std::string& display, const std::filesystem::path& work) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DISPLAY", QString::fromStdString(display));
  environment.insert("KESTRELVANE_CONFIG_DIR", QString::fromStdString((work / "config").string()));
  environment.insert("KESTRELVANE_DATA_DIR", QString::fromStdString((work / "data").string()));
  environment.insert("KESTRELVANE_SECRET_BACKEND", "file");
  environment.insert("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
  environment.insert("KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9");
  for (const char* key : {"KV_IDENTITY_TOOLKIT_URL", "KV_SECURE_TOKEN_URL"}) environment.insert(key, "https://127.0.0.1:9/");
  environment.insert("KV_STUN_SERVERS", "127.0.0.1:9");
  // The desktop's settings from memory: no session bus that would go with the private display.
  environment.insert("GSETTINGS_BACKEND", "memory");
  // The URL hand-over socket lives in the runtime folder.
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(test_support::privateRuntimeDir(work).string()));
  return environment;
}

// Ends `host` with SIGTERM and checks that it stopped sharing and exited 0.
inline void expectCleanExitOnSigterm(QProcess& host, const std::string& output) {
  ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
  ASSERT_TRUE(test_support::spinUntil([&] { return host.state() == QProcess::NotRunning; }, 30));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
  const std::string last = "status: Sharing stopped\n";
  EXPECT_EQ(output.substr(output.size() - std::min(output.size(), last.size())), last) << output;
}

// What a start that should end by itself said, and how it ended.
struct EndedStart {
  bool ended = false;  // it ended or gave an invitation within the time given
  int exit_code = -1;
  std::string said;    // standard output and error, merged
};

// Starts the headless host `binary` with `environment` and reads what it says until it ends or gives an
// invitation, for at most `seconds`; a start still running then is killed.
inline EndedStart startExpectingAnEnd(const QString& binary, const QProcessEnvironment& environment, double seconds) {
  EndedStart result;
  QProcess start;
  start.setProcessEnvironment(environment);
  start.setProcessChannelMode(QProcess::MergedChannels);
  start.start(binary, {"--headless"});
  if (!start.waitForStarted(10'000)) return result;
  result.ended = test_support::spinUntil([&] {
    result.said += start.readAll().toStdString();
    return start.state() == QProcess::NotRunning || result.said.find("invitation: ") != std::string::npos;
  }, seconds);
  result.said += start.readAll().toStdString();
  if (start.state() != QProcess::NotRunning) {
    start.kill();
    start.waitForFinished(5000);
  }
  result.exit_code = start.exitCode();
  return result;
}

// A program whose standard output is read as lines.
class LineProcess {
 public:
  void start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    test_support::collectOutputLines(process_, lines_);
    process_.start(program, arguments);
    ASSERT_TRUE(process_.waitForStarted(10'000)) << program.toStdString();
  }
  ~LineProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
  }

  void tell(const std::string& line) {
    process_.write(QByteArray::fromStdString(line + "\n"));
    process_.waitForBytesWritten(1000);
  }
  // The first line since `from` that starts with `prefix`.
  std::optional<std::string> line(const std::string& prefix, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) return lines_[i];
    }
    return std::nullopt;
  }
  std::optional<std::string> lastLine(const std::string& prefix) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it;
    }
    return std::nullopt;
  }
  std::size_t count() const { return lines_.size(); }
  std::string all() const {
    std::string text;
    for (const auto& l : lines_) text += "  " + l + "\n";
    return text;
  }
  QProcess& process() { return process_; }

 private:
  QProcess process_;
  std::vector<std::string> lines_;
};

// Starts the viewer program (`program`) on the URL of the host's "invitation: " line, reaching the host on
// loopback (invitations name the machine's address; the listener takes every address) with
// every service address unreachable; `arguments` go before the URL.
inline void startViewerOnInvitation(LineProcess& viewer, const QString& program, const std::string& invitation_line,
                                    QStringList arguments) {
  std::string url = invitation_line.substr(std::string("invitation: ").size());
  url = QString::fromStdString(url).replace(QRegularExpression("host=[^&]+"), "host=127.0.0.1").toStdString();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
  environment.insert("KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9");
  environment.insert("KV_STUN_SERVERS", "127.0.0.1:9");
  arguments << QString::fromStdString(url);
  ASSERT_NO_FATAL_FAILURE(viewer.start(program, arguments, environment));
}

}  // namespace kv::shell::testing
