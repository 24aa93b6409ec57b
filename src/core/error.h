// Error chains and Result<T>.
//
// An Error is a chain of links, outermost first. Every link up to the root is a context over
// the rest; the root is the error that started it all; links after the root are the root's own
// nested causes (an error value that carries a cause of its own). A link holds either plain text
// or a typed value, found again with find<T>().
//
// A type used as a typed link provides `std::string display_text(const T&)` (found by ADL), the
// text that the chain shows for that link.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace parlino {

inline std::string display_text(const std::string& text) { return text; }

namespace detail {

struct ErrorValue {
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  virtual const std::type_info& type() const noexcept = 0;
  virtual const void* get() const noexcept = 0;
};

template <class T>
struct TypedErrorValue final : ErrorValue {
  explicit TypedErrorValue(T v) : value(std::move(v)) {}
  std::string text() const override { return display_text(value); }
  const std::type_info& type() const noexcept override { return typeid(T); }
  const void* get() const noexcept override { return &value; }
  T value;
};

template <class T>
concept ErrorPayload = requires(const T& v) {
  { display_text(v) } -> std::convertible_to<std::string>;
};

}  // namespace detail

class ErrorLink {
 public:
  template <detail::ErrorPayload T>
  explicit ErrorLink(T value)
      : value_(std::make_shared<const detail::TypedErrorValue<std::decay_t<T>>>(std::move(value))) {}

  std::string text() const { return value_->text(); }
  const std::type_info& type() const noexcept { return value_->type(); }
  template <class T>
  const T* get() const noexcept {
    return value_->type() == typeid(T) ? static_cast<const T*>(value_->get()) : nullptr;
  }

 private:
  std::shared_ptr<const detail::ErrorValue> value_;  // immutable, so sharing is safe
};

class [[nodiscard]] Error {
 public:
  // Plain-text root.
  explicit Error(std::string message) { links_.emplace_back(std::move(message)); }
  explicit Error(const char* message) : Error(std::string(message)) {}
  explicit Error(std::string_view message) : Error(std::string(message)) {}
  // Typed root.
  template <detail::ErrorPayload T>
    requires(!std::is_convertible_v<T, std::string_view>)
  explicit Error(T value) {
    links_.emplace_back(std::move(value));
  }
  // A root value whose own nested causes are the whole of `cause`.
  template <class T>
  static Error with_cause(T root, Error cause) {
    Error e(std::move(root));
    for (auto& l : cause.links_) e.links_.push_back(std::move(l));
    return e;
  }

  // Adds a context link over the chain.
  template <class T>
  Error context(T value) && {
    links_.insert(links_.begin(), make_link(std::move(value)));
    ++root_index_;
    return std::move(*this);
  }

  // All links, outermost first: contexts, the root, then the root's nested causes.
  std::span<const ErrorLink> links() const noexcept { return links_; }
  std::size_t root_index() const noexcept { return root_index_; }
  const ErrorLink& root() const noexcept { return links_[root_index_]; }

  // First link of type T, outermost first, over the whole chain.
  template <class T>
  const T* find() const noexcept {
    for (const auto& l : links_)
      if (const T* v = l.get<T>()) return v;
    return nullptr;
  }

  // Display text: the outermost link's text.
  std::string message() const { return links_.front().text(); }
  // The report of the process entry: "Error: ..." with the "Caused by:" list.
  std::string report() const;

 private:
  template <class T>
  static ErrorLink make_link(T value) {
    if constexpr (std::is_convertible_v<T, std::string_view>)
      return ErrorLink(std::string(std::string_view(value)));
    else
      return ErrorLink(std::move(value));
  }

  std::vector<ErrorLink> links_;
  std::size_t root_index_ = 0;
};

inline std::string display_text(const Error& e) { return e.message(); }

// Result<T>: std::expected with context helpers.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Base b) : Base(std::move(b)) {}

  // Adds a context link when this holds an error.
  template <class C>
  Result context(C value) && {
    if (!this->has_value()) return std::unexpected(std::move(this->error()).context(std::move(value)));
    return std::move(*this);
  }
  // Same, with the context built only on failure.
  template <class F>
  Result with_context(F&& make) && {
    if (!this->has_value()) return std::unexpected(std::move(this->error()).context(make()));
    return std::move(*this);
  }
};

// Builds the error side of a Result: `return fail("no such file");`
template <class T>
std::unexpected<Error> fail(T value) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>)
    return std::unexpected<Error>(std::move(value));
  else
    return std::unexpected<Error>(Error(std::move(value)));
}

// An operating-system error (errno value) as text, "<system message> (os error <n>)", and as an
// error root.
std::string os_error_text(int errno_value);
Error os_error(int errno_value);

// Ends the process when an internal invariant does not hold.
[[noreturn]] void fatal(std::string_view message);

}  // namespace parlino

// Evaluates a Result expression; on error returns it from the enclosing function, otherwise
// yields the value.
#define PARLINO_TRY(expr)                                                  \
  __extension__({                                                          \
    auto&& parlino_try_result_ = (expr);                                   \
    if (!parlino_try_result_.has_value())                                  \
      return std::unexpected(std::move(parlino_try_result_).error());      \
    std::move(parlino_try_result_).value();                                \
  })

// The same inside a coroutine.
#define PARLINO_CO_TRY(expr)                                               \
  __extension__({                                                          \
    auto&& parlino_try_result_ = (expr);                                   \
    if (!parlino_try_result_.has_value())                                  \
      co_return std::unexpected(std::move(parlino_try_result_).error());   \
    std::move(parlino_try_result_).value();                                \
  })
