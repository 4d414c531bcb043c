// Moving a portable copy into ~/Applications, in a temporary home: the real file system and
// Trash, with the dialogs and the launcher faked (and, where a test needs it, one file
// operation made to fail).

#include "app/shell/install_location.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kv::shell {
namespace {

namespace fs = std::filesystem;

extern "C" char** environ;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bundle folder whose program file holds `version`.
void makeBundle(const fs::path& folder, const std::string& version) {
  write(folder / kProgramName, version);
  write(folder / "resources" / "icons" / "scan.svg", "<svg/>");
  write(folder / kBundleMarker, "");
}

// The real file operations, in a log, with copies failing on demand.
class RecordingFiles : public InstallFilesLinux {
 public:
  std::vector<std::string> log;
  bool fail_copy = false;
  bool copyTree(const fs::path& from, const fs::path& to, std::string& error) override {
    log.push_back("copy " + to.string());
    if (fail_copy) {
      error = "No space left on device";
      return false;
    }
    return InstallFilesLinux::copyTree(from, to, error);
  }
  bool swapInto(const fs::path& from, const fs::path& to, std::string& error) override {
    log.push_back("swap " + from.string() + " " + to.string());
    return InstallFilesLinux::swapInto(from, to, error);
  }
  bool moveToTrash(const fs::path& path, std::string& error) override {
    log.push_back("trash " + path.string() + " holding " + read(path / kProgramName));
    return InstallFilesLinux::moveToTrash(path, error);
  }
};

class FakeDialogs : public InstallDialogs {
 public:
  int asked = 0;
  std::vector<std::string> failures;
  std::vector<bool> answers;  // "Try Again" (true) or "Quit" per failure alert; Quit when none left
  void askToMove() override { ++asked; }
  bool moveFailed(const std::string& text) override {
    failures.push_back(text);
    const bool again = failures.size() <= answers.size() && answers[failures.size() - 1];
    return again;
  }
};

class FakeLauncher : public InstallLauncher {
 public:
  std::vector<fs::path> started;
  int failures_left = 0;
  bool start(const fs::path& program, std::string& error) override {
    started.push_back(program);
    if (failures_left > 0) {
      --failures_left;
      error = "Exec format error";
      return false;
    }
    return true;
  }
};

class StubbornProcesses : public InstallProcesses {
 public:
  std::vector<pid_t> asked;
  std::vector<pid_t> runningFrom(const fs::path&) override { return {4242}; }
  void askToQuit(pid_t pid) override { asked.push_back(pid); }
  bool waitForExit(pid_t, double) override { return false; }
};

class InstallLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-install-home-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    home_ = pattern;
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    location_.home = home_;
    location_.running_folder = home_ / "Downloads" / "Kestrelvane";
    makeBundle(location_.running_folder, "new");
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(home_);
  }

  MoveOutcome run(InstallProcesses& processes) {
    return moveToApplicationsIfNeeded(location_, files_, processes, dialogs_, launcher_);
  }
  fs::path trash() const { return home_ / ".local" / "share" / "Trash" / "files"; }
  std::vector<std::string> trashed() const {
    std::vector<std::string> versions;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(trash(), error)) versions.push_back(read(entry.path() / kProgramName));
    std::sort(versions.begin(), versions.end());
    return versions;
  }
  // Nothing is left beside the installed copy but the copy itself.
  std::vector<std::string> applicationsFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(location_.applicationsFolder())) names.push_back(entry.path().filename());
    return names;
  }

  fs::path home_;
  std::string saved_home_;
  InstallLocation location_;
  RecordingFiles files_;
  FakeDialogs dialogs_;
  FakeLauncher launcher_;
  InstallProcessesLinux processes_;
};

