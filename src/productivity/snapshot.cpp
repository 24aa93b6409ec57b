/*
 * Parses snapshots and sync requests from strict JSON, checks them against the toolkit's rules,
 * applies mutations locally and writes compact text. Reading settles shape and number ranges only;
 * validate, check_snapshot and SyncRequest::normalize apply the rules afterwards. CompactText is
 * the direct writer and the ordered_json builders lay out the same fields, so a field added to one
 * belongs at the same place in the other. Overlay indexes a snapshot by id, takes mutations
 * through apply and gives the edited snapshot back through take. Keys such as "snippet:ID" tie
 * mutations to entities and tombstones.
 */
#include "productivity/snapshot.h"

#include <algorithm>
#include <compare>
#include <functional>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "productivity/rules.h"

namespace parlino::productivity {
namespace {

using nlohmann::ordered_json;
using strict_json::Fields;
using strict_json::Value;

// Versions and revisions are read over the full signed 64-bit range, so a negative one parses and
// is refused later by the rule checks, not by the reader.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxSnippets = 500;
constexpr std::size_t kMaxTransforms = 100;
constexpr std::size_t kMaxTitleChars = 128;
constexpr std::size_t kMaxBatch = 50;
// 1024 * 1024 bytes of written JSON; a request of exactly this size still passes.
constexpr std::size_t kMaxRequestBytes = 1'048'576;

// Used for the JSON `kind` and for tombstone keys, so these words must stay equal to the prefixes
// in Mutation::key; otherwise a deleted entity's version would no longer be found.
std::string_view kind_name(EntityKind kind) { return kind == EntityKind::Snippet ? "snippet" : "transform"; }

// Stops at the first item that fails, so the caller gets the whole list or one error naming the
// list's key, never a shortened list. An empty array gives an empty vector.
template <class T, class F>
Result<std::vector<T>> read_list(const Fields& fields, std::string_view key, F&& read_item) {
  const Value* list = PARLINO_TRY(fields.required(key));
  if (list->kind != Value::Kind::Array)
    return fail(strict_json::data_error(fmt::format("`{}` must be an array", key)));
  std::vector<T> out;
  out.reserve(list->items.size());
  for (const auto& item : list->items) {
    auto read = read_item(item);
    if (!read) return fail(std::move(read.error()).context(fmt::format("in `{}`", key)));
    out.push_back(std::move(*read));
  }
  return out;
}

// ---- records ----

// The builders serve both writers: ordered_json keeps the declared order for the compact text,
// json holds its keys in name order.
template <class J>
J settings_json(const WritingSettings& s) {
  J j = rules::profile_json<J>(s.profile());
  j["version"] = s.version;
  // A missing time is written as null; the field is not left out.
  j["updated_at"] = s.updated_at ? J(*s.updated_at) : J(nullptr);
  return j;
}

Result<WritingSettings> read_settings(const Value& v) {
  auto f = PARLINO_TRY(Fields::exact(
      v, "writing settings", {"message_style", "cleanup_mode", "custom_cleanup_prompt", "version", "updated_at"}));
  WritingSettings s;
  s.message_style = PARLINO_TRY(f.record("message_style", rules::read_message_style));
  s.cleanup_mode = PARLINO_TRY(f.record("cleanup_mode", rules::read_cleanup_mode));
  s.custom_cleanup_prompt = PARLINO_TRY(f.text("custom_cleanup_prompt"));
  s.version = PARLINO_TRY(f.signed_int("version", kI64Min, kI64Max));
  s.updated_at = PARLINO_TRY(f.nullable("updated_at", [](const Value& x) { return strict_json::as_text(x, "updated_at"); }));
  return s;
}

template <class J>
J snippet_json(const Snippet& s) {
  J j;
  j["id"] = s.id;
  j["title"] = s.title;
  j["trigger"] = s.trigger;
  j["replacement"] = s.replacement;
  j["enabled"] = s.enabled;
  j["version"] = s.version;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  return j;
}

Result<Snippet> read_snippet(const Value& v) {
  auto f = PARLINO_TRY(Fields::exact(
      v, "snippet", {"id", "title", "trigger", "replacement", "enabled", "version", "created_at", "updated_at"}));
  Snippet s;
  s.id = PARLINO_TRY(f.text("id"));
  s.title = PARLINO_TRY(f.text("title"));
  s.trigger = PARLINO_TRY(f.text("trigger"));
  s.replacement = PARLINO_TRY(f.text("replacement"));
  s.enabled = PARLINO_TRY(f.boolean("enabled"));
  s.version = PARLINO_TRY(f.signed_int("version", kI64Min, kI64Max));
  s.created_at = PARLINO_TRY(f.text("created_at"));
  s.updated_at = PARLINO_TRY(f.text("updated_at"));
  return s;
}

template <class J>
J transform_json(const Transform& t) {
  J j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["prompt"] = t.prompt;
  j["sort_order"] = t.sort_order;
  j["version"] = t.version;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  return j;
}

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

Result<Transform> read_transform(const Value& v) {
  auto f = PARLINO_TRY(
      Fields::exact(v, "transform", {"id", "name", "prompt", "sort_order", "version", "created_at", "updated_at"}));
  Transform t;
  t.id = PARLINO_TRY(f.text("id"));
  t.name = PARLINO_TRY(f.text("name"));
  t.prompt = PARLINO_TRY(f.text("prompt"));
  // The range check comes before the cast, so 2147483648 fails the read instead of wrapping to a
  // negative order.
  t.sort_order = static_cast<std::int32_t>(PARLINO_TRY(f.signed_int("sort_order", kI32Min, kI32Max)));
  t.version = PARLINO_TRY(f.signed_int("version", kI64Min, kI64Max));
  t.created_at = PARLINO_TRY(f.text("created_at"));
  t.updated_at = PARLINO_TRY(f.text("updated_at"));
  return t;
}

template <class J>
J tombstone_json(const Tombstone& t) {
  J j;
  j["kind"] = kind_name(t.kind);
  j["id"] = t.id;
  j["version"] = t.version;
  j["deleted_at"] = t.deleted_at;
  return j;
}

Result<Tombstone> read_tombstone(const Value& v) {
  auto f = PARLINO_TRY(Fields::exact(v, "tombstone", {"kind", "id", "version", "deleted_at"}));
  const auto kind = PARLINO_TRY(f.text("kind"));
  if (kind != "snippet" && kind != "transform")
    return fail(strict_json::data_error(fmt::format("unknown tombstone kind `{}`", kind)));
  Tombstone t;
  t.kind = kind == "snippet" ? EntityKind::Snippet : EntityKind::Transform;
  t.id = PARLINO_TRY(f.text("id"));
  t.version = PARLINO_TRY(f.signed_int("version", kI64Min, kI64Max));
  t.deleted_at = PARLINO_TRY(f.text("deleted_at"));
  return t;
}

template <class J>
J snapshot_json(const CloudSnapshot& snapshot) {
  J j;
  j["revision"] = snapshot.revision;
  j["settings"] = settings_json<J>(snapshot.settings);
  // Set to an array first: without snippets the field must be [], and a fresh JSON value would be
  // null.
  j["snippets"] = J::array();
  for (const auto& s : snapshot.snippets) j["snippets"].push_back(snippet_json<J>(s));
  j["transforms"] = J::array();
  for (const auto& t : snapshot.transforms) j["transforms"].push_back(transform_json<J>(t));
  j["tombstones"] = J::array();
  for (const auto& t : snapshot.tombstones) j["tombstones"].push_back(tombstone_json<J>(t));
  return j;
}

// The compact text written directly, byte for byte as the generic writer dumps the same value:
// every commit of a push and every answer of the service writes a whole snapshot, and building
// the generic value first cost several times the writing. A text that is not UTF-8 stops it, so
// that the generic writer refuses the snapshot as before.
class CompactText {
 public:
  std::string take() && { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // False once a text was not UTF-8; nothing sets it back, so asking once at the end is enough.
  bool ok() const { return ok_; }

  // first_ says whether the next key or element starts its container. After open it is true and no
  // comma is written; each key sets it false, so {"a":1,"b":2} gets its comma at the second key.
  // The value must follow directly.
  CompactText& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // the record's own names: nothing to escape
    out_ += "\":";
    return *this;
  }
  void open(char bracket) {
    out_ += bracket;
    first_ = true;
  }
  // Back in the enclosing container, which now has at least one element, so whatever follows there
  // needs a comma. One flag therefore serves all nesting depths without a stack.
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // An array element: a separator before all but the first.
  void item() {
    if (!first_) out_ += ',';
    // Reset for the element's own content. An object or raw text must follow, since close and raw
    // clear the flag; a bare number would leave it true and lose the next comma.
    first_ = true;
  }
  void number(std::int64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  // Text written before by this writer.
  void raw(std::string_view written) {
    out_ += written;
    first_ = false;
  }
  void text(std::string_view s) {
    if (!utf8::is_valid(s)) ok_ = false;
    out_ += '"';
    // Start of the stretch not yet copied. Plain bytes are appended in one piece at an escape or
    // at the end: for a, newline, b the loop appends `a` at index 1, writes the escape, sets plain
    // to 2, and the final append adds `b`.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Unsigned, because where char is signed the bytes of a multi-byte UTF-8 character would be
      // negative, fall below 0x20 and be escaped.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
      }
    }
    out_.append(s.substr(plain));
    out_ += '"';
  }

