#include "testing/keyring_prompter.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace kv::test_support {
namespace {

constexpr const char* kKeyringService = "org.freedesktop.secrets";

// Whether the session bus already has a keyring (which would not ask this prompter).
bool keyringRunning(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kKeyringService), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Makes the bus start the daemon with `name` as its prompter.
bool tellActivationEnvironment(GDBusConnection* bus, const char* name) {
  GVariantBuilder environment;
  g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&environment, "{ss}", "GNOME_KEYRING_TEST_PROMPTER", name);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
      g_variant_new("(a{ss})", &environment), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The process id of the daemon that owns the keyring's name on the bus; 0 when none does.
guint32 keyringProcess(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", kKeyringService), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// A connection of the test's own with every keyring loaded: the one libsecret shares with the
// code under test keeps none loaded, whose cached states nobody would refresh.
SecretService* privateService() {
  return static_cast<SecretService*>(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                              SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr));
}

}  // namespace

// The mock prompter's calls, from the library the keyring's own packages install (its
// development headers are not needed for these few documented functions).
struct KeyringPrompter::Library {
  void* handle = nullptr;
  const char* (*start)() = nullptr;
  void (*stop)() = nullptr;
  void (*expect_password_ok)(const char* password, const char* first_property, ...) = nullptr;
  void (*expect_password_cancel)() = nullptr;
  int (*is_expecting)() = nullptr;
  int (*is_prompting)() = nullptr;
  void (*set_delay_msec)(unsigned) = nullptr;

  ~Library() {
    if (handle) dlclose(handle);
  }
  bool load() {
    handle = dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    return find(start, "gcr_mock_prompter_start") && find(stop, "gcr_mock_prompter_stop") &&
           find(expect_password_ok, "gcr_mock_prompter_expect_password_ok") &&
           find(expect_password_cancel, "gcr_mock_prompter_expect_password_cancel") &&
           find(is_expecting, "gcr_mock_prompter_is_expecting") &&
           find(is_prompting, "gcr_mock_prompter_is_prompting") &&
           find(set_delay_msec, "gcr_mock_prompter_set_delay_msec");
  }
  template <typename F>
  bool find(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    return function != nullptr;
  }
};

std::unique_ptr<KeyringPrompter> KeyringPrompter::start(std::string& failure) {
  auto library = std::make_unique<Library>();
  if (!library->load()) {
    failure = "GCR's mock prompter (libgcr-base-3.so.1) is not installed";
    return nullptr;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    failure = "no session bus";
    return nullptr;
  }
  const bool running = keyringRunning(bus);
  const char* name = running ? nullptr : library->start();
  const bool told = name && tellActivationEnvironment(bus, name);
  g_object_unref(bus);
  if (running) {
    failure = "a keyring already runs on this bus: it would not ask this prompter";
    return nullptr;
  }
  if (!told) {
    if (name) library->stop();
    failure = "the prompter could not be registered on the session bus";
    return nullptr;
  }
  setenv("GNOME_KEYRING_TEST_PROMPTER", name, 1);
  return std::unique_ptr<KeyringPrompter>(new KeyringPrompter(std::move(library)));
}

KeyringPrompter::KeyringPrompter(std::unique_ptr<Library> library) : library_(std::move(library)) {}

KeyringPrompter::~KeyringPrompter() { library_->stop(); }

void KeyringPrompter::answerNextWith(const std::string& password) {
  library_->expect_password_ok(password.c_str(), nullptr);
}

void KeyringPrompter::cancelNext() { library_->expect_password_cancel(); }

bool KeyringPrompter::stillExpecting() const { return library_->is_expecting() != 0; }

bool KeyringPrompter::isPrompting() const { return library_->is_prompting() != 0; }

void KeyringPrompter::holdPromptsFor(unsigned milliseconds) { library_->set_delay_msec(milliseconds); }

namespace {

// The keyring named `label` (the default one when empty) on `service`; nothing when none is.
SecretCollection* collectionNamed(SecretService* service, const std::string& label) {
  if (label.empty()) {
    return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                            nullptr);
  }
  SecretCollection* collection = nullptr;
  GList* collections = secret_service_get_collections(service);
  for (GList* each = collections; each && !collection; each = each->next) {
    gchar* name = secret_collection_get_label(SECRET_COLLECTION(each->data));
    if (label == name) collection = SECRET_COLLECTION(g_object_ref(each->data));
    g_free(name);
  }
  g_list_free_full(collections, g_object_unref);
  return collection;
}

}  // namespace

