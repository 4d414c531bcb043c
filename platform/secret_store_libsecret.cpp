#include "platform/secret_store_libsecret.h"

// The D-Bus path calls (secret-paths.h) tell a dismissed new-keyring prompt from a failure;
// libsecret marks them unstable, though they have not changed since 0.x.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/worker_queue.h"

namespace kv::platform {

struct SecretStoreLibsecret::Asking {
  bool may_prompt = true;
  // Set by the call when a prompt it opened was dismissed.
  bool dismissed = false;
  // Set by the store when it gave the call up: the call asks and writes nothing more.
  const std::atomic<bool>* given_up = nullptr;

  bool over() const { return given_up && given_up->load(); }
};

namespace {

using Asking = SecretStoreLibsecret::Asking;
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Our items' attributes; `flags` says whether a search also matches the schema's name.
SecretSchema schemaWith(SecretSchemaFlags flags) {
  return {"dev.kestrelvane.Secret",
          flags,
          {
              {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
          },
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = schemaWith(SECRET_SCHEMA_NONE);
  return &kSchema;
}

// The same attributes without the schema's name. Items are written with that name (older
// builds read them by it), but a keyring loaded locked from its file does not know the name of
// a locked item and matches none on it; it does match the attributes themselves.
const SecretSchema* anyNameSchema() {
  static const SecretSchema kSchema = schemaWith(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &kSchema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The attribute table borrows the query's strings; it must not outlive the query.
Attributes attributesOf(const SecretQuery& query) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("store"),
                      const_cast<char*>(query.protected_store ? "protected" : "legacy"));
  return table;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

enum class Lookup { found, missing, locked, failed };

// Unlocks every item with the query's attributes, whatever schema name the keyring knows of it:
// the service asks the person for the password of each keyring holding one (and of no other),
// and the call waits for the answer. `locked` when one stays locked (its prompt dismissed),
// `missing` when none is left locked.
Lookup unlockMatches(SecretService* service, const SecretQuery& query, Asking& asking) {
  if (asking.over()) return Lookup::failed;
  auto attributes = attributesOf(query);
  const int flags = SECRET_SEARCH_ALL | (asking.may_prompt ? SECRET_SEARCH_UNLOCK : 0);
  GError* raw_error = nullptr;
  GList* items = secret_service_search_sync(service, anyNameSchema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &raw_error);
  Error error(raw_error);
  if (error) return Lookup::failed;
  Lookup result = Lookup::missing;
  for (GList* each = items; each; each = each->next) {
    if (secret_item_get_locked(SECRET_ITEM(each->data))) result = Lookup::locked;
  }
  g_list_free_full(items, g_object_unref);
  if (result == Lookup::locked && asking.may_prompt) asking.dismissed = true;
  return result;
}

struct Found {
  Lookup state = Lookup::missing;
  Object<SecretItem> item;  // set when `found`
};

// The first item the query names. Locked items are asked to be unlocked first, and the call
// waits for the person's answer to the keyring's prompt: a locked item is not a missing one,
// and one that stays locked (the prompt dismissed) is `locked`, never `missing`. Once unlocked,
// the item is ours only when it carries our schema's name. `with_secret` loads its value too.
Found findItem(SecretService* service, const SecretQuery& query, bool with_secret, Asking& asking) {
  if (const Lookup unlocked = unlockMatches(service, query, asking); unlocked != Lookup::missing) return {unlocked, {}};
  if (asking.over()) return {Lookup::failed, {}};
  auto attributes = attributesOf(query);
  const int flags = (asking.may_prompt ? SECRET_SEARCH_UNLOCK : 0) | (with_secret ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* raw_error = nullptr;
  GList* items = secret_service_search_sync(service, schema(), attributes.get(), static_cast<SecretSearchFlags>(flags),
                                            nullptr, &raw_error);
  Error error(raw_error);
  if (error) return {Lookup::failed, {}};
  if (!items) return {Lookup::missing, {}};
  Found found{Lookup::locked, {}};
  if (!secret_item_get_locked(SECRET_ITEM(items->data))) {
    found.state = Lookup::found;
    found.item.reset(SECRET_ITEM(g_object_ref(items->data)));
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

// The default collection, unlocked: made when there is none yet (the service asks for the new
// keyring's password) and unlocked when it is locked (the service asks for its password).
// Nothing, with `status` set, when that fails or the person dismisses the prompt (or may not be
// asked: kSecretLocked).
Object<SecretCollection> unlockedDefaultCollection(SecretService* service, SecretStatus& status, Asking& asking) {
  GCancellable* const cancel = nullptr;  // never cancelled: that would withdraw a prompt
  status = kSecretIoError;
  if (asking.over()) return nullptr;
  GError* raw_error = nullptr;
  Object<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw_error));
  Error error(raw_error);
  if (error || asking.over()) return nullptr;
  if (!collection || secret_collection_get_locked(collection.get())) {
    if (!asking.may_prompt) {
      status = kSecretLocked;
      return nullptr;
    }
  }
  if (!collection) {
    // No keyring yet: the service asks the person to choose its password. A dismissed prompt
    // gives no collection (the root path) and no error.
    Attributes properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                        g_variant_ref_sink(g_variant_new_string("Default keyring")));
    gchar* path = secret_service_create_collection_dbus_path_sync(
        service, properties.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, cancel, &raw_error);
    error.reset(raw_error);
    const bool made = path && g_strcmp0(path, "/") != 0;
    if (made) {
      collection.reset(secret_collection_new_for_dbus_path_sync(service, path, SECRET_COLLECTION_NONE, cancel,
                                                                &raw_error));
      error.reset(raw_error);
    }
    g_free(path);
    if (!collection) {
      if (!made && !error) {
        status = kSecretLocked;
        asking.dismissed = true;
      }
      return nullptr;
    }
  }
  if (secret_collection_get_locked(collection.get())) {
    if (asking.over()) return nullptr;
    GList one{collection.get(), nullptr, nullptr};
    const gint unlocked = secret_service_unlock_sync(service, &one, cancel, nullptr, &raw_error);
    error.reset(raw_error);
    if (error) return nullptr;
    if (unlocked < 1) {
      status = kSecretLocked;
      asking.dismissed = true;
      return nullptr;
    }
  }
  status = kSecretSuccess;
  return collection;
}

// The process's connection to the service (shared by libsecret), or nothing.
Object<SecretService> connectedService() {
  GError* raw_error = nullptr;
  Object<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
  Error error(raw_error);
  return error ? nullptr : std::move(service);
}

// D-Bus carries attribute values as UTF-8 strings without NUL.
bool isCarriable(const SecretQuery& query) {
  auto ok = [](const std::string& text) {
    return text.find('\0') == std::string::npos && isValidUtf8(text);
  };
  return ok(query.service) && ok(query.account);
}

std::string labelOf(const SecretQuery& query) {
  return "Kestrelvane: " + query.service + " (" + query.account + (query.protected_store ? ")" : ", legacy)");
}

using Secret = std::unique_ptr<SecretValue, ValueUnref>;

// The value as the item keeps it: Base64 text.
Secret secretOf(const Bytes& value) {
  std::string text = base64Encode(value);
  Secret secret(secret_value_new(text.c_str(), -1, "text/plain"));
  OPENSSL_cleanse(text.data(), text.size());
  return secret;
}

// Creates the item in the default collection (which the service may ask to make or unlock
// first). `replace` lets the service replace an item with the same attributes there.
SecretStatus createInDefaultCollection(SecretService* service, const SecretQuery& query, const Bytes& value,
                                       bool replace, Asking& asking) {
  SecretStatus status = kSecretIoError;
  const auto collection = unlockedDefaultCollection(service, status, asking);
  if (!collection) return status;
  if (asking.over()) return kSecretIoError;
  const auto secret = secretOf(value);
  auto attributes = attributesOf(query);
  GError* raw_error = nullptr;
  Object<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                  labelOf(query).c_str(), secret.get(),
                                                  replace ? SECRET_ITEM_CREATE_REPLACE : SECRET_ITEM_CREATE_NONE,
                                                  nullptr, &raw_error));
  Error error(raw_error);
  if (item && !error) return kSecretSuccess;
  return error ? kSecretIoError : kSecretLocked;  // no item and no error: its prompt was dismissed
}

SecretStatus statusOf(Lookup lookup) {
  switch (lookup) {
    case Lookup::found:
      return kSecretSuccess;
    case Lookup::missing:
      return kSecretItemNotFound;
    case Lookup::locked:
      return kSecretLocked;
    case Lookup::failed:
      break;
  }
  return kSecretIoError;
}

// The owner of the service's name on the bus, as one call's watch sees it.
struct OwnerWatch {
  bool known = false;  // the bus answered who owns the name
  std::string owner;   // empty while nobody does
  bool left = false;   // an owner seen here left the bus (it ended, or gave the name up)
  bool released = false;  // the watch let go of this
};

void ownerAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* watch = static_cast<OwnerWatch*>(data);
  watch->known = true;
  watch->owner = owner;
}

void ownerVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* watch = static_cast<OwnerWatch*>(data);
  watch->known = true;
  if (!watch->owner.empty()) watch->left = true;
  watch->owner.clear();
}

}  // namespace