 private:
  std::string out_;
  bool first_ = true;
  bool ok_ = true;
};

// The write_item overloads each emit one complete element, with its fields in the order of the
// matching builder above or below; otherwise the two writers would give different text for one
// value.
void write_item(CompactText& w, const Snippet& s) {
  w.open('{');
  w.key("id").text(s.id);
  w.key("title").text(s.title);
  w.key("trigger").text(s.trigger);
  w.key("replacement").text(s.replacement);
  w.key("enabled").boolean(s.enabled);
  w.key("version").number(s.version);
  w.key("created_at").text(s.created_at);
  w.key("updated_at").text(s.updated_at);
  w.close('}');
}

void write_item(CompactText& w, const Transform& t) {
  w.open('{');
  w.key("id").text(t.id);
  w.key("name").text(t.name);
  w.key("prompt").text(t.prompt);
  w.key("sort_order").number(t.sort_order);
  w.key("version").number(t.version);
  w.key("created_at").text(t.created_at);
  w.key("updated_at").text(t.updated_at);
  w.close('}');
}

void write_item(CompactText& w, const Tombstone& t) {
  w.open('{');
  w.key("kind").text(kind_name(t.kind));
  w.key("id").text(t.id);
  w.key("version").number(t.version);
  w.key("deleted_at").text(t.deleted_at);
  w.close('}');
}

void write_profile(CompactText& w, const CleanupProfile& profile) {
  w.open('{');
  // The enum value is the index into the name table, so enum order and table order must change
  // together.
  w.key("message_style").text(rules::kStyleNames[static_cast<int>(profile.message_style)]);
  w.key("cleanup_mode").text(rules::kModeNames[static_cast<int>(profile.cleanup_mode)]);
  w.key("custom_cleanup_prompt").text(profile.custom_cleanup_prompt);
  w.close('}');
}

// A mutation as mutation_json lays it out.
void write_item(CompactText& w, const Mutation& m) {
  w.open('{');
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SettingsMutation>) {
          w.key("kind").text("settings");
          w.key("expected_version").number(c.expected_version);
          w.key("value");
          write_profile(w, c.value);
        } else {
          w.key("kind").text(std::is_same_v<C, SnippetMutation> ? "snippet" : "transform");
          w.key("id").text(c.id);
          w.key("expected_version").number(c.expected_version);
          w.key("deleted").boolean(c.deleted);
          // Leaves only the visitor: the close after std::visit still ends the object. A deletion
          // therefore stops after `deleted`, with no `value` field rather than a null one.
          if (!c.value) return;
          w.key("value").open('{');
          if constexpr (std::is_same_v<C, SnippetMutation>) {
            w.key("title").text(c.value->title);
            w.key("trigger").text(c.value->trigger);
            w.key("replacement").text(c.value->replacement);
            w.key("enabled").boolean(c.value->enabled);
          } else {
            w.key("name").text(c.value->name);
            w.key("prompt").text(c.value->prompt);
            w.key("sort_order").number(c.value->sort_order);
          }
          w.close('}');
        }
      },
      m.change);
  w.close('}');
}

