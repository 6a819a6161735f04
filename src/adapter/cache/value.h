#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace kelvo::adapter::cache {

// Deep structural equality, the comparison behind the reporting cache.
//
// - Pointers (raw, std::shared_ptr, std::unique_ptr) are followed: two null
//   pointers are equal, a null and a non-null one are not, otherwise the
//   pointees are compared deeply. Character pointers compare as C strings.
// - std::optional and std::variant compare their held alternatives deeply.
// - Pairs and tuples compare member by member; lists and ordered
//   dictionaries element by element; unordered dictionaries by key.
// - JSON documents (nlohmann::basic_json) compare structurally with their own
//   operator==: object members in any order, numbers numerically.
// - Floating-point numbers compare numerically: 0.0 equals -0.0 and NaN
//   equals nothing, so a NaN reading always counts as changed.
// - Every other type uses its operator==. For records, default it
//   (`bool operator==(const R&) const = default;`) so that members compare
//   one by one. A record that holds another through a pointer must compare
//   the pointee itself, for example with DeepEqual on that member, because a
//   defaulted operator== compares the addresses. Values must be acyclic.
template <typename T>
bool DeepEqual(const T& a, const T& b);

namespace detail {

template <typename T, template <typename...> class Template>
inline constexpr bool kIsInstanceOf = false;
template <template <typename...> class Template, typename... Args>
inline constexpr bool kIsInstanceOf<Template<Args...>, Template> = true;

template <typename T>
concept CharPointer =
    std::is_pointer_v<T> && std::same_as < std::remove_cv_t<std::remove_pointer_t<T>>,
char > ;

template <typename T>
concept PointerLike = (std::is_pointer_v<T> && !CharPointer<T> &&
                       !std::is_function_v<std::remove_pointer_t<T>>) ||
                      kIsInstanceOf<T, std::shared_ptr> || kIsInstanceOf<T, std::unique_ptr>;

// nlohmann::basic_json iterates over the values of an object without their
// keys, so it must never be compared as a plain range.
template <typename T>
concept JsonDocument = requires {
  typename T::object_t;
  typename T::array_t;
  typename T::number_float_t;
  typename T::json_pointer;
};

template <typename T>
concept TupleLike = kIsInstanceOf<T, std::pair> || kIsInstanceOf<T, std::tuple>;

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept UnorderedDictionary = requires(const T& t, const typename T::key_type& k) {
  typename T::mapped_type;
  typename T::hasher;
  t.find(k);
};

template <typename T>
concept UnorderedSet = requires {
  typename T::key_type;
  typename T::hasher;
}
&&!UnorderedDictionary<T>;

template <typename T, typename U>
concept Other = !std::same_as<std::remove_cvref_t<T>, U>;

template <typename T>
concept List = std::ranges::sized_range<const T> && !TextLike<T> && !JsonDocument<T>;

}  // namespace detail

template <typename T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (detail::CharPointer<T>) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::string_view(a) == std::string_view(b);
  } else if constexpr (detail::PointerLike<T>) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return DeepEqual(*a, *b);
  } else if constexpr (detail::kIsInstanceOf<T, std::optional>) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || DeepEqual(*a, *b);
  } else if constexpr (detail::kIsInstanceOf<T, std::variant>) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
          return DeepEqual(x, *std::get_if<std::remove_cvref_t<decltype(x)>>(&b));
        },
        a);
  } else if constexpr (detail::JsonDocument<T>) {
    return a == b;
  } else if constexpr (detail::TupleLike<T>) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (DeepEqual(std::get<I>(a), std::get<I>(b)) && ...);
    }
    (std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (detail::UnorderedDictionary<T>) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      auto it = b.find(key);
      if (it == b.end() || !DeepEqual(value, it->second)) return false;
    }
    return true;
  } else if constexpr (detail::UnorderedSet<T>) {
    return a == b;
  } else if constexpr (detail::List<T>) {
    return std::ranges::size(a) == std::ranges::size(b) &&
           std::ranges::equal(a, b, [](const auto& x, const auto& y) { return DeepEqual(x, y); });
  } else {
    static_assert(std::equality_comparable<T>,
                  "a cached value needs operator== (default it for records)");
    return a == b;
  }
}

// Any value, held immutably behind a shared pointer so that copies are cheap
// and can be read from several threads. Two values are equal when they hold
// the same type and their contents are DeepEqual; two empty values are equal.
//
// The reporting cache stores values of every kind that services report
// (numbers, texts, modes, whole report records), so it needs a value that is
// not bound to one type and still compares by content with the type's own
// rules. A JSON document would lose the distinction between a record and an
// object with the same members and would need every record encoded before a
// comparison; this holds the caller's own value instead.
//
// Texts are stored as std::string whatever form they are given in (literal,
// character pointer, std::string_view), so "on" equals std::string("on").
// Numbers keep their type: 1 (int) and 1.0 (double) are different values,
// so a caller reports one quantity always with the same type.
class Value {
 public:
  // The empty value.
  Value() = default;

  template <detail::Other<Value> T>
  Value(T&& value)  // NOLINT(google-explicit-constructor): values are passed as they are
      : holder_(MakeHolder(std::forward<T>(value))) {}

  bool Empty() const { return holder_ == nullptr; }

  // The held value when it has exactly type T (texts are std::string), else
  // nullptr.
  template <typename T>
  const T* As() const {
    if (holder_ == nullptr || holder_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>&>(*holder_).value;
  }

  // The type of the held value; typeid(void) when empty.
  const std::type_info& Type() const { return holder_ ? holder_->Type() : typeid(void); }
  // The readable name of that type, such as "double" or "kelvo::Points".
  std::string TypeName() const;

  friend bool operator==(const Value& a, const Value& b) {
    if (a.holder_ == b.holder_) return true;
    if (a.holder_ == nullptr || b.holder_ == nullptr) return false;
    return a.holder_->Equals(*b.holder_);
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& Type() const = 0;
    virtual bool Equals(const HolderBase& other) const = 0;
  };

  template <typename T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    bool Equals(const HolderBase& other) const override {
      return other.Type() == typeid(T) &&
             DeepEqual(value, static_cast<const Holder<T>&>(other).value);
    }
    T value;
  };

  template <typename T>
  static std::shared_ptr<const HolderBase> MakeHolder(T&& value) {
    using Stored = std::decay_t<T>;
    static_assert(!std::is_array_v<std::remove_cvref_t<T>> || detail::CharPointer<Stored>,
                  "pass a list as a container, not as an array");
    if constexpr (std::is_array_v<std::remove_cvref_t<T>>) {
      return std::make_shared<const Holder<std::string>>(std::string(value));
    } else if constexpr (detail::CharPointer<Stored>) {
      return std::make_shared<const Holder<std::string>>(value ? std::string(value)
                                                               : std::string());
    } else if constexpr (std::same_as<Stored, std::string_view>) {
      return std::make_shared<const Holder<std::string>>(std::string(value));
    } else {
      return std::make_shared<const Holder<Stored>>(Stored(std::forward<T>(value)));
    }
  }

  std::shared_ptr<const HolderBase> holder_;
};

}  // namespace kelvo::adapter::cache