TEST_F(InstallLocationTest, OnlyAPortableCopyOutsideApplicationsOffersToMove) {
  struct Case {
    const char* what;
    fs::path folder;
    bool marker;
    bool offers;
  };
  const fs::path apps = home_ / "Applications";
  fs::create_directories(home_ / "links");
  makeBundle(apps / "Other name", "x");
  fs::create_symlink(apps / "Other name", home_ / "links" / "through-a-link");
  const Case cases[] = {
      {"download folder", home_ / "Downloads" / "Kestrelvane", true, true},
      {"build tree (no marker)", home_ / "src" / "build" / "app" / "shell", false, false},
      {"system install", "/usr/lib/kestrelvane", true, false},
      {"optional install", "/opt/Kestrelvane", true, false},
      {"in Applications under another name", apps / "Other name", true, false},
      {"reached through a link into Applications", home_ / "links" / "through-a-link", true, false},
      {"nested below Applications", apps / "Tools" / "Kestrelvane", true, true},
  };
  for (const Case& c : cases) {
    if (c.marker && !fs::exists(c.folder) && c.folder.string().rfind(home_.string(), 0) == 0) makeBundle(c.folder, "x");
    InstallLocation location{home_, c.folder};
    // A system path is judged by its name alone: fake its marker.
    struct MarkerFiles : RecordingFiles {
      bool marker = false;
      bool exists(const fs::path& path) override {
        return path.filename() == kBundleMarker && path.string().rfind("/tmp/", 0) != 0 ? marker
                                                                                          : RecordingFiles::exists(path);
      }
    } files;
    files.marker = c.marker;
    EXPECT_EQ(shouldOfferMove(location, files), c.offers) << c.what;
  }
  // Only the installed copy itself is offered to the permission guide.
  makeBundle(location_.destination(), "old");
  EXPECT_EQ(installedCopy(InstallLocation{home_, location_.destination()}, files_), location_.destination());
  EXPECT_EQ(installedCopy(InstallLocation{home_, apps / "Other name"}, files_), std::nullopt);
  EXPECT_EQ(installedCopy(location_, files_), std::nullopt);
  InstallLocation installed{home_, apps / "Other name"};
  EXPECT_EQ(moveToApplicationsIfNeeded(installed, files_, processes_, dialogs_, launcher_), MoveOutcome::stay);
  EXPECT_EQ(dialogs_.asked, 0);
}

TEST_F(InstallLocationTest, CopiesBesideTheDestinationSwapsThenTrashesTheOldCopyAndRelaunches) {
  makeBundle(location_.destination(), "old");
  EXPECT_EQ(run(processes_), MoveOutcome::relaunched);
  EXPECT_EQ(dialogs_.asked, 1);
  EXPECT_TRUE(dialogs_.failures.empty());
  EXPECT_EQ(read(location_.destination() / kProgramName), "new");
  EXPECT_TRUE(fs::exists(location_.destination() / "resources" / "icons" / "scan.svg"));
  ASSERT_EQ(files_.log.size(), 4u);
  // The copy goes to a temporary folder beside the destination, then is swapped in; the old
  // copy goes to the Trash only after that, then the folder it ran from.
  const fs::path staged = fs::path(files_.log[0].substr(5));
  EXPECT_EQ(staged.parent_path().parent_path(), location_.applicationsFolder());
  EXPECT_EQ(files_.log[1], "swap " + staged.string() + " " + location_.destination().string());
  EXPECT_EQ(files_.log[2], "trash " + staged.string() + " holding old");
  EXPECT_EQ(files_.log[3], "trash " + location_.running_folder.string() + " holding new");
  EXPECT_EQ(trashed(), (std::vector<std::string>{"new", "old"}));
  EXPECT_FALSE(fs::exists(location_.running_folder));
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Kestrelvane"});
  EXPECT_EQ(launcher_.started, std::vector<fs::path>{location_.destination() / kProgramName});
}

TEST_F(InstallLocationTest, AFirstInstallNeedsNoSwapPartner) {
  EXPECT_EQ(run(processes_), MoveOutcome::relaunched);
  EXPECT_EQ(read(location_.destination() / kProgramName), "new");
  EXPECT_EQ(trashed(), std::vector<std::string>{"new"});
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Kestrelvane"});
}

