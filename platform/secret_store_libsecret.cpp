#include "platform/secret_store_libsecret.h"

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

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "dev.kestrelvane.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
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

enum class Lookup { found, missing, failed };

Lookup lookup(const SecretQuery& query, std::string* base64) {
  auto attributes = attributesOf(query);
  GError* raw_error = nullptr;
  gchar* password = secret_password_lookupv_sync(schema(), attributes.get(), nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (error) return Lookup::failed;
  if (!password) return Lookup::missing;
  if (base64) *base64 = password;
  secret_password_free(password);  // wipes it
  return Lookup::found;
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

}  // namespace

SecretStatus SecretStoreLibsecret::add(const SecretQuery& query, const Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  switch (lookup(query, nullptr)) {
    case Lookup::found:
      return kSecretDuplicateItem;
    case Lookup::failed:
      return kSecretIoError;
    case Lookup::missing:
      break;
  }
  std::string text = base64Encode(value);
  auto attributes = attributesOf(query);
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_storev_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      labelOf(query).c_str(), text.c_str(), nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  OPENSSL_cleanse(text.data(), text.size());
  return stored && !error ? kSecretSuccess : kSecretIoError;
}

SecretStatus SecretStoreLibsecret::copy(const SecretQuery& query, Bytes& value) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  std::string text;
  switch (lookup(query, &text)) {
    case Lookup::missing:
      return kSecretItemNotFound;
    case Lookup::failed:
      return kSecretIoError;
    case Lookup::found:
      break;
  }
  auto decoded = base64Decode(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!decoded) return kSecretIoError;
  value = std::move(*decoded);
  return kSecretSuccess;
}

SecretStatus SecretStoreLibsecret::remove(const SecretQuery& query) {
  if (!isCarriable(query)) return kSecretIoError;
  std::lock_guard lock(mutex_);
  auto attributes = attributesOf(query);
  GError* raw_error = nullptr;
  const gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (error) return kSecretIoError;
  return removed ? kSecretSuccess : kSecretItemNotFound;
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
  std::unique_ptr<GError, ErrorFree> error(raw_error);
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
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!connection) return false;

  const bool available =
      busHasName(connection, "NameHasOwner", false) || busHasName(connection, "ListActivatableNames", true);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return available;
}

}  // namespace kv::platform
