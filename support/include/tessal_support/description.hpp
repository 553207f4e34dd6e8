#pragma once

// Each record and enumeration is described once, next to its definition, and
// everything that shows or stores it walks that description: the debug text
// of the libraries, and the file formats of the tools. Adding a field to a
// record is one line in its description.
//
// A type is described by a constexpr function that argument-dependent lookup
// finds beside the type:
//
//   constexpr auto describe(std::type_identity<Transfer>) {
//     return description::record("Transfer", description::field("tensor", &Transfer::tensor),
//                                description::field("bytes", &Transfer::bytes), ...);
//   }
//
// It returns one of four shapes:
//   - record: the type's name and its fields (name and member) in declaration order;
//   - enumeration: the type's name, a noun for messages ("tensor kind") and the
//     enumerators' names in value order (the enumerators are 0, 1, 2, ...);
//   - variant: a record whose one member is a std::variant of described records,
//     each alternative named after its record unless the description names it;
//   - wrapper: a record that stands for its one member (an id, for instance),
//     shown as Name(member).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessal_support::description {

enum class Shape : std::uint8_t { Record, Enumeration, Variant, Wrapper };

template <class Record, class Value>
struct Field {
  std::string_view name;
  Value Record::*member;
  // The words a text field may hold, when they are a fixed set; empty otherwise.
  std::span<const std::string_view> choices{};
};

template <class Record, class... Values>
struct RecordDescription {
  static constexpr Shape shape = Shape::Record;
  std::string_view name;
  std::tuple<Field<Record, Values>...> fields;
};

template <class Enum, std::size_t Count>
struct EnumDescription {
  static constexpr Shape shape = Shape::Enumeration;
  std::string_view name;
  std::string_view noun;
  std::array<std::string_view, Count> names;
};

template <class Record, class Variant, std::size_t Count>
struct VariantDescription {
  static constexpr Shape shape = Shape::Variant;
  std::string_view name;
  std::string_view noun;
  Variant Record::*member;
  std::array<std::string_view, Count> names;  // of the alternatives, in index order
};

template <class Record, class Value>
struct WrapperDescription {
  static constexpr Shape shape = Shape::Wrapper;
  std::string_view name;  // empty: shown as the member alone
  Value Record::*member;
};

template <class T>
concept Described = requires { describe(std::type_identity<T>{}); };

// The description of T.
template <Described T>
inline constexpr auto description_of = describe(std::type_identity<T>{});

template <class T>
concept DescribedRecord = Described<T> && description_of<T>.shape == Shape::Record;
template <class T>
concept DescribedEnumeration = Described<T> && description_of<T>.shape == Shape::Enumeration;
template <class T>
concept DescribedVariant = Described<T> && description_of<T>.shape == Shape::Variant;
template <class T>
concept DescribedWrapper = Described<T> && description_of<T>.shape == Shape::Wrapper;

// ---- Writing descriptions ----

template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view name, Value Record::*member) {
  return {name, member, {}};
}

// A text field whose value is one of `choices`.
template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view name, Value Record::*member,
                                     std::span<const std::string_view> choices) {
  return {name, member, choices};
}

// record<T>("Name") describes a record without fields.
template <class Record, class... Values>
constexpr RecordDescription<Record, Values...> record(std::string_view name, Field<Record, Values>... fields) {
  return {name, std::tuple<Field<Record, Values>...>{fields...}};
}

template <class Enum, std::size_t Count>
constexpr EnumDescription<Enum, Count> enumeration(std::string_view name, std::string_view noun,
                                                   const std::string_view (&names)[Count]) {
  EnumDescription<Enum, Count> description{name, noun, {}};
  for (std::size_t index = 0; index < Count; ++index) description.names[index] = names[index];
  return description;
}

// Alternatives named after their records.
template <class Record, class... Alternatives>
constexpr VariantDescription<Record, std::variant<Alternatives...>, sizeof...(Alternatives)> variant(
    std::string_view name, std::string_view noun, std::variant<Alternatives...> Record::*member) {
  return {name, noun, member, {description_of<Alternatives>.name...}};
}

// Alternatives named here, in index order.
template <class Record, class... Alternatives>
constexpr VariantDescription<Record, std::variant<Alternatives...>, sizeof...(Alternatives)> variant(
    std::string_view name, std::string_view noun, std::variant<Alternatives...> Record::*member,
    const std::string_view (&names)[sizeof...(Alternatives)]) {
  VariantDescription<Record, std::variant<Alternatives...>, sizeof...(Alternatives)> description{
      name, noun, member, {}};
  for (std::size_t index = 0; index < sizeof...(Alternatives); ++index) description.names[index] = names[index];
  return description;
}

template <class Record, class Value>
constexpr WrapperDescription<Record, Value> wrapper(std::string_view name, Value Record::*member) {
  return {name, member};
}

// ---- Walking descriptions ----

// Calls visit(field, value.*field.member) for every field of a described record, in order.
template <class Record, class Visit>
  requires DescribedRecord<std::remove_const_t<Record>>
constexpr void for_each_field(Record& value, Visit&& visit) {
  std::apply([&](const auto&... fields) { (visit(fields, value.*fields.member), ...); },
             description_of<std::remove_const_t<Record>>.fields);
}

// Calls visit(field, value.*field.member) for field number `index`; false when there is none.
template <class Record, class Visit>
  requires DescribedRecord<std::remove_const_t<Record>>
constexpr bool visit_field(Record& value, std::size_t index, Visit&& visit) {
  return std::apply(
      [&](const auto&... fields) {
        std::size_t position = 0;
        return ((position++ == index ? (visit(fields, value.*fields.member), true) : false) || ...);
      },
      description_of<std::remove_const_t<Record>>.fields);
}

template <DescribedRecord Record>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(description_of<Record>.fields)>;

// The position of the field called `name`, or field_count when there is none.
template <DescribedRecord Record>
constexpr std::size_t field_index(std::string_view name) {
  return std::apply(
      [&](const auto&... fields) {
        std::size_t index = 0;
        static_cast<void>(((fields.name == name ? true : (++index, false)) || ...));
        return index;
      },
      description_of<Record>.fields);
}

// The enumerator's name, or empty when the value has none.
template <DescribedEnumeration Enum>
constexpr std::string_view name_of(Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < description_of<Enum>.names.size() ? description_of<Enum>.names[index] : std::string_view{};
}

// The name of the alternative a described variant holds.
template <DescribedVariant Record>
constexpr std::string_view alternative_name(const Record& value) {
  return description_of<Record>.names[(value.*description_of<Record>.member).index()];
}

}  // namespace tessal_support::description
