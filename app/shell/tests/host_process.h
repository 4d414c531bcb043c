#pragma once

// Running the kestrelvane program under a test: its environment and its clean exit.

#include <signal.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace kv::shell::testing