// An element already written.
void write_item(CompactText& w, const ElementSummary* summary) { w.raw(summary->text); }

// Overload resolution picks write_item by element type, so records and finished elements share
// this loop. Elements x and y come out as [x,y], an empty list as [].
template <class List>
void write_list(CompactText& w, std::string_view name, const List& list) {
  w.key(name).open('[');
  for (const auto& element : list) {
    w.item();
    write_item(w, element);
  }
  w.close(']');
}

// The snapshot's layout, over records or over elements already written.
template <class Snippets, class Transforms, class Tombstones>
void write_compact(CompactText& w, const CloudSnapshot& frame, const Snippets& snippets, const Transforms& transforms,
                   const Tombstones& tombstones) {
  w.open('{');
  w.key("revision").number(frame.revision);
  w.key("settings").open('{');
  const auto& settings = frame.settings;
  w.key("message_style").text(rules::kStyleNames[static_cast<int>(settings.message_style)]);
  w.key("cleanup_mode").text(rules::kModeNames[static_cast<int>(settings.cleanup_mode)]);
  w.key("custom_cleanup_prompt").text(settings.custom_cleanup_prompt);
  w.key("version").number(settings.version);
  if (settings.updated_at)
    w.key("updated_at").text(*settings.updated_at);
  else
    w.key("updated_at").null();
  w.close('}');
  write_list(w, "snippets", snippets);
  write_list(w, "transforms", transforms);
  write_list(w, "tombstones", tombstones);
  w.close('}');
}

// ---- mutations ----

template <class J>
J mutation_json(const Mutation& m) {
  J j;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SettingsMutation>) {
          j["kind"] = "settings";
          j["expected_version"] = c.expected_version;
          j["value"] = rules::profile_json<J>(c.value);
        } else {
          j["kind"] = std::is_same_v<C, SnippetMutation> ? "snippet" : "transform";
          j["id"] = c.id;
          j["expected_version"] = c.expected_version;
          j["deleted"] = c.deleted;
          // Tests the value alone, not `deleted`, so a mutation with both or neither is written as
          // it stands; normalize is where such a pair is refused.
          if (c.value) {
            J value;
            if constexpr (std::is_same_v<C, SnippetMutation>) {
              value["title"] = c.value->title;
              value["trigger"] = c.value->trigger;
              value["replacement"] = c.value->replacement;
              value["enabled"] = c.value->enabled;
            } else {
              value["name"] = c.value->name;
              value["prompt"] = c.value->prompt;
              value["sort_order"] = c.value->sort_order;
            }
            j["value"] = std::move(value);
          }
        }
      },
      m.change);
  return j;
}

Result<SnippetValue> read_snippet_value(const Value& v) {
  auto f = PARLINO_TRY(Fields::exact(v, "snippet value", {"title", "trigger", "replacement", "enabled"}));
  SnippetValue s;
  // Title and `enabled` have defaults, an empty title and true; trigger and replacement have none.
  s.title = PARLINO_TRY(f.text_or("title", ""));
  s.trigger = PARLINO_TRY(f.text("trigger"));
  s.replacement = PARLINO_TRY(f.text("replacement"));
  s.enabled = PARLINO_TRY(f.boolean_or("enabled", true));
  return s;
}