struct SecretStoreLibsecret::Call {
  explicit Call(Work work) : work(std::move(work)), context(g_main_context_new()) {}
  ~Call() { g_main_context_unref(context); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Work work;
  Asking asking;
  std::atomic<bool> given_up{false};
  // The caller's: it watches the service's name there, and is woken when the call is done.
  GMainContext* context;
  SecretStatus status = kSecretIoError;  // written before `done`
  std::atomic<bool> done{false};
};

SecretStoreLibsecret::SecretStoreLibsecret() = default;

SecretStoreLibsecret::~SecretStoreLibsecret() = default;

void SecretStoreLibsecret::cancelWaits() {
  ended_ = true;
  std::lock_guard lock(waiting_mutex_);
  if (waiting_) g_main_context_wakeup(waiting_->context);
}

void SecretStoreLibsecret::askAgain() { quiet_ = Quiet::no; }

SecretStatus SecretStoreLibsecret::withService(Work work) {
  if (ended_) return kSecretIoError;
  GError* raw_error = nullptr;
  Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  Error error(raw_error);
  if (!bus) {
    logWarning("secrets", "the keyring cannot be reached: no session bus ({})", error ? error->message : "");
    return kSecretIoError;
  }

  const Quiet quiet = quiet_;
  auto call = std::make_shared<Call>(std::move(work));
  call->asking.may_prompt = quiet == Quiet::no;
  call->asking.given_up = &call->given_up;
  {
    std::lock_guard lock(waiting_mutex_);
    waiting_ = call;
  }
  g_main_context_push_thread_default(call->context);
  auto* watch = new OwnerWatch;
  const guint watch_id = g_bus_watch_name_on_connection(
      bus.get(), kSecretServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE, ownerAppeared, ownerVanished, watch,
      [](gpointer data) { static_cast<OwnerWatch*>(data)->released = true; });
  while (!watch->known && !ended_) g_main_context_iteration(call->context, TRUE);

  std::thread thread;
  if (!ended_) {
    // Another daemon than the last call's: libsecret's connection (its session with the old
    // daemon) is of no use to this one.
    if (!last_owner_.empty() && watch->owner != last_owner_) {
      logInfo("secrets", "the keyring's service was restarted since its last call: connecting to it afresh");
      secret_service_disconnect();
    }
    thread = std::thread([call] {
      pthread_setname_np(pthread_self(), "keyring-call");
      const auto service = connectedService();
      call->status = service ? call->work(service.get(), call->asking) : kSecretIoError;
      call->work = nullptr;
      call->done = true;
      g_main_context_wakeup(call->context);
    });
    while (!call->done && !watch->left && !ended_) g_main_context_iteration(call->context, TRUE);
  }

  SecretStatus status = kSecretIoError;
  if (call->done) {
    thread.join();
    status = call->status;
    if (!watch->owner.empty()) last_owner_ = watch->owner;
    // One prompt per thing the person does: once they dismiss one, nothing asks again until
    // they act anew (askAgain).
    if (call->asking.dismissed) quiet_ = Quiet::dismissed;
    // Asking nothing since the service left: the keyring stayed locked because of that, not
    // because the person said no.
    if (status == kSecretLocked && quiet == Quiet::service_left) status = kSecretServiceGone;
  } else if (thread.joinable()) {
    // Left where it waits (most likely on a prompt, which stays for the person), never
    // cancelled: a cancelled call withdraws its prompt, and that can take the daemon down.
    call->given_up = true;
    thread.detach();
    if (watch->left) {
      logWarning("secrets",
                 "the keyring's service left the bus while a call waited on it: the call is given up, and the next "
                 "one connects to the service afresh");
      secret_service_disconnect();
      last_owner_.clear();
      quiet_ = Quiet::service_left;
      status = kSecretServiceGone;
    } else {
      logWarning("secrets",
                 "the program ends while a keyring call waits, most likely on its password prompt: the prompt is left "
                 "to the person, and the call given up");
    }
  }

  {
    std::lock_guard lock(waiting_mutex_);
    waiting_.reset();
  }
  g_bus_unwatch_name(watch_id);
  // The watch lets go of `watch` in this context; a watch still waiting for the bus's first
  // answer (only at the program's end) keeps it.
  while (!watch->released && g_main_context_iteration(call->context, FALSE)) {
  }
  if (watch->released) delete watch;
  g_main_context_pop_thread_default(call->context);
  return status;
}

SecretStatus SecretStoreLibsecret::add(const SecretQuery& query, const Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  return withService([query, value](SecretService* service, Asking& asking) {
    // Only a keyring holding an item with these attributes is asked to unlock, and then the one
    // the item goes to: an unrelated keyring is never asked for its password.
    const Found found = findItem(service, query, false, asking);
    if (found.state != Lookup::missing) return found.state == Lookup::found ? kSecretDuplicateItem : statusOf(found.state);
    // Created, never replaced: should another item with these attributes have appeared since
    // the lookup, it keeps its value.
    return createInDefaultCollection(service, query, value, false, asking);
  });
}

SecretStatus SecretStoreLibsecret::replace(const SecretQuery& query, const Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  return withService([query, value](SecretService* service, Asking& asking) {
    const Found found = findItem(service, query, false, asking);
    if (found.state == Lookup::missing) return createInDefaultCollection(service, query, value, true, asking);
    if (found.state != Lookup::found) return statusOf(found.state);
    if (asking.over()) return kSecretIoError;
    // In place, in the keyring that holds it: the item is never without a value.
    GError* raw_error = nullptr;
    const gboolean set = secret_item_set_secret_sync(found.item.get(), secretOf(value).get(), nullptr, &raw_error);
    Error error(raw_error);
    return set && !error ? kSecretSuccess : kSecretIoError;
  });
}

SecretStatus SecretStoreLibsecret::copy(const SecretQuery& query, Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  // The call's own, since a call given up may still finish later.
  auto read = std::make_shared<Bytes>();
  const SecretStatus status = withService([query, read](SecretService* service, Asking& asking) {
    const Found found = findItem(service, query, true, asking);
    if (found.state != Lookup::found) return statusOf(found.state);
    Secret secret(secret_item_get_secret(found.item.get()));
    const gchar* text = secret ? secret_value_get_text(secret.get()) : nullptr;
    if (!text) return kSecretIoError;
    std::string copied = text;
    auto decoded = base64Decode(copied);
    OPENSSL_cleanse(copied.data(), copied.size());
    if (!decoded) return kSecretIoError;
    *read = std::move(*decoded);
    return kSecretSuccess;
  });
  if (status == kSecretSuccess) value = std::move(*read);
  return status;
}

SecretStatus SecretStoreLibsecret::remove(const SecretQuery& query) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  return withService([query](SecretService* service, Asking& asking) {
    switch (unlockMatches(service, query, asking)) {
      case Lookup::locked:
        return kSecretLocked;
      case Lookup::failed:
        return kSecretIoError;
      case Lookup::found:
      case Lookup::missing:
        break;
    }
    if (asking.over()) return kSecretIoError;
    auto attributes = attributesOf(query);
    GError* raw_error = nullptr;
    const gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &raw_error);
    Error error(raw_error);
    if (error) return kSecretIoError;
    return removed ? kSecretSuccess : kSecretItemNotFound;
  });
}

