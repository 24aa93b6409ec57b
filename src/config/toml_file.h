// Reading and strictly typed decoding of TOML configuration files (private to the config module).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/error.h"

namespace parlino::config::detail {

inline constexpr std::string_view kReadFailed = "failed to read configuration from ";
inline constexpr std::string_view kParseFailed = "failed to parse configuration from ";

// The path as text, ill-formed UTF-8 shown as replacement characters.
std::string display_path(const std::filesystem::path& path);

// Configuration files are small; anything larger is refused before it is read.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// A configuration path with the environment variable that chose it (empty for the bundled file).
struct ConfigSource {
  std::filesystem::path path;
  std::string_view variable;
};

// The path in the first of `variables` that is set, else none. A variable that is set but empty
// fails like an unreadable file, with a cause that names the variable.
[[nodiscard]] Result<std::optional<ConfigSource>> source_from_environment(std::initializer_list<std::string_view> variables);

// Reads the whole file as UTF-8 text. Only a regular file of at most kMaxConfigBytes is read. Errors
// read "failed to read configuration from <path>"; causes of our own name the variable that chose
// the path.
[[nodiscard]] Result<std::string> read_text(const ConfigSource& source);

// Reads a table of a parsed document with exact types. Errors are the plain cause texts (position,
// key, what was expected and what was found); the caller puts the file context over them.
class TableReader {
 public:
  TableReader(const toml::table& table, std::string key_prefix) : table_(&table), prefix_(std::move(key_prefix)) {}

  [[nodiscard]] Result<std::string> string(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
  [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>> string_list(std::string_view key) const;
  [[nodiscard]] Result<TableReader> table(std::string_view key) const;
  // A section that may also be written under a second name; both present is a duplicate.
  [[nodiscard]] Result<TableReader> table_with_alias(std::string_view key, std::string_view alias) const;

  const toml::node* find(std::string_view key) const { return table_->get(key); }
  std::string path_of(std::string_view key) const;
  // "invalid value for `<key>` at line L, column C: expected <expected>, found <found>"
  Error invalid(std::string_view key, const toml::node& node, std::string_view expected) const;

 private:
  Result<const toml::node*> required(std::string_view key) const;
  Result<std::uint64_t> unsigned_value(std::string_view key, const toml::node& node, std::uint64_t max,
                                       std::string_view expected) const;

  const toml::table* table_;
  std::string prefix_;
};

// Parses the file text; on failure the cause is the reader's description with its position.
[[nodiscard]] Result<toml::table> parse_document(std::string_view text);

}  // namespace parlino::config::detail
