#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/glib_handles.h"

namespace parlino::platform::linux_desktop {

namespace {

using Kind = SecureStoreError::Kind;

// Items are matched by their service and account only, as a generic password is: gnome-keyring
// cannot match the schema name ("xdg:schema") of an item in a locked keyring read from its file,
// so that a search naming it finds a locked item missing.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "parlino.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

Attributes attributes(std::string_view service, std::string_view account) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return table;
}

Kind kind_of(const GError* e) {
  if (e->domain == SECRET_ERROR) {
    switch (e->code) {
      case SECRET_ERROR_IS_LOCKED: return Kind::Locked;
      case SECRET_ERROR_NO_SUCH_OBJECT: return Kind::DefaultCollectionUnavailable;
      default: return Kind::BackendFailure;
    }
  }
  if (e->domain == G_IO_ERROR) {
    if (e->code == G_IO_ERROR_CANCELLED) return Kind::UnlockCancelled;
    if (e->code == G_IO_ERROR_PERMISSION_DENIED) return Kind::PermissionDenied;
    if (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_NOT_SUPPORTED) return Kind::Unavailable;
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: return Kind::PermissionDenied;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_ADDRESS_IN_USE:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NOT_SUPPORTED: return Kind::Unavailable;
      // The collection behind the "default" alias does not exist.
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_METHOD: return Kind::DefaultCollectionUnavailable;
      default: return Kind::BackendFailure;
    }
  }
  return Kind::BackendFailure;
}

Error to_error(GError* raw) {
  ErrorPtr e(raw);
  return secure_store_error(kind_of(e.get()), std::string(e->message ? e->message : ""));
}

// A cancellable that is cancelled once the limit has passed, unless released first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), timer_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!released_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    released_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread timer_;  // last: starts once the members it uses exist
};

// The service proxy of every call. A call made while prompts are refused on its thread (unlocking,
// creating the default keyring) fails with IS_LOCKED where the Secret Service would ask; any other
// call prompts as libsecret does. The calls here are synchronous, so a prompt runs on the thread of
// the call that needed it.
struct ParlinoService {
  SecretService parent;
};
struct ParlinoServiceClass {
  SecretServiceClass parent_class;
};
G_DEFINE_TYPE(ParlinoService, parlino_service, SECRET_TYPE_SERVICE)

constexpr const char* kPromptRefused = "a prompt of the secret service was refused";

SecretServiceClass* prompting_class() { return SECRET_SERVICE_CLASS(parlino_service_parent_class); }

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
  if (!SecretPromptsRefused::active())
    return prompting_class()->prompt_sync(self, prompt, cancellable, return_type, error);
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
  return nullptr;
}

// The task's result says whether the prompt was refused (its source tag) or which result the
// prompting parent gave.
void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  if (!SecretPromptsRefused::active())
    return prompting_class()->prompt_async(self, prompt, return_type, cancellable, callback, user_data);
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(prompt_async));
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
  g_object_unref(task);
}
GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
  if (G_IS_TASK(result) && g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(prompt_async))
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
  return prompting_class()->prompt_finish(self, result, error);
}

void parlino_service_init(ParlinoService*) {}
void parlino_service_class_init(ParlinoServiceClass* klass) {
  klass->parent_class.prompt_sync = prompt_sync;
  klass->parent_class.prompt_async = prompt_async;
  klass->parent_class.prompt_finish = prompt_finish;
}

// The process's one connection to the service, made by the first call and shared by every call
// after it. Its session for the secrets' transfer, which costs a key exchange, is opened once, by
// the first call that needs it (or ahead of its need, beside the searches of a read), and shared as
// libsecret shares its default session.
struct SharedSession {
  std::mutex mutex;
  SecretService* service = nullptr;  // owned
  std::mutex opening;  // held while a session for the secrets opens
};
SharedSession& shared_session() {
  static SharedSession* session = new SharedSession();  // left to the process's end, as libsecret's own
  return *session;
}

// The connection to the service; a bus without a Secret Service gives Unavailable. Callers that
// come while the first connects wait for it rather than make another.
Result<ServicePtr> connect(GCancellable* cancellable) {
  auto& shared = shared_session();
  std::lock_guard lock(shared.mutex);
  if (shared.service) return ServicePtr(static_cast<SecretService*>(g_object_ref(shared.service)));
  GError* error = nullptr;
  SecretService* service =
      secret_service_open_sync(parlino_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, &error);
  if (error) return fail(to_error(error));
  if (!service) return fail(secure_store_error(Kind::Unavailable));
  shared.service = static_cast<SecretService*>(g_object_ref(service));
  return ServicePtr(service);
}

// The error of a call that failed on `connection`. Unless the answer was a locked item, the
// session is let go, as the service may no longer know it (it restarted): the next call opens a
// new one.
Error call_failed(SecretService* connection, GError* raw) {
  SecretService* dropped = nullptr;
  if (kind_of(raw) != Kind::Locked) {
    auto& shared = shared_session();
    std::lock_guard lock(shared.mutex);
    if (shared.service == connection) std::swap(dropped, shared.service);
  }
  if (dropped) g_object_unref(dropped);
  return to_error(raw);
}

