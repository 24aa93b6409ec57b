#include "config/toml_file.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/utf8.h"

namespace parlino::config::detail {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string position(const toml::node& node) {
  const auto& begin = node.source().begin;
  return fmt::format("line {}, column {}", begin.line, begin.column);
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer: return fmt::format("integer {}", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("float {}", node.as_floating_point()->get());
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean true" : "boolean false";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

Result<std::optional<ConfigSource>> source_from_environment(std::initializer_list<std::string_view> variables) {
  for (const std::string_view variable : variables) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (!value) continue;
    if (*value == '\0')
      return fail(Error(fmt::format("{} is set but empty", variable)).context(std::string(kReadFailed)));
    return std::optional<ConfigSource>(ConfigSource{value, variable});
  }
  return std::optional<ConfigSource>();
}

Result<std::string> read_text(const ConfigSource& source) {
  const auto with_path = [&] { return fmt::format("{}{}", kReadFailed, display_path(source.path)); };
  const auto refused = [&](std::string_view why) {
    const std::string cause = source.variable.empty() ? fmt::format("the file is {}", why)
                                                      : fmt::format("{} names a file that is {}", source.variable, why);
    return fail(Error(cause).context(with_path()));
  };
  // Non-blocking, so that opening a FIFO without a writer does not wait.
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error(errno).context(with_path()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno).context(with_path()));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  const auto too_large = [&] { return refused(fmt::format("larger than {} bytes", kMaxConfigBytes)); };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxConfigBytes) return too_large();
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context(with_path()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) return too_large();  // grew while being read
  }
  if (!utf8::is_valid(text)) return fail(Error(kNotUtf8).context(with_path()));
  return text;
}

Result<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return fail(fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column));
  }
}

std::string TableReader::path_of(std::string_view key) const {
  return prefix_.empty() ? std::string(key) : fmt::format("{}.{}", prefix_, key);
}

Error TableReader::invalid(std::string_view key, const toml::node& node, std::string_view expected) const {
  return Error(fmt::format("invalid value for `{}` at {}: expected {}, found {}", path_of(key), position(node),
                           expected, describe(node)));
}

Result<const toml::node*> TableReader::required(std::string_view key) const {
  if (const toml::node* node = find(key)) return node;
  const std::string where = prefix_.empty() ? "at the top level" : fmt::format("in `{}`", prefix_);
  return fail(fmt::format("missing key `{}` {}", key, where));
}

Result<std::string> TableReader::string(std::string_view key) const {
  const toml::node* node = PARLINO_TRY(required(key));
  if (const auto* s = node->as_string()) return s->get();
  return fail(invalid(key, *node, "a string"));
}

Result<bool> TableReader::boolean(std::string_view key) const {
  const toml::node* node = PARLINO_TRY(required(key));
  if (const auto* b = node->as_boolean()) return b->get();
  return fail(invalid(key, *node, "a boolean"));
}

Result<std::uint64_t> TableReader::unsigned_value(std::string_view key, const toml::node& node, std::uint64_t max,
                                                  std::string_view expected) const {
  const auto* integer = node.as_integer();
  if (!integer || integer->get() < 0 || static_cast<std::uint64_t>(integer->get()) > max)
    return fail(invalid(key, node, expected));
  return static_cast<std::uint64_t>(integer->get());
}

Result<std::uint64_t> TableReader::u64(std::string_view key) const {
  const toml::node* node = PARLINO_TRY(required(key));
  return unsigned_value(key, *node, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

Result<std::uint32_t> TableReader::u32(std::string_view key) const {
  const toml::node* node = PARLINO_TRY(required(key));
  const auto value =
      PARLINO_TRY(unsigned_value(key, *node, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(value);
}

Result<std::optional<std::uint64_t>> TableReader::optional_u64(std::string_view key) const {
  if (!find(key)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(PARLINO_TRY(u64(key)));
}

Result<std::vector<std::string>> TableReader::string_list(std::string_view key) const {
  const toml::node* node = PARLINO_TRY(required(key));
  const auto* array = node->as_array();
  if (!array) return fail(invalid(key, *node, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& item = *array->get(i);
    const auto* s = item.as_string();
    if (!s) return fail(invalid(fmt::format("{}[{}]", key, i), item, "a string"));
    out.push_back(s->get());
  }
  return out;
}

Result<TableReader> TableReader::table(std::string_view key) const {
  const toml::node* node = PARLINO_TRY(required(key));
  if (const auto* t = node->as_table()) return TableReader(*t, path_of(key));
  return fail(invalid(key, *node, "a table"));
}

Result<TableReader> TableReader::table_with_alias(std::string_view key, std::string_view alias) const {
  const toml::node* primary = find(key);
  const toml::node* second = find(alias);
  if (primary && second) {
    const toml::node& later = second->source().begin < primary->source().begin ? *primary : *second;
    return fail(fmt::format("duplicate key `{}` at {} (`{}` is another name of the same section)", path_of(key),
                            position(later), alias));
  }
  if (second && !primary) {
    if (const auto* t = second->as_table()) return TableReader(*t, path_of(alias));
    return fail(invalid(alias, *second, "a table"));
  }
  return table(key);
}

}  // namespace parlino::config::detail
