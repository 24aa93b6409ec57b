// The Secret Service backend against a real gnome-keyring on a private session bus. Each test runs
// itself again as a child on that bus (libsecret keeps the first session bus it meets), with HOME in
// a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "platform/linux/secret_store.h"
#include "platform/secret_store.h"
#include "support/private_bus.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::platform {
namespace {

constexpr const char* kChildVariable = "PARLINO_SECRET_SERVICE_CHILD";
void round_trip() {
  linux_desktop::SecretServiceStore store;
  const std::string service = "parlino.auth";
  auto first = store.write(service, "device-id", "first value");
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(store.write(service, "device-id", "second value"));
  ASSERT_TRUE(store.write(service, "empty", ""));
  ASSERT_TRUE(store.write("other.auth", "device-id", "elsewhere"));

  EXPECT_EQ(get_secret(store, service, "device-id").value(), "second value");
  EXPECT_EQ(get_secret(store, service, "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(get_secret(store, "other.auth", "device-id").value(), "elsewhere");
  EXPECT_EQ(get_secret(store, service, "missing").value(), std::nullopt);

  ASSERT_TRUE(store.write(service, "bytes", "\xC3\x28"));
  EXPECT_EQ(get_secret(store, service, "bytes").error().message(), "the stored credential is not valid UTF-8");

  // Several items in one search: each as its own read gives it; the other service's item is not
  // among them (it would make "device-id" ambiguous).
  constexpr std::string_view kAccounts[] = {"device-id", "empty", "missing", "bytes", "device-id"};
  auto together = get_secrets(store, service, kAccounts);
  ASSERT_TRUE(together) << together.error().report();
  ASSERT_EQ(together->size(), std::size(kAccounts));
  for (std::size_t i = 0; i < std::size(kAccounts); ++i) {
    const auto alone = get_secret(store, service, kAccounts[i]);
    const auto& read = (*together)[i];
    ASSERT_EQ(read.has_value(), alone.has_value()) << kAccounts[i];
    if (alone) EXPECT_EQ(*read, *alone) << kAccounts[i];
    else EXPECT_EQ(read.error().report(), alone.error().report()) << kAccounts[i];
  }
  EXPECT_EQ((*together)[0].value(), "second value");

  EXPECT_TRUE(store.remove(service, "device-id"));
  EXPECT_TRUE(store.remove(service, "device-id"));
  EXPECT_EQ(get_secret(store, service, "device-id").value(), std::nullopt);
  EXPECT_EQ(get_secret(store, "other.auth", "device-id").value(), "elsewhere");
}

// A call of the Secret Service's own, for what the store does not do; none, with a failure, when
// it fails.
GVariant* secret_service_call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                              GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";

bool login_keyring_locked(GDBusConnection* bus) {
  GVariant* reply = secret_service_call(bus, kLoginKeyring, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

// An item of the store's schema in the service's session collection, which no lock reaches.
void store_in_session_collection(GDBusConnection* bus, const char* service, const char* account, const char* value) {
  GVariant* opened = secret_service_call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                         "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  ASSERT_TRUE(opened);
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "xdg:schema", "parlino.GenericPassword");
  g_variant_builder_add(&attrs, "{ss}", "service", service);
  g_variant_builder_add(&attrs, "{ss}", "account", account);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(account));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", g_variant_builder_end(&attrs));
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value, std::strlen(value), 1),
                                   "text/plain");
  GVariant* created = secret_service_call(bus, "/org/freedesktop/secrets/collection/session",
                                          "org.freedesktop.Secret.Collection", "CreateItem",
                                          g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&props), secret, TRUE));
  if (created) g_variant_unref(created);
  g_variant_unref(output);
  g_variant_unref(opened);
}

