#pragma once

// Debug text shared by every record of the libraries: a record prints as its
// type name followed by its fields by name, in declaration order, as in
//   Allocation { tensor: TensorId(3), tile: 0, address: 360448, ... }
// Strings print quoted, lists as [a, b], optionals as Some(x) or None,
// ordered maps as {key: value, ...} and durations in nanoseconds (1500ns). Described types (description.hpp) print
// from their description: a record without fields and an enumerator as their
// name, a variant as its alternative (Name(record) when the alternative is
// named apart from its record), a wrapper as Name(member).

#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tessal_support/description.hpp"

namespace tessal_support::debug_text {

void write_quoted(std::ostream& out, std::string_view text);
void write_float(std::ostream& out, double value);
void write_float(std::ostream& out, float value);

template <class T>
void write(std::ostream& out, const T& value);

template <class T>
void write_list(std::ostream& out, const T& values) {
  out << '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out << ", ";
    first = false;
    write(out, value);
  }
  out << ']';
}

template <class T>
void write_described(std::ostream& out, const T& value);

template <class T>
void write(std::ostream& out, const T& value) {
  if constexpr (description::Described<T>) {
    write_described(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // Widen so that 8-bit counts print as numbers, not characters.
    if constexpr (std::is_signed_v<T>) {
      out << static_cast<std::int64_t>(value);
    } else {
      out << static_cast<std::uint64_t>(value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    write_float(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_quoted(out, value);
  } else if constexpr (requires { value.has_value(); *value; } && !requires { value.error(); }) {
    if (value.has_value()) {
      out << "Some(";
      write(out, *value);
      out << ')';
    } else {
      out << "None";
    }
  } else if constexpr (requires { value.first; value.second; }) {
    out << '(';
    write(out, value.first);
    out << ", ";
    write(out, value.second);
    out << ')';
  } else if constexpr (requires { typename T::rep; typename T::period; value.count(); }) {
    out << std::chrono::duration_cast<std::chrono::nanoseconds>(value).count() << "ns";
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    out << '{';
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) out << ", ";
      first = false;
      write(out, key);
      out << ": ";
      write(out, mapped);
    }
    out << '}';
  } else if constexpr (requires { value.begin(); value.end(); }) {
    write_list(out, value);
  } else {
    out << value;
  }
}

// Writes `Name { field: value, ... }`; a record without fields prints its name alone.
class StructWriter {
 public:
  StructWriter(std::ostream& out, std::string_view name) : out_(out) { out_ << name; }
  StructWriter(const StructWriter&) = delete;
  StructWriter& operator=(const StructWriter&) = delete;
  ~StructWriter() {
    if (!first_) out_ << " }";
  }

  template <class T>
  StructWriter& field(std::string_view name, const T& value) {
    out_ << (first_ ? " { " : ", ") << name << ": ";
    first_ = false;
    write(out_, value);
    return *this;
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

template <class T>
void write_described(std::ostream& out, const T& value) {
  constexpr auto& described = description::description_of<T>;
  if constexpr (described.shape == description::Shape::Record) {
    StructWriter writer(out, described.name);
    description::for_each_field(value, [&writer](const auto& field, const auto& member) {
      writer.field(field.name, member);
    });
  } else if constexpr (described.shape == description::Shape::Enumeration) {
    const std::string_view name = description::name_of(value);
    if (name.empty()) {
      out << described.name << '(' << static_cast<std::uint64_t>(value) << ')';
    } else {
      out << name;
    }
  } else if constexpr (described.shape == description::Shape::Variant) {
    std::visit(
        [&](const auto& alternative) {
          const std::string_view name = description::alternative_name(value);
          const std::string_view record = description::description_of<std::decay_t<decltype(alternative)>>.name;
          if (name == record) {
            write(out, alternative);
          } else {
            out << name << '(';
            write(out, alternative);
            out << ')';
          }
        },
        value.*described.member);
  } else {
    if (described.name.empty()) {
      write(out, value.*described.member);
    } else {
      out << described.name << '(';
      write(out, value.*described.member);
      out << ')';
    }
  }
}

// Writes the debug text of a described value and returns `out`: the body of
// every described type's operator<<.
template <class T>
std::ostream& print(std::ostream& out, const T& value) {
  write_described(out, value);
  return out;
}

// The debug text of any printable value as a string.
template <class T>
std::string to_string(const T& value);

}  // namespace tessal_support::debug_text

#include <sstream>

template <class T>
std::string tessal_support::debug_text::to_string(const T& value) {
  std::ostringstream out;
  write(out, value);
  return out.str();
}
