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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/shell/tests/host_process.h"
#include "platform/secret_store_file.h"
#include "testing/output_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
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

// Runs the program (headless, or with its window) and collects what it says on stderr. A
// `wrapper` (a program and its arguments) runs it instead, with the program's command line
// appended.
Run runHost(const QProcessEnvironment& environment, bool headless, QStringList wrapper = {}) {
  QProcess host;
  host.setProcessEnvironment(environment);
  QStringList command = std::move(wrapper);
  command << QString(KV_HOST_BINARY);
  if (headless) command << "--headless";
  host.start(command.takeFirst(), command);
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

  // Nothing listens at this display. A freed number would be taken by the next server another test
  // starts (Xvfb takes the lowest free one), so pick one far above any in use.
  std::string gone;
  for (int number = 4000 + static_cast<int>(getpid() % 1000); gone.empty(); ++number) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) gone = ":" + std::to_string(number);
  }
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

// The first start on a disk with no room left: an empty file can still be made there, so only a
// file with contents tells. The small file system is the test's own, mounted and filled in a
// mount namespace of the program's own, and gone with it.
TEST_F(StartupErrors, AFirstStartOnAFullDiskNamesTheFolderWithNoSpaceLeft) {
  if (QProcess::execute("unshare", {"--mount", "--", "true"}) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (needs root, as CI runs)";
  }
  const auto xvfb = XvfbServer::start({640, 480, {}});
  const fs::path disk = work_.path() / "full-disk";
  fs::create_directories(disk);
  QProcessEnvironment environment = environmentFor(xvfb->displayName(), work_.path());
  environment.insert("KESTRELVANE_DATA_DIR", QString::fromStdString((disk / "data").string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((disk / "config").string()));
  const QString fill_then_run =
      "mount -t tmpfs -o size=256k kv-full-disk \"$1\" || exit 3; "
      "head -c 1m /dev/zero > \"$1/filler\" 2>/dev/null; shift; exec \"$@\"";
  const kv::shell::Run run = runHost(environment, true,
                          {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", fill_then_run, "sh",
                           QString::fromStdString(disk.string())});
  expectRefusedStart(run, {"the data folder \"" + (disk / "data").string() + "\" has no space left (No space left on device)",
                           "Free some space on its disk", "KESTRELVANE_DATA_DIR"});
  EXPECT_EQ(run.errors.find("identity key"), std::string::npos) << run.errors;  // there is no key to blame
  EXPECT_EQ(run.errors.find("network"), std::string::npos) << run.errors;
  EXPECT_TRUE(fs::is_empty(disk));  // the full file system went with the program's namespace
}

// A network namespace of the test's own with one local address, whose system hands out a single
// port for "any free port"; removed again, also when the test fails.
class PortlessNamespace {
 public:
  static constexpr const char* kAddress = "10.215.0.2";
  static constexpr int kOnlyPort = 40123;

  PortlessNamespace() : name_("kvport" + std::to_string(getpid())) {
    ok_ = ip("netns add " + name_) && ip("-n " + name_ + " link set lo up") &&
          ip("link add kvp" + std::to_string(getpid()) + " type veth peer name eth0 netns " + name_) &&
          ip("-n " + name_ + " addr add " + std::string(kAddress) + "/24 dev eth0") &&
          ip("-n " + name_ + " link set eth0 up");
  }
  ~PortlessNamespace() {
    if (holder_ >= 0) ::close(holder_);
    ip("netns delete " + name_);
    ip("link delete kvp" + std::to_string(getpid()));  // the namespace's end may outlive it a while
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Narrows the namespace's port range to one port and takes that port on its address (a thread of its own enters the namespace;
  // the socket stays there).
  bool holdTheOnlyPort() {
    std::thread([this] {
      const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) ::close(target);
        return;
      }
      ::close(target);
      // The range is the namespace's own.
      std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << kOnlyPort << ' ' << kOnlyPort << '\n';
      holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kOnlyPort);
      ::inet_pton(AF_INET, kAddress, &address.sin_addr);
      if (::bind(holder_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(holder_, 1) != 0) {
        ::close(std::exchange(holder_, -1));
      }
    }).join();
    return holder_ >= 0;
  }

 private:
  static bool ip(const std::string& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ip", QString::fromStdString(arguments).split(' '));
    const bool ok = process.waitForFinished(10'000) && process.exitCode() == 0;
    if (!ok && arguments.find("delete") == std::string::npos) {
      ADD_FAILURE() << "ip " << arguments << ": " << process.readAll().toStdString();
    }
    return ok;
  }

  std::string name_;
  bool ok_ = false;
  int holder_ = -1;
};

// The pairing listener gets no port: the sharing panel keeps its sentence, and the terminal and
// the log name the address, the reason, the range and what to do. The program stays up.
TEST_F(StartupErrors, NoPortForLocalConnectionsIsNamedWithWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  PortlessNamespace netns;
  ASSERT_TRUE(netns.ok());
  ASSERT_TRUE(netns.holdTheOnlyPort());
  const auto xvfb = XvfbServer::start({640, 480, {}});

  QProcess host;
  host.setProcessEnvironment(environmentFor(xvfb->displayName(), work_.path()));
  std::vector<std::string> out;
  test_support::collectOutputLines(host, out);
  std::string errors;
  QObject::connect(&host, &QProcess::readyReadStandardError, [&] { errors += host.readAllStandardError().toStdString(); });
  host.start("ip", {"netns", "exec", QString::fromStdString(netns.name()), QString(KV_HOST_BINARY), "--headless"});
  ASSERT_TRUE(host.waitForStarted(10'000));
  const std::string cause = "no port for local connections could be opened on " + std::string(PortlessNamespace::kAddress);
  const bool named = test_support::spinUntil([&] { return errors.find(cause) != std::string::npos; }, 30);
  const auto said = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
  EXPECT_TRUE(named) << "stderr:\n" << errors;
  for (const std::string part : {"Address already in use", "40123–40123", "net.ipv4.ip_local_port_range",
                                 "Close programs that hold many connections", "create an invitation again"}) {
    EXPECT_NE(errors.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << errors;
  }
  EXPECT_TRUE(said("error: Could not start local sharing. Check your network connection."));
  EXPECT_EQ(host.state(), QProcess::Running) << "stderr:\n" << errors;
  ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
  EXPECT_TRUE(host.waitForFinished(30'000));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << "stderr:\n" << errors;
}

}  // namespace
}  // namespace kv::shell