TEST_F(InstallLocationTest, AFailedCopyLeavesTheInstalledCopyAndShowsTheErrorAlert) {
  makeBundle(location_.destination(), "old");
  files_.fail_copy = true;
  dialogs_.answers = {true};  // "Try Again" once, then "Quit"
  EXPECT_EQ(run(processes_), MoveOutcome::quit);
  EXPECT_EQ(dialogs_.asked, 2);  // "Try Again" shows the first alert again
  ASSERT_EQ(dialogs_.failures.size(), 2u);
  EXPECT_EQ(dialogs_.failures[0],
            "Drag Kestrelvane into the Applications folder in Finder, then open it from there.\n\nNo space left on device");
  EXPECT_EQ(read(location_.destination() / kProgramName), "old");
  EXPECT_TRUE(trashed().empty());
  EXPECT_TRUE(fs::exists(location_.running_folder));
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Kestrelvane"});
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(InstallLocationTest, ARelaunchThatFailsShowsTheAlertInsteadOfEnding) {
  launcher_.failures_left = 1;
  dialogs_.answers = {true};
  EXPECT_EQ(run(processes_), MoveOutcome::relaunched);  // the second start worked
  ASSERT_EQ(dialogs_.failures.size(), 1u);
  EXPECT_NE(dialogs_.failures[0].find("\n\nExec format error"), std::string::npos);
  EXPECT_EQ(launcher_.started.size(), 2u);

  launcher_.failures_left = 1;
  launcher_.started.clear();
  dialogs_ = FakeDialogs{};
  location_.running_folder = home_ / "Desktop" / "Kestrelvane";
  makeBundle(location_.running_folder, "newer");
  EXPECT_EQ(run(processes_), MoveOutcome::quit);  // "Quit" on the alert: not reported as relaunched
  EXPECT_EQ(dialogs_.failures.size(), 1u);
}

TEST_F(InstallLocationTest, ARunningInstalledCopyIsAskedToQuitAndWaitedFor) {
  // A program that ends on SIGTERM, running from the installed copy.
  fs::create_directories(location_.destination());
  fs::copy_file("/bin/sleep", location_.destination() / kProgramName);
  write(location_.destination() / kBundleMarker, "");
  pid_t child = 0;
  const std::string program = (location_.destination() / kProgramName).string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 100 && processes_.runningFrom(location_.destination()).empty(); ++i) usleep(10000);
  EXPECT_EQ(processes_.runningFrom(location_.destination()), std::vector<pid_t>{child});
  EXPECT_EQ(run(processes_), MoveOutcome::relaunched);
  int status = 0;
  EXPECT_TRUE(waitpid(child, &status, WNOHANG) == child || errno == ECHILD);  // ended (reaped by the wait)
  EXPECT_EQ(read(location_.destination() / kProgramName), "new");
}

TEST_F(InstallLocationTest, ACopyThatDoesNotQuitIsReportedAndLeftInstalled) {
  makeBundle(location_.destination(), "old");
  StubbornProcesses stubborn;
  EXPECT_EQ(run(stubborn), MoveOutcome::quit);
  EXPECT_EQ(stubborn.asked, std::vector<pid_t>{4242});
  ASSERT_EQ(dialogs_.failures.size(), 1u);
  EXPECT_NE(dialogs_.failures[0].find("did not quit"), std::string::npos);
  EXPECT_EQ(read(location_.destination() / kProgramName), "old");
  EXPECT_TRUE(files_.log.empty());  // nothing was copied or trashed
}

TEST_F(InstallLocationTest, ACopyOnRemovableStorageIsCopiedAndLeftInPlace) {
  struct Removable : RecordingFiles {
    bool isOnRemovableOrReadOnlyStorage(const fs::path&) override { return true; }
  } files;
  EXPECT_EQ(moveToApplicationsIfNeeded(location_, files, processes_, dialogs_, launcher_), MoveOutcome::relaunched);
  EXPECT_TRUE(fs::exists(location_.running_folder));
  EXPECT_TRUE(trashed().empty());
  InstallFilesLinux linux_files;
  EXPECT_TRUE(linux_files.isOnRemovableOrReadOnlyStorage("/media/usb/Kestrelvane"));
  EXPECT_TRUE(linux_files.isOnRemovableOrReadOnlyStorage("/run/media/ann/disk/Kestrelvane"));
  EXPECT_FALSE(linux_files.isOnRemovableOrReadOnlyStorage(home_));
}

}  // namespace
}  // namespace kv::shell