namespace {

constexpr int kProbeTimeoutMs = 1000;

// The session bus address GDBus would use, without its last resort of launching a new bus.
std::string sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

bool busHasName(GDBusConnection* connection, const char* method, bool list) {
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      list ? nullptr : g_variant_new("(s)", kSecretServiceName), nullptr, G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs,
      nullptr, &raw_error);
  Error error(raw_error);
  if (!reply) return false;
  bool found = false;
  if (list) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (g_strcmp0(name, kSecretServiceName) == 0) found = true;
    }
    g_variant_iter_free(names);
  } else {
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    found = has_owner;
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool secretServiceAvailable() {
  const std::string address = sessionBusAddress();
  if (address.empty()) return false;

  // Connecting has no timeout of its own; a bus that accepts but never answers must not hang
  // start-up, so a watchdog cancels the attempt.
  GCancellable* cancellable = g_cancellable_new();
  GError* raw_error = nullptr;
  GDBusConnection* connection = nullptr;
  {
    SerialQueue watchdog("kestrelvane.secret-probe");
    watchdog.post_after(kProbeTimeoutMs / 1000.0, [cancellable] { g_cancellable_cancel(cancellable); });
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &raw_error);
    // Leaving the scope drops the cancel when it is not due yet, or waits for it.
  }
  g_object_unref(cancellable);
  Error error(raw_error);
  if (!connection) return false;

  const bool available =
      busHasName(connection, "NameHasOwner", false) || busHasName(connection, "ListActivatableNames", true);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return available;
}

}  // namespace kv::platform
