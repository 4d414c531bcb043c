// Start-up failures of the kestrelvane program, as processes of their own: a display that is
// absent or refuses the connection (its client table full), an X server without what capture needs, a damaged identity
// key and a data folder that cannot be used. Each run ends at once with exit code 1 and one
// sentence naming what failed and what to do (no abort inside the toolkit), and leaves what is
// stored as it was.

#include <gtest/gtest.h>

#include <QProcess>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/shell/tests/host_process.h"
#include "platform/secret_store_file.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/signalling/device_identity.h"

// Last: X11's macros (Status, None, Bool) break the Qt headers included after them.
#include <X11/Xlib.h>

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using test_support::XvfbServer;

struct Run {
  bool crashed = false;
  int exit_code = -1;
  std::string errors;
};

// Runs the program (headless, or with its window) and collects what it says on stderr.
Run runHost(const QProcessEnvironment& environment, bool headless) {
  QProcess host;
  host.setProcessEnvironment(environment);
  host.start(QString(KV_HOST_BINARY), headless ? QStringList{"--headless"} : QStringList{});
  Run run;
  if (!host.waitForFinished(30'000)) {
    host.kill();
    host.waitForFinished(5000);
    run.errors = "still running after 30 s";
    return run;
  }
  run.crashed = host.exitStatus() != QProcess::NormalExit;
  run.exit_code = host.exitCode();
  run.errors = host.readAllStandardError().toStdString();
  return run;
}

QProcessEnvironment environmentFor(const std::string& display, const fs::path& work) {
  QProcessEnvironment environment = testing::hostProcessEnvironment(display, work);
  environment.insert("QT_QPA_PLATFORM", "xcb");
  environment.insert("QT_QUICK_BACKEND", "software");
  environment.insert("KV_UPDATE_FEED_URL", "none");
  return environment;
}

void expectRefusedStart(const Run& run, const std::vector<std::string>& named) {
  EXPECT_FALSE(run.crashed) << run.errors;
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  for (const auto& part : named) EXPECT_NE(run.errors.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << run.errors;
  EXPECT_EQ(run.errors.find("Reinstalling the application"), std::string::npos) << run.errors;
}

class StartupErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  }
  test_support::TempDir work_;
};

TEST_F(StartupErrors, ADisplayThatIsAbsentOrFullIsNamedBeforeTheToolkitStarts) {
  // A server whose client table is full.
  const auto full = XvfbServer::start({640, 480, {"-maxclients", "64"}});
  std::vector<Display*> clients;
  while (Display* client = XOpenDisplay(full->displayName().c_str())) clients.push_back(client);
  ASSERT_GE(clients.size(), 60u);

  // Nothing listens at this display.
  auto absent = XvfbServer::start({640, 480, {}});
  const std::string gone = absent->displayName();
  absent.reset();
  struct Row {
    const char* name;
    std::string display;
    std::vector<std::string> named;
  };
  const Row rows[] = {
      {"absent", gone, {"cannot open the X display \"" + gone + "\"", "no X server listens at " + gone, "Start the X server"}},
      {"full", full->displayName(),
       {"cannot open the X display \"" + full->displayName() + "\"", "refused the connection", "client table is full"}},
  };
  for (const Row& row : rows) {
    for (const bool headless : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (headless ? " headless" : " window"));
      expectRefusedStart(runHost(environmentFor(row.display, work_.path()), headless), row.named);
    }
  }
  for (Display* client : clients) XCloseDisplay(client);
}

TEST_F(StartupErrors, AnXServerWithoutWhatCaptureNeedsIsNamedWithTheExtension) {
  for (const char* extension : {"MIT-SHM", "DAMAGE"}) {
    SCOPED_TRACE(extension);
    const auto xvfb = XvfbServer::start({640, 480, {"-extension", extension}});
    expectRefusedStart(runHost(environmentFor(xvfb->displayName(), work_.path()), true),
                       {"screen capture needs the " + std::string(extension) + " extension",
                        "+extension " + std::string(extension)});
  }
}

TEST_F(StartupErrors, ADamagedIdentityKeyOrAnUnusableDataFolderIsNamedAndLeftAsItWas) {
  const auto xvfb = XvfbServer::start({640, 480, {}});
  const auto keyFile = [](const fs::path& data) {
    return platform::SecretStoreFile(data / "secrets").itemPath(signalling::identityQuery());
  };
  const auto writeKey = [&](const fs::path& data, const std::string& bytes) {
    fs::create_directories(keyFile(data).parent_path());
    std::ofstream(keyFile(data), std::ios::binary) << bytes;
  };
  struct Row {
    const char* name;
    std::function<fs::path(const fs::path& data)> damage;  // returns what must stay as it was
    std::vector<std::string> named;
  };
  const std::vector<Row> rows = {
      {"key cut to 10 bytes", [&](const fs::path& d) { writeKey(d, "0123456789"); return keyFile(d); },
       {"is damaged (10 bytes where a key has 32)", "Move it aside"}},
      {"empty key", [&](const fs::path& d) { writeKey(d, ""); return keyFile(d); },
       {"is damaged (0 bytes where a key has 32)", "Move it aside"}},
      {"key as text", [&](const fs::path& d) { writeKey(d, "this is not a key\n"); return keyFile(d); },
       {"is damaged (18 bytes where a key has 32)", "Move it aside"}},
      {"key is a folder", [&](const fs::path& d) { fs::create_directories(keyFile(d)); return keyFile(d); },
       {"is a folder, not a key", "Move it aside"}},
      {"data folder is a file", [](const fs::path& d) { std::ofstream(d) << "a file"; return d; },
       {"is a file, not a folder", "KESTRELVANE_DATA_DIR"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = work_.path() / (std::string("data-") + std::to_string(&row - rows.data()));
    const fs::path kept = row.damage(data);
    const bool is_folder = fs::is_directory(kept);
    const std::string before = is_folder ? std::string() : std::string(std::istreambuf_iterator<char>(std::ifstream(kept).rdbuf()), {});
    const auto modified = fs::last_write_time(kept);
    QProcessEnvironment environment = environmentFor(xvfb->displayName(), work_.path());
    environment.insert("KESTRELVANE_DATA_DIR", QString::fromStdString(data.string()));
    std::vector<std::string> named = row.named;
    named.push_back("\"" + kept.string() + "\"");
    expectRefusedStart(runHost(environment, true), named);
    EXPECT_EQ(fs::is_directory(kept), is_folder);
    if (!is_folder) {
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(kept).rdbuf()), {}), before);
    }
    EXPECT_EQ(fs::last_write_time(kept), modified);
  }
}

TEST_F(StartupErrors, ADataFolderThatRefusesNewFilesIsNamed) {
  // A folder nobody may write, root included: the kernel's own.
  const fs::path refusing = "/sys/kernel";
  const auto xvfb = XvfbServer::start({640, 480, {}});
  QProcessEnvironment environment = environmentFor(xvfb->displayName(), work_.path());
  environment.insert("KESTRELVANE_DATA_DIR", QString::fromStdString((refusing / "kestrelvane-test").string()));
  expectRefusedStart(runHost(environment, true), {"the data folder \"/sys/kernel\" cannot be written", "KESTRELVANE_DATA_DIR"});
}

}  // namespace
}  // namespace kv::shell