int KeyringPrompter::useUpAnswers(const std::string& label) {
  int unused = 0;
  for (; stillExpecting() && unused < 20; ++unused) {
    SecretService* service = privateService();
    if (!service) break;
    SecretCollection* collection = collectionNamed(service, label);
    if (collection) {
      GList one{collection, nullptr, nullptr};
      GError* error = nullptr;
      secret_service_lock_sync(service, &one, nullptr, nullptr, &error);
      if (error) g_clear_error(&error);
      secret_service_unlock_sync(service, &one, nullptr, nullptr, &error);
      if (error) g_error_free(error);
      g_object_unref(collection);
    }
    g_object_unref(service);
    if (!collection) break;
  }
  return unused;
}

bool KeyringPrompter::unlockKeyring(const std::string& label) {
  SecretService* service = privateService();
  if (!service) return false;
  SecretCollection* collection = collectionNamed(service, label);
  bool unlocked = false;
  if (collection) {
    GList one{collection, nullptr, nullptr};
    unlocked = secret_service_unlock_sync(service, &one, nullptr, nullptr, nullptr) == 1;
    g_object_unref(collection);
  }
  g_object_unref(service);
  return unlocked;
}

bool KeyringPrompter::lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection) {
    GList one{collection, nullptr, nullptr};
    locked = secret_service_lock_sync(service, &one, nullptr, nullptr, &error) == 1;
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

unsigned KeyringPrompter::daemonProcess() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  const guint32 pid = keyringProcess(bus);
  g_object_unref(bus);
  return pid;
}

bool KeyringPrompter::endDaemon(int signal) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const guint32 pid = keyringProcess(bus);
  // None running (it ended by itself) is as good as ended.
  bool ended = pid == 0 || ::kill(static_cast<pid_t>(pid), signal) == 0;
  // The daemon leaves the bus as it exits; its files are written at every change.
  for (int waited = 0; ended && keyringRunning(bus); ++waited) {
    if (waited == 1000) ended = false;  // ten seconds
    else g_usleep(10 * 1000);
  }
  g_object_unref(bus);
  return ended;
}

bool KeyringPrompter::restartDaemon(int signal) {
  const bool ended = endDaemon(signal);
  secret_service_disconnect();
  return ended;
}

std::optional<std::string> KeyringPrompter::otherProgramSecret(const std::string& app) {
  // Without --unlock, the command prints the secret of an unlocked item only.
  const std::string command = "secret-tool search app '" + app + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string said;
  char chunk[512];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out)) > 0;) said.append(chunk, got);
  ::pclose(out);
  const std::string key = "\nsecret = ";
  const auto at = said.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  return said.substr(start, said.find('\n', start) - start);
}

int KeyringPrompter::itemsWithService(const std::string& service) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!secrets) {
    g_error_free(error);
    return -1;
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  GList* items = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  const int count = error ? -1 : static_cast<int>(g_list_length(items));
  if (error) g_error_free(error);
  g_list_free_full(items, g_object_unref);
  g_object_unref(secrets);
  return count;
}

std::string KeyringPrompter::makeKeyring(const std::string& label) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return {};
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_create_sync(service, label.c_str(), nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
  std::string path;
  if (collection) {
    path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return path;
}

bool KeyringPrompter::storeOtherProgramItem(const std::string& path, const std::string& app,
                                            const std::string& secret) {
  static const SecretSchema kOtherProgram = {
      "org.example.OtherProgram", SECRET_SCHEMA_NONE, {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(&kOtherProgram, path.c_str(), "another program's item",
                                                     secret.c_str(), nullptr, &error, "app", app.c_str(), nullptr);
  if (error) g_error_free(error);
  return stored;
}

std::optional<bool> KeyringPrompter::keyringLocked(const std::string& label) {
  SecretService* service = privateService();
  if (!service) return std::nullopt;
  std::optional<bool> locked;
  GList* collections = secret_service_get_collections(service);
  for (GList* each = collections; each; each = each->next) {
    auto* collection = SECRET_COLLECTION(each->data);
    gchar* name = secret_collection_get_label(collection);
    if (label == name) locked = secret_collection_get_locked(collection);
    g_free(name);
  }
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return locked;
}

}  // namespace kv::test_support
