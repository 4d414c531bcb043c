#include "platform/secret_store_libsecret.h"

// The D-Bus path calls (secret-paths.h) tell a dismissed new-keyring prompt from a failure;
// libsecret marks them unstable, though they have not changed since 0.x.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/encoding.h"
#include "platform/text.h"
#include "platform/worker_queue.h"

namespace kv::platform {
namespace {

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

// How one call of the store may talk to the person: whether it may open a prompt at all, what
// cancels it, and whether a prompt it opened was dismissed.
struct Asking {
  GCancellable* cancel = nullptr;
  bool may_prompt = true;
  bool dismissed = false;
};

// Unlocks every item with the query's attributes, whatever schema name the keyring knows of it:
// the service asks the person for the password of each keyring holding one (and of no other),
// and the call waits for the answer. `locked` when one stays locked (its prompt dismissed),
// `missing` when none is left locked.
Lookup unlockMatches(SecretService* service, const SecretQuery& query, Asking& asking) {
  auto attributes = attributesOf(query);
  const int flags = SECRET_SEARCH_ALL | (asking.may_prompt ? SECRET_SEARCH_UNLOCK : 0);
  GError* raw_error = nullptr;
  GList* items = secret_service_search_sync(service, anyNameSchema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), asking.cancel, &raw_error);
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
  auto attributes = attributesOf(query);
  const int flags = (asking.may_prompt ? SECRET_SEARCH_UNLOCK : 0) | (with_secret ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* raw_error = nullptr;
  GList* items = secret_service_search_sync(service, schema(), attributes.get(), static_cast<SecretSearchFlags>(flags),
                                            asking.cancel, &raw_error);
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
  GCancellable* cancel = asking.cancel;
  GError* raw_error = nullptr;
  Object<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw_error));
  Error error(raw_error);
  status = kSecretIoError;
  if (error) return nullptr;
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
Object<SecretService> connectedService(GCancellable* cancel) {
  GError* raw_error = nullptr;
  Object<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &raw_error));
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
  const auto secret = secretOf(value);
  auto attributes = attributesOf(query);
  GError* raw_error = nullptr;
  Object<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                  labelOf(query).c_str(), secret.get(),
                                                  replace ? SECRET_ITEM_CREATE_REPLACE : SECRET_ITEM_CREATE_NONE,
                                                  asking.cancel, &raw_error));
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

}  // namespace

SecretStoreLibsecret::SecretStoreLibsecret() : cancellable_(g_cancellable_new()) {}

SecretStoreLibsecret::~SecretStoreLibsecret() { g_object_unref(cancellable_); }

void SecretStoreLibsecret::cancelWaits() { g_cancellable_cancel(cancellable_); }

void SecretStoreLibsecret::askAgain() { prompt_dismissed_ = false; }

template <typename Call>
SecretStatus SecretStoreLibsecret::withService(Call call) {
  Asking asking{cancellable_, !prompt_dismissed_};
  const auto service = connectedService(cancellable_);
  const SecretStatus status = service ? call(service.get(), asking) : kSecretIoError;
  // One prompt per thing the person does: once they dismiss one, nothing asks again until
  // they act anew (askAgain).
  if (asking.dismissed) prompt_dismissed_ = true;
  return status;
}

SecretStatus SecretStoreLibsecret::add(const SecretQuery& query, const Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  return withService([&](SecretService* service, Asking& asking) {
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
  return withService([&](SecretService* service, Asking& asking) {
    const Found found = findItem(service, query, false, asking);
    if (found.state == Lookup::missing) return createInDefaultCollection(service, query, value, true, asking);
    if (found.state != Lookup::found) return statusOf(found.state);
    // In place, in the keyring that holds it: the item is never without a value.
    GError* raw_error = nullptr;
    const gboolean set = secret_item_set_secret_sync(found.item.get(), secretOf(value).get(), asking.cancel, &raw_error);
    Error error(raw_error);
    return set && !error ? kSecretSuccess : kSecretIoError;
  });
}

SecretStatus SecretStoreLibsecret::copy(const SecretQuery& query, Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  return withService([&](SecretService* service, Asking& asking) {
    const Found found = findItem(service, query, true, asking);
    if (found.state != Lookup::found) return statusOf(found.state);
    Secret secret(secret_item_get_secret(found.item.get()));
    const gchar* text = secret ? secret_value_get_text(secret.get()) : nullptr;
    if (!text) return kSecretIoError;
    std::string copied = text;
    auto decoded = base64Decode(copied);
    OPENSSL_cleanse(copied.data(), copied.size());
    if (!decoded) return kSecretIoError;
    value = std::move(*decoded);
    return kSecretSuccess;
  });
}

SecretStatus SecretStoreLibsecret::remove(const SecretQuery& query) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  return withService([&](SecretService* service, Asking& asking) {
    switch (unlockMatches(service, query, asking)) {
      case Lookup::locked:
        return kSecretLocked;
      case Lookup::failed:
        return kSecretIoError;
      case Lookup::found:
      case Lookup::missing:
        break;
    }
    auto attributes = attributesOf(query);
    GError* raw_error = nullptr;
    const gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), asking.cancel, &raw_error);
    Error error(raw_error);
    if (error) return kSecretIoError;
    return removed ? kSecretSuccess : kSecretItemNotFound;
  });
}

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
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
