// The desktop keyring on Linux: the Secret Service on the session bus,
// through libsecret, with every call bounded in time.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/keyring.h"
#include "internal/platform/system.h"

namespace kestrova::platform::keyring {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kSettingsAttribute = "settings";

// The program's own schema: its one attribute is the settings folder, so
// that two folders keep two tokens.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.kestrova.Runner";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0].name = kSettingsAttribute;
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return x;
  }();
  return &s;
}

// The folder as one absolute name, however the caller spelled it.
std::string folderKey(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  return (ec ? dir : absolute).lexically_normal().string();
}

// A cancellable that a timer cancels at the deadline. libsecret's
// synchronous calls wait on D-Bus for as long as the service takes (a hung
// one, or a locked keyring whose unlock prompt nobody answers, takes for
// ever); cancelling ends them with an error at once.
class Bounded {
 public:
  explicit Bounded(std::chrono::milliseconds limit)
      : cancel_(g_cancellable_new()), end_(Clock::now() + limit), timer_([this] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_until(lock, end_, [this] { return done_; })) g_cancellable_cancel(cancel_);
        }) {}
  ~Bounded() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  GCancellable* Cancellable() const { return cancel_; }
  bool Expired() const { return g_cancellable_is_cancelled(cancel_) != FALSE; }
  int RemainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  GCancellable* cancel_;
  Clock::time_point end_;
  std::thread timer_;  // last: it reads the members above
};

// The failure of `step`, from GLib's error (freed here); a call cut off at
// the deadline, by the cancellable or by its own D-Bus timeout, whichever
// came first, is reported as the wait it ran out of, which is what the user
// can act on.
Error failure(std::string_view step, GError* err, const Bounded& bounded) {
  const bool late = bounded.Expired() ||
                    (err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  std::string why = late ? "no answer within " + std::to_string(kKeyringWait.count()) + " ms"
                    : err != nullptr ? std::string(err->message)
                                     : std::string("failed");
  if (err != nullptr) g_error_free(err);
  return Error("keyring " + std::string(step) + ": " + why,
               late ? ErrorKind::Timeout : ErrorKind::Plain);
}

// GLib starts a bus of its own ("autolaunch") when none is named; a keyring
// reached that way is not the desktop's, so without a named bus there is
// none to ask.
bool sessionBusNamed() {
  if (!Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = Getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  return !runtime.empty() && ::stat((fs::path(runtime) / "bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Bus = std::unique_ptr<GDBusConnection, Unref>;

// The session bus with a Secret Service that answers on it, asked only
// where a session bus is named (sessionBusNamed). The bus connection is the
// one that libsecret shares; GLib ends the whole program when that
// connection's bus goes away, unless told otherwise, and a run must not end
// because the desktop session's bus did.
Result<Bus> answeringService(const Bounded& bounded) {
  GError* err = nullptr;
  Bus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, bounded.Cancellable(), &err));
  if (!bus) return Fail(failure("bus", err, bounded));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  GVariant* pong = g_dbus_connection_call_sync(
      bus.get(), kServiceName, kServicePath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, bounded.RemainingMs(), bounded.Cancellable(), &err);
  if (pong == nullptr) return Fail(failure("service", err, bounded));
  g_variant_unref(pong);
  return bus;
}

}  // namespace

Result<Held> Lookup(const fs::path& dir) {
  // Without a bus there is nothing to wait for, not even a timer's thread.
  if (!sessionBusNamed()) return Fail("keyring: no session bus");
  const Bounded bounded(kKeyringWait);
  auto bus = answeringService(bounded);
  if (!bus) return Fail(bus.error());
  GError* err = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, bounded.Cancellable(), &err);
  if (service == nullptr) return Fail(failure("service", err, bounded));
  // A search without SECRET_SEARCH_UNLOCK reports locked items as they are
  // and loads the secrets of the others only.
  const std::string key = folderKey(dir);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>(kSettingsAttribute),
                      const_cast<char*>(key.c_str()));
  GList* items = secret_service_search_sync(
      service, schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      bounded.Cancellable(), &err);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (err != nullptr) {
    g_list_free_full(items, g_object_unref);
    return Fail(failure("lookup", err, bounded));
  }
  Held held;
  for (GList* l = items; l != nullptr && !held.secret; l = l->next) {
    SecretItem* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      held.locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    held.secret = std::string(data, size);
    secret_value_unref(value);  // libsecret wipes its copy
  }
  g_list_free_full(items, g_object_unref);
  if (held.secret) held.locked = false;
  return held;
}

Result<> Store(const fs::path& dir, std::string_view token) {
  // Without a bus there is nothing to wait for, not even a timer's thread.
  if (!sessionBusNamed()) return Fail("keyring: no session bus");
  const Bounded bounded(kKeyringWait);
  auto bus = answeringService(bounded);
  if (!bus) return Fail(bus.error());
  const std::string key = folderKey(dir);
  const std::string label = "Kestrova runner token (" + key + ")";
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()),
                                        "text/plain");
  GError* err = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, bounded.Cancellable(), &err,
      kSettingsAttribute, key.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || err != nullptr) return Fail(failure("store", err, bounded));
  return {};
}

Result<> Clear(const fs::path& dir) {
  // Without a bus there is nothing to wait for, not even a timer's thread.
  if (!sessionBusNamed()) return Fail("keyring: no session bus");
  const Bounded bounded(kKeyringWait);
  auto bus = answeringService(bounded);
  if (!bus) return Fail(bus.error());
  GError* err = nullptr;
  (void)secret_password_clear_sync(schema(), bounded.Cancellable(), &err, kSettingsAttribute,
                                   folderKey(dir).c_str(), nullptr);
  if (err != nullptr) return Fail(failure("clear", err, bounded));
  return {};
}

}  // namespace kestrova::platform::keyring