// Several items read together touch no other item of the service. The read's items are in the
// session collection and another item of the service is in the login keyring, locked: the read
// leaves it locked. (Reading the service's other items too, the account storage's read once
// failed when the sign-in deleted its pending item meanwhile.)
void items_read_together_alone() {
  GDBusConnection* bus = test::connect_to_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(bus);
  linux_desktop::SecretServiceStore store;
  const std::string service = "parlino.auth";
  ASSERT_TRUE(store.write(service, "browser-login-v1", "pending"));
  store_in_session_collection(bus, service.c_str(), "device-id", "the device");
  store_in_session_collection(bus, service.c_str(), "active-account", "the account");
  GVariant* locked = secret_service_call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                         g_variant_new("(@ao)", g_variant_new_objv(&kLoginKeyring, 1)));
  ASSERT_TRUE(locked);
  g_variant_unref(locked);
  ASSERT_TRUE(login_keyring_locked(bus));

  constexpr std::string_view kAccounts[] = {"device-id", "missing", "active-account"};
  auto together = get_secrets(store, service, kAccounts);
  ASSERT_TRUE(together) << together.error().report();
  ASSERT_EQ(together->size(), std::size(kAccounts));
  EXPECT_EQ((*together)[0].value(), "the device");
  EXPECT_EQ((*together)[1].value(), std::nullopt);
  EXPECT_EQ((*together)[2].value(), "the account");
  EXPECT_TRUE(login_keyring_locked(bus)) << "the read unlocked a keyring that holds none of its items";

  // While prompts are refused, every item of a read together that needs an unlock answers Locked,
  // the ones searched beside the caller's thread too, and an item that needs none is read. The
  // login keyring gets a password first, so that unlocking it takes a prompt.
  GVariant* opened = secret_service_call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                         "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  ASSERT_TRUE(opened);
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  auto secret = [&](const char* value) {
    return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value, std::strlen(value), 1), "text/plain");
  };
  GVariant* changed = secret_service_call(bus, "/org/freedesktop/secrets",
                                          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                          "ChangeWithMasterPassword",
                                          g_variant_new("(o@(oayays)@(oayays))", kLoginKeyring, secret(""), secret("pw")));
  if (changed) g_variant_unref(changed);
  g_variant_unref(output);
  g_variant_unref(opened);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(login_keyring_locked(bus));
  {
    SecretPromptsRefused no_prompts;
    constexpr std::string_view kLocked[] = {"browser-login-v1", "device-id", "browser-login-v1"};
    auto refused = get_secrets(store, service, kLocked);
    ASSERT_TRUE(refused) << refused.error().report();
    for (std::size_t i : {0u, 2u}) {
      ASSERT_FALSE((*refused)[i]) << i;
      const auto* kind = (*refused)[i].error().find<SecureStoreError>();
      ASSERT_TRUE(kind) << (*refused)[i].error().report();
      EXPECT_EQ(kind->reason_code(), "locked") << i << ": " << (*refused)[i].error().report();
    }
    EXPECT_EQ((*refused)[1].value(), "the device");
  }
  g_object_unref(bus);
}