// The session that secrets travel in, opened once for the connection (a key exchange); callers that
// come while it opens wait for it rather than open another.
Result<void> ensure_session(SecretService* connection, GCancellable* cancellable) {
  std::lock_guard lock(shared_session().opening);
  if (secret_service_get_session_algorithms(connection)) return {};
  GError* error = nullptr;
  if (secret_service_ensure_session_sync(connection, cancellable, &error)) return {};
  if (error) return fail(call_failed(connection, error));
  return fail(secure_store_error(Kind::BackendFailure, std::string("no session with the secret service")));
}

// Whether the "default" alias names a collection; an error counts as one, so that only a service
// that answers "none" gives false.
bool has_default_collection(SecretService* service, GCancellable* cancellable) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  if (error) {
    g_error_free(error);
    return true;
  }
  if (!collection) return false;
  g_object_unref(collection);
  return true;
}

// Unlocking may prompt; an item that stays locked is reported as such rather than as missing. The
// one item's secret is loaded after the search, so that a search finding nothing needs no session.
constexpr auto kReadFlags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);

// What a read gives for the items a search over one account found, or for its error.
Result<std::optional<std::string>> value_of(SecretService* connection, GList* found, GError* error,
                                            GCancellable* cancellable) {
  ItemList items(found);
  if (error) return fail(call_failed(connection, error));
  if (!items) return std::optional<std::string>();
  if (items->next) return fail(secure_store_error(Kind::AmbiguousCredential));
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) return fail(secure_store_error(Kind::Locked));
  PARLINO_TRY(ensure_session(connection, cancellable));
  if (!secret_item_load_secret_sync(item, cancellable, &error)) {
    if (error) return fail(call_failed(connection, error));
    return fail(secure_store_error(Kind::BackendFailure, std::string("the item's secret could not be loaded")));
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return fail(secure_store_error(Kind::BackendFailure, std::string("the item's secret was not loaded")));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes ? bytes : "", length));
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service, std::string_view account) {
  Deadline deadline(call_limit_);
  ServicePtr connection = PARLINO_TRY(connect(deadline.cancellable()));
  GError* error = nullptr;
  auto attrs = attributes(service, account);
  GList* found =
      secret_service_search_sync(connection.get(), schema(), attrs.get(), kReadFlags, deadline.cancellable(), &error);
  return value_of(connection.get(), found, error, deadline.cancellable());
}

Result<SecretStore::ItemReads> SecretServiceStore::read_items(std::string_view service,
                                                             std::span<const std::string_view> accounts) {
  Deadline deadline(call_limit_);
  ServicePtr connection = PARLINO_TRY(connect(deadline.cancellable()));
  // The session for the secrets opens beside the searches, which need none; an error of its own
  // reaches the reads that need it, which open it again.
  std::jthread session_ahead;
  if (!secret_service_get_session_algorithms(connection.get()))
    session_ahead = std::jthread([&] { (void)ensure_session(connection.get(), deadline.cancellable()); });
  // Each item has a search of its own, exactly as `read` makes it, so that no other item of the
  // service (one being deleted meanwhile, say) can fail it; the searches run at once, each on a
  // thread of this call, which waits for all of them.
  ItemReads reads(accounts.size(), std::optional<std::string>());
  const bool quiet = SecretPromptsRefused::active();
  auto search = [&](std::size_t i) {
    // The caller's prompt rule holds on the threads beside it.
    std::optional<SecretPromptsRefused> no_prompts;
    if (quiet) no_prompts.emplace();
    GError* error = nullptr;
    auto attrs = attributes(service, accounts[i]);
    GList* found =
        secret_service_search_sync(connection.get(), schema(), attrs.get(), kReadFlags, deadline.cancellable(), &error);
    reads[i] = value_of(connection.get(), found, error, deadline.cancellable());
  };
  std::vector<std::jthread> others;
  others.reserve(accounts.size());
  for (std::size_t i = 1; i < accounts.size(); ++i) others.emplace_back(search, i);
  if (!accounts.empty()) search(0);
  others.clear();
  return reads;
}

Result<void> SecretServiceStore::write(std::string_view service, std::string_view account, std::string_view value) {
  Deadline deadline(call_limit_);
  ServicePtr connection = PARLINO_TRY(connect(deadline.cancellable()));
  GError* error = nullptr;
  auto attrs = attributes(service, account);
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  const std::string label = std::string(service) + " " + std::string(account);
  // Storing with the same attributes replaces the existing item's value.
  if (!secret_service_store_sync(connection.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 secret.get(), deadline.cancellable(), &error)) {
    if (!error) return fail(secure_store_error(Kind::BackendFailure));
    // A refused prompt that would have created the default keyring: there is nothing to unlock.
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) &&
        !has_default_collection(connection.get(), deadline.cancellable())) {
      ErrorPtr refused(error);
      return fail(secure_store_error(Kind::DefaultCollectionUnavailable, std::string(refused->message)));
    }
    return fail(call_failed(connection.get(), error));
  }
  return {};
}

Result<void> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  Deadline deadline(call_limit_);
  ServicePtr connection = PARLINO_TRY(connect(deadline.cancellable()));
  GError* error = nullptr;
  auto attrs = attributes(service, account);
  // False without an error means nothing matched, which is success.
  (void)secret_service_clear_sync(connection.get(), schema(), attrs.get(), deadline.cancellable(), &error);
  if (error) return fail(call_failed(connection.get(), error));
  return {};
}

}  // namespace parlino::platform::linux_desktop
