/*
 * Works out where the program's config, data, state, cache and logs live, and creates those
 * directories for their owner alone. create_app_directory takes a snapshot of the environment,
 * then follows either the test root or an XDG base with the product id added. Both ways create
 * what is missing and then check the directory itself, but a normal directory is tightened to mode
 * 0700 while a test directory with another mode is refused.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/utf8.h"

namespace parlino::platform::paths {
namespace {

namespace fs = std::filesystem;

// Texts holding {} are format strings and need fmt::runtime where they are used; those ending in a
// space are prefixes that the path follows.
constexpr std::string_view kNoXdgBase = "neither {} nor HOME names an absolute directory";
constexpr std::string_view kUnsafeProductId = "product_id contains characters that are unsafe for a private application directory";
constexpr std::string_view kHomeRequired = "an absolute HOME directory is required to locate Parlino user data";
constexpr std::string_view kCreateFailed = "failed to create private Parlino directory ";
constexpr std::string_view kCreateDirectoryFailed = "failed to create directory ";
constexpr std::string_view kInspectFailed = "failed to inspect Parlino directory ";
constexpr std::string_view kNotRealDirectory = "Parlino private directory must be a real directory: ";
constexpr std::string_view kRestrictFailed = "failed to restrict Parlino directory {} to its owner";
constexpr std::string_view kTestRootInvalid = "PARLINO_TEST_DATA_ROOT must be an absolute path without parent traversal";
constexpr std::string_view kTestRootProduct = "PARLINO_TEST_DATA_ROOT requires the canonical parlino product identity";
constexpr std::string_view kTestRootUnresolvable = "cannot resolve PARLINO_TEST_DATA_ROOT";
constexpr std::string_view kTestCreateFailed = "cannot create PARLINO_TEST_DATA_ROOT private directory ";
constexpr std::string_view kTestInspectFailed = "cannot inspect PARLINO_TEST_DATA_ROOT directory ";
constexpr std::string_view kTestNotPrivate =
    "PARLINO_TEST_DATA_ROOT directory must be a real directory owned by the current user with mode 0700: ";
constexpr std::string_view kTestProductId = "parlino";

constexpr mode_t kPrivateMode = 0700;

// For error texts only: a Linux path is plain bytes and need not be valid UTF-8.
std::string display(const fs::path& path) { return utf8::lossy(path.native()); }

// Keeps unset apart from empty. An empty PARLINO_TEST_DATA_ROOT still selects the test branch,
// where it fails as not absolute instead of falling back to the user's real directories.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Creates `path` and its missing parents, each new one with mode 0700 (as reduced by the umask).
// Returns 0 or the errno of the failure.
int make_directories(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateMode) == 0) return 0;
  // EEXIST tells only that the name is taken, perhaps by a file or a link; ensure_private_dir and
  // ensure_isolated_test_directory look at the type afterwards.
  if (errno == EEXIST) return 0;
  // Only a missing parent is worth the recursion. With just /a present, /a/b/c fails with ENOENT,
  // the call for /a/b succeeds, and the second mkdir below makes c.
  if (errno != ENOENT) return errno;
  const fs::path parent = path.parent_path();
  // Ends the recursion where no parent is left: a relative path's first component, or the root,
  // which is its own parent.
  if (parent.empty() || parent == path) return ENOENT;
  if (int err = make_directories(parent); err != 0) return err;
  // EEXIST counts as success here too, since another process may have made the directory in the
  // meantime.
  if (::mkdir(path.c_str(), kPrivateMode) == 0 || errno == EEXIST) return 0;
  return errno;
}

// An XDG base directory from the environment, or HOME joined with the fallback; a relative or empty
// variable is ignored.
fs::path xdg_base(const std::optional<std::string>& variable, const fs::path& home, std::string_view fallback) {
  if (variable && !variable->empty() && fs::path(*variable).is_absolute()) return fs::path(*variable);
  return home / fallback;
}

// Logs sit below the state directory: with HOME=/home/u, no XDG_STATE_HOME and the id parlino they
// go to /home/u/.local/state/parlino/logs.
fs::path normal_location(const Environment& env, const fs::path& home, std::string_view product_id,
                         AppDirectoryKind kind) {
  switch (kind) {
    case AppDirectoryKind::Config:
      return xdg_base(env.xdg_config_home, home, ".config") / product_id;
    case AppDirectoryKind::Data:
      return xdg_base(env.xdg_data_home, home, ".local/share") / product_id;
    case AppDirectoryKind::State:
      return xdg_base(env.xdg_state_home, home, ".local/state") / product_id;
    case AppDirectoryKind::Cache:
      return xdg_base(env.xdg_cache_home, home, ".cache") / product_id;
    case AppDirectoryKind::Logs:
      return xdg_base(env.xdg_state_home, home, ".local/state") / product_id / "logs";
  }
  fatal("unknown application directory kind");
}

// The first call is there for its checks alone, so a bad root or product id fails before anything
// is created. The root must exist before fs::canonical can resolve it, and the final path is then
// built again from the resolved root. Root, product directory and kind directory are each checked
// in turn, parent before child.
Result<fs::path> create_test_directory(const fs::path& root, std::string_view product_id, AppDirectoryKind kind) {
  (void)PARLINO_TRY(test_directory_for(root, product_id, kind));
  PARLINO_TRY(ensure_isolated_test_directory(root));
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail(os_error(ec.value()).context(kTestRootUnresolvable));
  PARLINO_TRY(ensure_isolated_test_directory(canonical / kTestProductId));
  fs::path directory = PARLINO_TRY(test_directory_for(canonical, product_id, kind));
  PARLINO_TRY(ensure_isolated_test_directory(directory));
  return directory;
}

}  // namespace

// Makes sure the id is a single plain path component: ".." fails on its first character and "a/b"
// on the slash. The ranges are ASCII and don't depend on the locale.
bool is_safe_product_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view test_root_name(AppDirectoryKind kind) {
  switch (kind) {
    case AppDirectoryKind::Config: return "config";
    case AppDirectoryKind::Data: return "data";
    case AppDirectoryKind::State: return "state";
    case AppDirectoryKind::Cache: return "cache";
    case AppDirectoryKind::Logs: return "logs";
  }
  fatal("unknown application directory kind");
}

Environment Environment::read() {
  return Environment{
      .home = env("HOME"),
      .test_data_root = env("PARLINO_TEST_DATA_ROOT"),
      .xdg_config_home = env("XDG_CONFIG_HOME"),
      .xdg_data_home = env("XDG_DATA_HOME"),
      .xdg_state_home = env("XDG_STATE_HOME"),
      .xdg_cache_home = env("XDG_CACHE_HOME"),
  };
}

// HOME matters only when the variable is unset, empty or relative. With a usable variable a
// missing HOME is harmless, because xdg_base returns before it joins the empty path.
Result<fs::path> xdg_base_directory(const char* variable, std::string_view home_relative) {
  const char* home = std::getenv("HOME");
  const char* value = std::getenv(variable);
  const bool usable = value && fs::path(value).is_absolute();
  if (!usable && (!home || !fs::path(home).is_absolute())) return fail(fmt::format(fmt::runtime(kNoXdgBase), variable));
  return xdg_base(value ? std::optional<std::string>(value) : std::nullopt, home ? fs::path(home) : fs::path(), home_relative);
}

// Outside a test this is the base shared by all applications, without the product id and without
// creating anything; under a test root it is the product's own directory, already created. Every
// kind but Data gets the config base.
Result<fs::path> desktop_integration_directory(std::string_view product_id, AppDirectoryKind kind) {
  if (Environment::read().test_data_root) return create_app_directory(product_id, kind);
  return kind == AppDirectoryKind::Data ? xdg_base_directory("XDG_DATA_HOME", ".local/share")
                                        : xdg_base_directory("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> create_app_directory(std::string_view product_id, AppDirectoryKind kind) {
  const Environment environment = Environment::read();
  // Checked before the id becomes part of any path, in both branches.
  if (!is_safe_product_id(product_id)) return fail(kUnsafeProductId);
  if (environment.test_data_root) return create_test_directory(*environment.test_data_root, product_id, kind);
  // HOME is required here even when the XDG variable for this kind is absolute, unlike in
  // xdg_base_directory.
  if (!environment.home || !fs::path(*environment.home).is_absolute()) return fail(kHomeRequired);
  fs::path directory = normal_location(environment, *environment.home, product_id, kind);
  PARLINO_TRY(ensure_private_dir(directory));
  return directory;
}

Result<void> ensure_private_dir(const fs::path& path) {
  // Missing parents are created with mode 0700 too, but parents that exist keep their mode; only
  // `path` itself is restricted below.
  if (int err = make_directories(path); err != 0)
    return fail(os_error(err).context(fmt::format("{}{}", kCreateFailed, display(path))));
  // The mode is changed through a descriptor of the directory itself, so a link put in its place
  // after the check cannot redirect the change.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // The lstat finds what the errno alone would hide, such as an unreadable regular file that
    // fails with a permission error.
    if (err == ELOOP || err == ENOTDIR || (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)))
      return fail(fmt::format("{}{}", kNotRealDirectory, display(path)));
    return fail(os_error(err).context(fmt::format("{}{}", kInspectFailed, display(path))));
  }
  // Needed although mkdir asked for 0700: the directory may have existed with a wider mode, or the
  // umask may have taken bits away.
  const int changed = ::fchmod(fd, kPrivateMode);
  // Taken before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (changed != 0) return fail(os_error(err).context(fmt::format(fmt::runtime(kRestrictFailed), display(path))));
  return {};
}

// Unlike ensure_private_dir, leaves the mode of an existing directory alone.
Result<void> create_directories_private(const fs::path& path) {
  if (int err = make_directories(path); err != 0)
    return fail(os_error(err).context(fmt::format("{}{}", kCreateDirectoryFailed, display(path))));
  return {};
}

// Only computes the path and touches no disk, so create_test_directory can call it before and
// after resolving the root. /tmp/a/../b is refused although it is absolute.
Result<fs::path> test_directory_for(const fs::path& root, std::string_view product_id, AppDirectoryKind kind) {
  bool traversal = false;
  for (const auto& component : root)
    if (component == "..") traversal = true;
  if (!root.is_absolute() || traversal) return fail(kTestRootInvalid);
  if (product_id != kTestProductId) return fail(kTestRootProduct);
  return root / kTestProductId / test_root_name(kind);
}

Result<void> ensure_isolated_test_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing path is created; other failures, such as a parent that may not be searched,
    // are reported.
    if (errno != ENOENT) return fail(os_error(errno).context(fmt::format("{}{}", kTestInspectFailed, display(path))));
    if (int err = make_directories(path); err != 0)
      return fail(os_error(err).context(fmt::format("{}{}", kTestCreateFailed, display(path))));
  }
  // Reads the state again so that a new directory passes the same test as an old one; a umask that
  // removes owner bits makes it fail.
  if (::lstat(path.c_str(), &st) != 0)
    return fail(os_error(errno).context(fmt::format("{}{}", kTestInspectFailed, display(path))));
  // lstat describes a link itself, so a link to a good directory is refused. The mask keeps the
  // setuid, setgid and sticky bits, so mode 02700 doesn't pass as 0700.
  const bool private_dir = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == kPrivateMode;
  if (!private_dir) return fail(fmt::format("{}{}", kTestNotPrivate, display(path)));
  return {};
}

}  // namespace parlino::platform::paths