Result<TransformValue> read_transform_value(const Value& v) {
  auto f = PARLINO_TRY(Fields::exact(v, "transform value", {"name", "prompt", "sort_order"}));
  std::int64_t order = 0;
  if (const Value* o = f.find("sort_order")) order = PARLINO_TRY(strict_json::as_signed(*o, "sort_order", kI32Min, kI32Max));
  TransformValue t;
  t.name = PARLINO_TRY(f.text("name"));
  t.prompt = PARLINO_TRY(f.text("prompt"));
  t.sort_order = static_cast<std::int32_t>(order);
  return t;
}

// Shared by snippets and transforms. It accepts contradictory input such as `deleted` together
// with a value, because normalize judges the pairing; a mutation just read has to pass normalize
// before it is applied.
template <class V, class F>
Result<EntityMutation<V>> read_entity(const Value& v, std::string_view record, F&& read_value) {
  auto f = PARLINO_TRY(Fields::exact(v, record, {"kind", "id", "expected_version", "deleted", "value"}));
  EntityMutation<V> m;
  m.id = PARLINO_TRY(f.text("id"));
  m.expected_version = PARLINO_TRY(f.signed_int("expected_version", kI64Min, kI64Max));
  m.deleted = PARLINO_TRY(f.boolean_or("deleted", false));
  m.value = PARLINO_TRY(f.nullable("value", read_value));
  return m;
}

Result<Mutation> read_mutation(const Value& v) {
  // A first pass looks at `kind` alone, because the fields to expect depend on it: a settings
  // mutation has no `id` or `deleted`. The second reads the same object against that kind's own
  // list.
  auto kind_field = PARLINO_TRY(Fields::of(v, "mutation", {"kind"}));
  const auto kind = PARLINO_TRY(kind_field.text("kind"));
  if (kind == "settings") {
    auto f = PARLINO_TRY(Fields::exact(v, "settings mutation", {"kind", "expected_version", "value"}));
    return Mutation{SettingsMutation{PARLINO_TRY(f.signed_int("expected_version", kI64Min, kI64Max)),
                                     PARLINO_TRY(f.record("value", rules::read_profile))}};
  }
  if (kind == "snippet")
    return Mutation{PARLINO_TRY(read_entity<SnippetValue>(v, "snippet mutation", read_snippet_value))};
  if (kind == "transform")
    return Mutation{PARLINO_TRY(read_entity<TransformValue>(v, "transform mutation", read_transform_value))};
  return fail(strict_json::data_error(
      fmt::format("unknown variant `{}`, expected one of `settings`, `snippet`, `transform`", kind)));
}

// ---- overlay ----

std::int64_t next_version(std::int64_t v) { return v == kI64Max ? v : v + 1; }

// ---- normalisation ----

Result<void> refuse(std::string_view code) { return fail(ProductivityFailure{code}); }

// Braced, urn:uuid: and plain spellings of one id become the same text, which the duplicate check
// relies on. The text is tested first because the parse result is dereferenced without a check.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (!rules::is_uuid_text(text)) return std::nullopt;
  return Uuid::parse_any(text)->to_string();
}

// Counted in Unicode scalars, not bytes: 128 two-byte letters pass although they take 256 bytes.
// An empty title passes too, so callers that need a name test for that themselves.
bool valid_title(std::string_view title) {
  return utf8::scalar_count(title) <= kMaxTitleChars && !rules::has_nul(title);
}

bool valid_prompt(std::string_view prompt) {
  return !utf8::is_blank(prompt) && !rules::has_nul(prompt) && utf8::scalar_count(prompt) <= rules::kMaxPromptChars;
}

// An entity's version starts at 1, because 0 is what version_for answers for a key it does not
// know.
bool valid_entity(const Snippet& s) {
  return rules::is_uuid_text(s.id) && s.version >= 1 && valid_title(s.title) && valid_trigger(s.trigger) &&
         rules::valid_replacement(s.replacement);
}
bool valid_entity(const Transform& t) {
  return rules::is_uuid_text(t.id) && t.version >= 1 && !utf8::is_blank(t.name) && !rules::has_nul(t.name) &&
         utf8::scalar_count(t.name) <= kMaxTitleChars && valid_prompt(t.prompt);
}
bool valid_entity(const Tombstone& t) { return rules::is_uuid_text(t.id) && t.version >= 1; }

// What entities share: the ids (per kind) and trigger keys in use, each list sorted (by hash, then
// text), so that a value used n times is a run of n. A snapshot of 500 snippets is checked at every
// answer of a push.
struct SharedUse {
  // Compared by hash and then by text, so two texts with the same hash still count as different.
  // The order serves grouping, not display. The viewed string must outlive the entry.
  struct Use {
    std::size_t hash;
    std::string_view text;
    auto operator<=>(const Use&) const = default;
  };
  // Ids are kept apart by kind, so a snippet and a transform may share one. The lists must go
  // through sort() before repeats_more reads them.
  std::vector<Use> snippet_ids, transform_ids, triggers;