// Runs this test binary again with only the test `name`, as a child on the session bus at `bus`.
testing::ProcessResult run_child(const std::string& bus, const std::string& name) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  test::TempDir home;
  testing::ProcessOptions options;
  options.environment = {
      {kChildVariable, "1"},
      {"HOME", home.path().string()},
      {"XDG_RUNTIME_DIR", home.path().string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  options.timeout_seconds = 60;
  return testing::run_process(self, {"--gtest_filter=SecretServiceStore." + name}, options);
}

// The child run passed its one test.
void expect_child_passed(const testing::ProcessResult& result) {
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << result.standard_output;
}

// The child run of `name` on a private bus served by gnome-keyring-daemon with `keyring`; none,
// with the reason, when no Secret Service can be started here.
std::optional<testing::ProcessResult> run_with_keyring(const std::string& name, test::LoginKeyring keyring,
                                                       std::string& why_not) {
  auto bus = test::PrivateBus::start(why_not);
  if (!bus) return std::nullopt;
  auto daemon = test::PrivateKeyring::start(bus->address(), keyring, why_not);
  if (!daemon) return std::nullopt;
  return run_child(bus->address(), name);
}

TEST(SecretServiceStore, RoundTripThroughARealSecretService) {
  if (std::getenv(kChildVariable)) {
    round_trip();
    return;
  }
  std::string why_not;
  auto result = run_with_keyring("RoundTripThroughARealSecretService", test::LoginKeyring::Unlocked, why_not);
  if (!result) GTEST_SKIP() << "no Secret Service can be started here: " << why_not;
  std::cout << "round trip ran through gnome-keyring-daemon on a private session bus\n";
  expect_child_passed(*result);
}

TEST(SecretServiceStore, ItemsReadTogetherTouchNoOtherItemOfTheService) {
  if (std::getenv(kChildVariable)) {
    items_read_together_alone();
    return;
  }
  std::string why_not;
  auto result = run_with_keyring("ItemsReadTogetherTouchNoOtherItemOfTheService", test::LoginKeyring::Unlocked, why_not);
  if (!result) GTEST_SKIP() << "no Secret Service can be started here: " << why_not;
  expect_child_passed(*result);
}

constexpr const char* kMuteServiceXml = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Owns the Secret Service name on the session bus with an object whose calls are never answered:
// they wait for a main context that nobody runs.
class MuteSecretService {
 public:
  MuteSecretService() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address) connection_ = test::connect_to_bus(address);
    if (!connection_) return;
    node_ = g_dbus_node_info_new_for_xml(kMuteServiceXml, nullptr);
    static const GDBusInterfaceVTable kNeverAnswers{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, GDBusMethodInvocation*,
           gpointer) {},
        nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/secrets", node_->interfaces[0],
                                                &kNeverAnswers, nullptr, nullptr, nullptr);
    owned_ = object_ != 0 && test::request_bus_name(connection_, "org.freedesktop.secrets");
  }
  ~MuteSecretService() {
    if (object_) g_dbus_connection_unregister_object(connection_, object_);
    if (node_) g_dbus_node_info_unref(node_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  bool owned() const { return owned_; }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  bool owned_ = false;
};

TEST(SecretServiceStore, AServiceThatNeverAnswersIsGivenUpOnInTime) {
  if (std::getenv(kChildVariable)) {
    MuteSecretService mute;
    ASSERT_TRUE(mute.owned());
    linux_desktop::SecretServiceStore store(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    auto written = store.write("parlino.auth", "device-id", "value");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "unlocking secure credential storage was cancelled or interrupted");
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the call ends at its limit, not at the bus's own time-out";
    return;
  }
  std::string why_not;
  auto bus = test::PrivateBus::start(why_not);
  if (!bus) GTEST_SKIP() << why_not;
  auto result = run_child(bus->address(), "AServiceThatNeverAnswersIsGivenUpOnInTime");
  expect_child_passed(result);
}

// A session bus on which nothing provides the Secret Service, as under a bare X server: every
// operation reports the service unavailable, never a locked keyring.
TEST(SecretServiceStore, WithoutASecretServiceTheStoreIsUnavailableNotLocked) {
  if (std::getenv(kChildVariable)) {
    linux_desktop::SecretServiceStore store;
    auto read = store.read("parlino.auth", "device-id");
    auto written = store.write("parlino.auth", "device-id", "value");
    auto removed = store.remove("parlino.auth", "device-id");
    for (const Error* error : {read ? nullptr : &read.error(), written ? nullptr : &written.error(),
                               removed ? nullptr : &removed.error()}) {
      ASSERT_TRUE(error) << "an operation succeeded without a Secret Service";
      const auto* kind = error->find<SecureStoreError>();
      ASSERT_TRUE(kind) << error->report();
      EXPECT_EQ(kind->reason_code(), "service_unavailable") << error->report();
      EXPECT_EQ(error->message(),
                "secure credential storage is unavailable; enable your operating system credential provider");
    }
    return;
  }
  std::string why_not;
  auto bus = test::PrivateBus::start(why_not);
  if (!bus) GTEST_SKIP() << why_not;
  auto result = run_child(bus->address(), "WithoutASecretServiceTheStoreIsUnavailableNotLocked");
  expect_child_passed(result);
}

// A keyring daemon with no keyring at all, as on a new machine: storing needs a prompt that creates
// the default keyring. Refused, the store finds no default keyring, which is not a locked one.
TEST(SecretServiceStore, WhilePromptsAreRefusedAStoreWithoutAKeyringHasNoDefaultCollection) {
  if (std::getenv(kChildVariable)) {
    linux_desktop::SecretServiceStore store;
    {
      SecretPromptsRefused no_prompts;
      const auto started = std::chrono::steady_clock::now();
      auto written = store.write("parlino.auth", "device-id", "value");
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(),
                "the default credential collection is unavailable; create or select a default keyring");
      const auto* kind = written.error().find<SecureStoreError>();
      ASSERT_TRUE(kind);
      EXPECT_EQ(kind->reason_code(), "default_collection_unavailable");
      EXPECT_NE(written.error().report().find("a prompt of the secret service was refused"), std::string::npos)
          << "creating the default keyring asked for a prompt: " << written.error().report();
      EXPECT_EQ(get_secret(store, "parlino.auth", "device-id").value(), std::nullopt) << "reading needs no prompt";
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "no prompt was waited for";
    }
    // The calls share one session with the service; outside the scope the same session prompts
    // (here for nothing: no prompter serves this bus).
    auto asked = store.write("parlino.auth", "device-id", "value");
    if (!asked) {
      EXPECT_EQ(asked.error().report().find("a prompt of the secret service was refused"), std::string::npos)
          << "a call that may prompt was refused: " << asked.error().report();
    }
    return;
  }
  EXPECT_FALSE(SecretPromptsRefused::active());
  {
    SecretPromptsRefused outer;
    {
      SecretPromptsRefused inner;
    }
    EXPECT_TRUE(SecretPromptsRefused::active()) << "scopes nest";
  }
  EXPECT_FALSE(SecretPromptsRefused::active());

  std::string why_not;
  auto result = run_with_keyring("WhilePromptsAreRefusedAStoreWithoutAKeyringHasNoDefaultCollection",
                                 test::LoginKeyring::None, why_not);
  if (!result) GTEST_SKIP() << "no Secret Service can be started here: " << why_not;
  expect_child_passed(*result);
}

}  // namespace
}  // namespace parlino::platform
