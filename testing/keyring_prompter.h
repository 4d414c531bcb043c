#pragma once

// GNOME Keyring's password prompts answered by the test: GCR's mock prompter stands in for the
// desktop's prompter on this process's session bus. The keyring daemon learns where to ask
// from GNOME_KEYRING_TEST_PROMPTER when it starts, so the prompter must be up before anything
// starts the daemon: run the test with tests/with-keyring.sh --bare (a private session bus
// whose daemon is started on the first Secret Service call, by the bus, with that variable).
//
// Every prompt the daemon shows must have been told its answer first; the mock prompter fails
// the process on one it was not told about.

#include <memory>
#include <optional>
#include <string>

namespace kv::test_support {

class KeyringPrompter {
 public:
  // The prompter, registered; nothing (and why in `failure`) when GCR's library or the session
  // bus is missing, or the daemon is already running.
  static std::unique_ptr<KeyringPrompter> start(std::string& failure);
  ~KeyringPrompter();
  KeyringPrompter(const KeyringPrompter&) = delete;
  KeyringPrompter& operator=(const KeyringPrompter&) = delete;

  // The next prompt is answered by typing `password` (an unlock, or a new keyring's password).
  void answerNextWith(const std::string& password);
  // The next prompt is cancelled, as a person dismissing it.
  void cancelNext();
  // Whether answers given above still wait for their prompts.
  bool stillExpecting() const;
  // Whether a prompt is open: shown, and its answer not given yet.
  bool isPrompting() const;
  // Every prompt stays open `milliseconds` before it is answered (0: answered at once).
  void holdPromptsFor(unsigned milliseconds);
  // Answers given above that no prompt took, used up here: each opens a prompt of the test's
  // own (an unlock of the keyring named `label`, or of the default one, locked first). Gives how
  // many there were, so a test that gave more answers than it allows prompts learns how many
  // prompts there were.
  int useUpAnswers(const std::string& label = {});

  // Unlocks the keyring named `label` (the default one when empty), as another program asking
  // for it would: the next prompt answers. False when it stayed locked.
  static bool unlockKeyring(const std::string& label);
  // Locks the keyring's default collection, as a login without automatic unlock leaves it.
  // False when it could not be locked.
  static bool lockDefaultCollection();
  // Ends the keyring daemon and drops this process's connection to it, as a new login or a
  // restarted daemon leaves things: the next Secret Service call starts a new daemon, which
  // loads the keyring files locked (asking this prompter). False when it could not be ended.
  // `signal` SIGKILL ends it as a crash would.
  static bool restartDaemon(int signal = 15);
  // The process id of the keyring daemon that owns the service's name on the bus; 0 when none.
  static unsigned daemonProcess();
  // Ends the keyring daemon with `signal`, as a crash (SIGKILL) would, and waits until it has
  // left the bus; this process's connection to it stays as it was. False when it could not be
  // ended.
  static bool endDaemon(int signal);
  // An item of another program (see storeOtherProgramItem) as another program reads it, by
  // the `secret-tool search` command, asking nothing: its secret, or nothing when it cannot be
  // read without unlocking its keyring.
  static std::optional<std::string> otherProgramSecret(const std::string& app);
  // Makes a keyring (collection) named `label`, whose password the next prompt asks for. Its
  // D-Bus path; empty when it could not be made.
  static std::string makeKeyring(const std::string& label);
  // Stores an item of another program in the keyring at `path`: attribute "app" = `app`.
  static bool storeOtherProgramItem(const std::string& path, const std::string& app, const std::string& secret);
  // Whether the keyring named `label` is locked; nothing when there is none.
  static std::optional<bool> keyringLocked(const std::string& label);
  // How many items in any keyring, locked or not, carry the attribute "service" = `service`.
  static int itemsWithService(const std::string& service);

 private:
  struct Library;
  explicit KeyringPrompter(std::unique_ptr<Library> library);
  std::unique_ptr<Library> library_;
};

}  // namespace kv::test_support