  SharedUse(std::size_t snippets, std::size_t transforms) {
    snippet_ids.reserve(snippets);
    triggers.reserve(snippets);
    transform_ids.reserve(transforms);
  }
  // The trigger keys of `s` are kept in `keys`, which must outlive this.
  SharedUse(const CloudSnapshot& s, std::vector<std::string>& keys) : SharedUse(s.snippets.size(), s.transforms.size()) {
    // Needed for more than speed: if the vector grew, short strings would move together with their
    // characters, and the views already stored in `triggers` would dangle.
    keys.reserve(s.snippets.size());
    for (const auto& snippet : s.snippets) {
      keys.push_back(trigger_key(snippet.trigger));
      add_snippet(snippet.id, keys.back());
    }
    for (const auto& transform : s.transforms) add_transform(transform.id);
    sort();
  }
  static Use use(std::string_view text) { return Use{std::hash<std::string_view>{}(text), text}; }
  void add_snippet(std::string_view id, std::string_view key) {
    snippet_ids.push_back(use(id));
    triggers.push_back(use(key));
  }
  void add_transform(std::string_view id) { transform_ids.push_back(use(id)); }
  void sort() {
    std::ranges::sort(snippet_ids);
    std::ranges::sort(transform_ids);
    std::ranges::sort(triggers);
  }
};

// Used more than once, and more often than before (no before: more than once).
bool repeated_more(const std::vector<SharedUse::Use>& after, const std::vector<SharedUse::Use>* before) {
  // Walks the sorted list run by run. An id used three times in `after` and twice in `before`
  // gives true; twice in both is tolerated, and a single use is skipped without a search.
  for (auto run = after.begin(); run != after.end();) {
    const auto end = std::find_if(run, after.end(), [&](const SharedUse::Use& u) { return u != *run; });
    const auto count = end - run;
    if (count >= 2) {
      if (!before) return true;
      // A binary search, so `before` must be sorted too. A value it lacks gives an empty range,
      // and a new pair then counts as worse.
      const auto was = std::ranges::equal_range(*before, *run);
      if (std::ranges::distance(was) < count) return true;
    }
    run = end;
  }
  return false;
}

bool repeats_more(const SharedUse& use, const SharedUse* was) {
  return repeated_more(use.snippet_ids, was ? &was->snippet_ids : nullptr) ||
         repeated_more(use.transform_ids, was ? &was->transform_ids : nullptr) ||
         repeated_more(use.triggers, was ? &was->triggers : nullptr);
}

bool settings_valid(const WritingSettings& settings) {
  return settings.version >= 0 && settings.profile().validate();
}

// Each entity valid or unchanged from `before`; each shared rule kept, or broken no worse than in
// `before`.
template <class Entity>
bool entities_hold(const std::vector<Entity>& after, const std::vector<Entity>* before) {
  // `before` is searched only for an entity that fails its own check, so a valid list costs one
  // pass. An invalid entity passes only if an equal one was there before.
  return std::ranges::all_of(after, [&](const Entity& e) {
    return valid_entity(e) || (before && std::ranges::find(*before, e) != before->end());
  });
}

// With `before` null the rules are strict. With it, a rule that was already broken may stay broken
// as long as it gets no worse, so such a snapshot can still take changes. A negative revision is
// refused either way. Tombstones are checked one by one, without a count limit.
bool holds_rules(const CloudSnapshot& after, const CloudSnapshot* before) {
  if (after.revision < 0) return false;
  if (!settings_valid(after.settings) && !(before && after.settings == before->settings)) return false;
  const auto fits = [&](std::size_t count, std::size_t limit, std::size_t previous) {
    // With 510 snippets before and a limit of 500, 505 or 510 fit and 511 do not; with 480 before,
    // 501 do not.
    return count <= limit || (before && count <= previous);
  };
  if (!fits(after.snippets.size(), kMaxSnippets, before ? before->snippets.size() : 0) ||
      !fits(after.transforms.size(), kMaxTransforms, before ? before->transforms.size() : 0))
    return false;
  if (!entities_hold(after.snippets, before ? &before->snippets : nullptr) ||
      !entities_hold(after.transforms, before ? &before->transforms : nullptr) ||
      !entities_hold(after.tombstones, before ? &before->tombstones : nullptr))
    return false;
  // Declared ahead of `use` and `was`, whose trigger views point into these strings, so the
  // strings are destroyed after the views.
  std::vector<std::string> keys, keys_before;
  const SharedUse use(after, keys);
  if (!before) return !repeats_more(use, nullptr);
  const SharedUse was(*before, keys_before);
  return !repeats_more(use, &was);
}

// Writes and checks one element by itself, so the result can be reused while the element stays
// unchanged. Text that is not UTF-8 makes the summary invalid, which keeps check_snapshot from
// splicing it into a snapshot.
template <class Entity>
ElementSummary summary_of(const Entity& entity, std::string trigger = {}) {
  CompactText w;
  write_item(w, entity);
  const bool written = w.ok();
  return ElementSummary{written && valid_entity(entity), entity.id, std::move(trigger), std::move(w).take()};
}

}  // namespace

bool CloudSnapshot::validate() const { return holds_rules(*this, nullptr); }

bool CloudSnapshot::validate_change_from(const CloudSnapshot& before) const { return holds_rules(*this, &before); }

// Looks for the live entity first and then for its tombstone, so a deleted entity keeps its
// version and a re-created one counts on from there. 0 means the key is unknown or has no colon.
std::int64_t CloudSnapshot::version_for(std::string_view key) const {
  if (key == "settings") return settings.version;
  // The key split once instead of each entity's key built: this runs once per queued mutation.
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return 0;
  // Split at the first colon only, so an id containing colons stays whole.
  const std::string_view kind = key.substr(0, colon), id = key.substr(colon + 1);
  if (kind == "snippet")
    for (const auto& s : snippets)
      if (s.id == id) return s.version;
  if (kind == "transform")
    for (const auto& t : transforms)
      if (t.id == id) return t.version;
  for (const auto& t : tombstones)
    if (kind_name(t.kind) == kind && t.id == id) return t.version;
  return 0;
}

// The direct text is used only if each string in it was UTF-8; otherwise it is dropped and the
// snapshot is built again for the generic writer.
std::string write_snapshot(const CloudSnapshot& snapshot) {
  CompactText text;
  write_compact(text, snapshot, snapshot.snippets, snapshot.transforms, snapshot.tombstones);
  if (text.ok()) return std::move(text).take();
  return rules::compact(snapshot_json<ordered_json>(snapshot));
}

ElementSummary summarize(const Snippet& snippet) { return summary_of(snippet, trigger_key(snippet.trigger)); }
ElementSummary summarize(const Transform& transform) { return summary_of(transform); }
ElementSummary summarize(const Tombstone& tombstone) { return summary_of(tombstone); }

// Works from the elements' summaries and joins their ready texts without reading an element again.
// `frame` supplies revision and settings; its own lists are ignored. The pointers must be non-null
// and stay valid during the call. A refusal is nullopt, with no reason attached. A rule added to
// holds_rules has to be added here as well.
std::optional<CheckedSnapshot> check_snapshot(const CloudSnapshot& frame,
                                              const std::vector<const ElementSummary*>& snippets,
                                              const std::vector<const ElementSummary*>& transforms,
                                              const std::vector<const ElementSummary*>& tombstones) {
  // validate without a snapshot before: the same rules in the same terms.
  if (frame.revision < 0 || !settings_valid(frame.settings) || snippets.size() > kMaxSnippets ||
      transforms.size() > kMaxTransforms)
    return std::nullopt;
  const auto valid = [](const ElementSummary* e) { return e->valid; };
  if (!std::ranges::all_of(snippets, valid) || !std::ranges::all_of(transforms, valid) ||
      !std::ranges::all_of(tombstones, valid))
    return std::nullopt;
  SharedUse use(snippets.size(), transforms.size());
  for (const auto* s : snippets) use.add_snippet(s->id, s->trigger_key);
  for (const auto* t : transforms) use.add_transform(t->id);
  use.sort();
  if (repeats_more(use, nullptr)) return std::nullopt;
  // The elements' texts and room for the frame around them.
  std::size_t bytes = 256 + frame.settings.custom_cleanup_prompt.size();
  // One more byte per element for its comma: two elements of 100 bytes and an empty prompt reserve
  // 256 + 202 = 458. It is only a size hint; escapes in the prompt may need more, and the string
  // then grows.
  for (const auto* list : {&snippets, &transforms, &tombstones})
    for (const auto* e : *list) bytes += e->text.size() + 1;
  CompactText text;
  text.reserve(bytes);
  write_compact(text, frame, snippets, transforms, tombstones);
  if (!text.ok()) return std::nullopt;
  return CheckedSnapshot{frame.revision, frame.settings, std::move(text).take()};
}

std::optional<CheckedSnapshot> checked(const CloudSnapshot& snapshot) {
  const auto summaries = [](const auto& list) {
    std::vector<ElementSummary> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(summarize(e));
    return out;
  };
  const auto pointers = [](const std::vector<ElementSummary>& list) {
    std::vector<const ElementSummary*> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(&e);
    return out;
  };
  // Named variables, because the pointer lists refer into these vectors, which must live unchanged
  // until check_snapshot returns.
  const auto snippets = summaries(snapshot.snippets);
  const auto transforms = summaries(snapshot.transforms);
  const auto tombstones = summaries(snapshot.tombstones);
  return check_snapshot(snapshot, pointers(snippets), pointers(transforms), pointers(tombstones));
}

Result<CloudSnapshot> read_json_text(std::type_identity<CloudSnapshot>, std::string_view json) {
  return read_snapshot(json);
}

// Success means well-formed, not valid: 600 snippets or repeated ids are read without complaint,
// and the caller has to ask validate or validate_change_from.
Result<CloudSnapshot> read_snapshot(std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto f = PARLINO_TRY(
      Fields::exact(root, "snapshot", {"revision", "settings", "snippets", "transforms", "tombstones"}));
  CloudSnapshot s;
  s.revision = PARLINO_TRY(f.signed_int("revision", kI64Min, kI64Max));
  s.settings = PARLINO_TRY(f.record("settings", read_settings));
  s.snippets = PARLINO_TRY(read_list<Snippet>(f, "snippets", read_snippet));
  s.transforms = PARLINO_TRY(read_list<Transform>(f, "transforms", read_transform));
  s.tombstones = PARLINO_TRY(read_list<Tombstone>(f, "tombstones", read_tombstone));
  return s;
}

// The form both version_for methods split again. Settings mutations share one fixed key, as a
// snapshot has one settings record.
std::string Mutation::key() const {
  if (const auto* s = std::get_if<SnippetMutation>(&change)) return "snippet:" + s->id;
  if (const auto* t = std::get_if<TransformMutation>(&change)) return "transform:" + t->id;
  return "settings";
}

std::int64_t Mutation::expected_version() const {
  return std::visit([](const auto& c) { return c.expected_version; }, change);
}

// Indexes and unloads the whole snapshot for one mutation. For a series, one Overlay with repeated
// apply calls needs that work only once.
void Mutation::overlay(CloudSnapshot& snapshot) const {
  Overlay overlay(std::move(snapshot));
  overlay.apply(*this);
  snapshot = std::move(overlay).take();
}

// The index list is never empty: push creates it with one entry and erase drops the key entirely.
// Among several items under one id the earliest wins, as in CloudSnapshot::version_for. The
// pointer may dangle after the next push, which can move the items.
template <class T>
const T* Overlay::Keyed<T>::first(std::string_view key) const {
  const auto at = live.find(key);
  return at == live.end() ? nullptr : &items[at->second.front()];
}

// Items are marked, not removed, because removal would shift the indexes held for other keys.
// Duplicates under the key go together, and an unknown key is no error.
template <class T>
void Overlay::Keyed<T>::erase(std::string_view key) {
  const auto at = live.find(key);
  if (at == live.end()) return;
  for (const auto i : at->second) dead[i] = true;
  live.erase(at);
}

template <class T>
void Overlay::Keyed<T>::push(std::string key, T item) {
  // Taken before the item is added, so it is the new item's own index: the third item gets 2.
  // `items` and `dead` must stay the same length.
  live[std::move(key)].push_back(items.size());
  items.push_back(std::move(item));
  dead.push_back(false);
}

// Survivors keep their order, and a replaced item has moved to the end: A, B, C with a new A gives
// B, C, A.
template <class T>
std::vector<T> Overlay::Keyed<T>::take() && {
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!dead[i]) out.push_back(std::move(items[i]));
  return out;
}

namespace {

// Must equal Mutation::key for the same entity, since apply erases and adds tombstones under that
// key.
std::string tombstone_key(EntityKind kind, std::string_view id) { return fmt::format("{}:{}", kind_name(kind), id); }

}  // namespace

Overlay::Overlay(CloudSnapshot snapshot) {
  // Each key is made before its entity moves.
  for (auto& s : snapshot.snippets) {
    std::string key = s.id;
    snippets_.push(std::move(key), std::move(s));
  }
  for (auto& t : snapshot.transforms) {
    std::string key = t.id;
    transforms_.push(std::move(key), std::move(t));
  }
  for (auto& t : snapshot.tombstones) {
    std::string key = tombstone_key(t.kind, t.id);
    tombstones_.push(std::move(key), std::move(t));
  }
  // The lists still hold moved-from elements here. Clearing them leaves the frame with revision
  // and settings; take fills the lists again.
  snapshot.snippets.clear();
  snapshot.transforms.clear();
  snapshot.tombstones.clear();
  frame_ = std::move(snapshot);
}

// Tombstones are indexed under the full key, so the last lookup uses `key` where the others use
// `id`.
std::int64_t Overlay::version_for(std::string_view key) const {
  if (key == "settings") return frame_.settings.version;
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view kind = key.substr(0, colon), id = key.substr(colon + 1);
  if (kind == "snippet")
    if (const auto* s = snippets_.first(id)) return s->version;
  if (kind == "transform")
    if (const auto* t = transforms_.first(id)) return t->version;
  if (const auto* t = tombstones_.first(key)) return t->version;
  return 0;
}

// Does not compare expected_version with the current version, and leaves the snapshot's revision
// as it was. A key never seen gets version 1. A snippet at 4 becomes 5; deleting it leaves a
// tombstone at 6, and creating it again gives 7.
void Overlay::apply(const Mutation& mutation) {
  const std::string key = mutation.key();
  // Read before anything is erased, since the old entity or tombstone is the source of the number.
  // At the largest 64-bit value next_version stays put instead of overflowing.
  const std::int64_t version = next_version(version_for(key));
  const std::string stamp = format_rfc3339(wall_now());
  // The entity's new state at the end of its list, its creation time kept; a deletion leaves a
  // tombstone instead.
  const auto replace = [&](auto& list, const auto& m, EntityKind kind, auto&& make) {
    const auto* old = list.first(m.id);
    // Copied out before the list changes, because push may move the items `old` points to. A
    // re-created entity has only a tombstone, so its creation time is new.
    std::string created_at = old ? old->created_at : stamp;
    list.erase(m.id);
    tombstones_.erase(key);
    // The else branch dereferences m.value, so a mutation not marked deleted must carry one;
    // normalize refuses a mutation that does not.
    if (m.deleted)
      tombstones_.push(key, Tombstone{kind, m.id, version, stamp});
    else
      list.push(m.id, make(*m.value, std::move(created_at)));
  };
  if (const auto* s = std::get_if<SettingsMutation>(&mutation.change)) {
    frame_.settings.message_style = s->value.message_style;
    frame_.settings.cleanup_mode = s->value.cleanup_mode;
    frame_.settings.custom_cleanup_prompt = s->value.custom_cleanup_prompt;
    frame_.settings.version = version;
    frame_.settings.updated_at = stamp;
  } else if (const auto* m = std::get_if<SnippetMutation>(&mutation.change)) {
    replace(snippets_, *m, EntityKind::Snippet, [&](const SnippetValue& v, std::string created_at) {
      return Snippet{m->id, v.title, v.trigger, v.replacement, v.enabled, version, std::move(created_at), stamp};
    });
  } else if (const auto* t = std::get_if<TransformMutation>(&mutation.change)) {
    replace(transforms_, *t, EntityKind::Transform, [&](const TransformValue& v, std::string created_at) {
      return Transform{t->id, v.name, v.prompt, v.sort_order, version, std::move(created_at), stamp};
    });
  }
}

// Spends the Overlay: the frame and the surviving items are moved out, so no apply may follow.
CloudSnapshot Overlay::take() && {
  CloudSnapshot out = std::move(frame_);
  out.snippets = std::move(snippets_).take();
  out.transforms = std::move(transforms_).take();
  out.tombstones = std::move(tombstones_).take();
  return out;
}

// Brings the request into canonical form and checks it, stopping at the first refusal. Changes are
// made in place along the way, so after a failure the request may be half normalised and must not
// be treated as accepted.
Result<void> SyncRequest::normalize() {
  auto operation = canonical_uuid(operation_id);
  if (!operation || mutations.empty() || mutations.size() > kMaxBatch) return refuse(kInvalidBatch);
  operation_id = std::move(*operation);
  std::unordered_set<std::string> keys;
  for (auto& mutation : mutations) {
    if (mutation.expected_version() < 0) return refuse(kInvalidVersion);
    if (auto* s = std::get_if<SettingsMutation>(&mutation.change)) {
      if (!s->value.validate()) return refuse(kInvalidStyle);
    } else {
      auto check = std::visit(
          [&](auto& c) -> Result<void> {
            using C = std::decay_t<decltype(c)>;
            // Settings were handled above, but std::visit still instantiates this code for them,
            // and they have no `id` to work on.
            if constexpr (!std::is_same_v<C, SettingsMutation>) {
              auto id = canonical_uuid(c.id);
              if (!id) return refuse(kInvalidId);
              // Replaced before key() is asked below, so that two spellings of one id in a batch
              // are caught as duplicates.
              c.id = std::move(*id);
              // Exactly one of the two must hold: deleted with a value is true == true, neither is
              // false == false, and both are refused.
              if (c.deleted == c.value.has_value()) return refuse(kInvalidMutation);
              if (c.deleted) return {};
              auto& v = *c.value;
              if constexpr (std::is_same_v<C, SnippetMutation>) {
                // Trimmed ahead of the checks, so outer whitespace neither counts toward the
                // limits nor is kept. Replacement and prompt are left untouched.
                v.title = std::string(utf8::trim_whitespace(v.title));
                v.trigger = std::string(utf8::trim_whitespace(v.trigger));
                if (!valid_title(v.title) || !valid_trigger(v.trigger) || !rules::valid_replacement(v.replacement))
                  return refuse(kInvalidSnippet);
              } else {
                v.name = std::string(utf8::trim_whitespace(v.name));
                if (v.name.empty() || !valid_title(v.name) || !valid_prompt(v.prompt))
                  return refuse(kInvalidTransform);
              }
            }
            return {};
          },
          mutation.change);
      // The returns above leave only the lambda; this passes its refusal on to normalize's caller.
      PARLINO_TRY(std::move(check));
    }
    if (!keys.insert(mutation.key()).second) return refuse(kDuplicateMutation);
  }
  // Measured last, on canonical ids and trimmed text, so it is the size of the request's final
  // form.
  if (write_request(*this).size() > kMaxRequestBytes) return refuse(kRequestTooLarge);
  return {};
}

ordered_json request_json(const SyncRequest& request) {
  ordered_json j;
  j["operation_id"] = request.operation_id;
  j["mutations"] = ordered_json::array();
  for (const auto& m : request.mutations) j["mutations"].push_back(mutation_json<ordered_json>(m));
  return j;
}

std::string write_request(const SyncRequest& request) {
  // Written directly, as the snapshot is: normalisation writes every batch it checks, and every
  // queued payload is normalised again whenever the queue is loaded.
  CompactText text;
  text.open('{');
  text.key("operation_id").text(request.operation_id);
  write_list(text, "mutations", request.mutations);
  text.close('}');
  if (text.ok()) return std::move(text).take();
  return rules::compact(request_json(request));
}

// Does not normalise: ids keep the spelling they came in, and an empty or oversized batch is
// accepted at this stage.
Result<SyncRequest> read_request(std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto f = PARLINO_TRY(Fields::exact(root, "sync request", {"operation_id", "mutations"}));
  SyncRequest request;
  request.operation_id = PARLINO_TRY(f.text("operation_id"));
  request.mutations = PARLINO_TRY(read_list<Mutation>(f, "mutations", read_mutation));
  return request;
}

// nlohmann finds these by argument-dependent lookup when such a value is converted to json. Keys
// come out in name order, so a snapshot dumped this way has `tombstones` before `transforms`,
// unlike the text of write_snapshot.
void to_json(nlohmann::json& j, const WritingSettings& settings) { j = settings_json<nlohmann::json>(settings); }
void to_json(nlohmann::json& j, const Snippet& snippet) { j = snippet_json<nlohmann::json>(snippet); }
void to_json(nlohmann::json& j, const Transform& transform) { j = transform_json<nlohmann::json>(transform); }
void to_json(nlohmann::json& j, const Tombstone& tombstone) { j = tombstone_json<nlohmann::json>(tombstone); }
void to_json(nlohmann::json& j, const CloudSnapshot& snapshot) { j = snapshot_json<nlohmann::json>(snapshot); }
void to_json(nlohmann::json& j, const Mutation& mutation) { j = mutation_json<nlohmann::json>(mutation); }

}  // namespace parlino::productivity
