#pragma once

// A record's fields in Python come from its description (description.hpp), as
// its debug text and JSON do: bind_fields(cls) makes one read-only attribute
// per field, named as the description names it, in the form its type takes:
//   - numbers, bools, texts, enumerations, and lists, maps and optionals of
//     them: the value, converted on every read;
//   - ids (named wrappers: TensorId, OpId), and lists and optionals of ids:
//     copies; a wrapper without a name (DType) reads as its member;
//   - a record or variant: a reference that keeps the owner alive
//     (record_property); a list of them: a view (list_property);
//   - the compiler's compact containers (PythonForm): what they stand for.
// Settings give a field its docstring, or the copy form where a record that
// Python owns and changes must hand out no references into itself; they name
// fields as the description does, and a name it lacks does not compile:
//   bind_fields(graph_class, {{"tensors", "The tensors in id order (copies).", copied}});
// Properties that no field holds, and methods, are written beside the call.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records.hpp"
#include "tessal_compiler/inline_vector.hpp"
#include "tessal_compiler/kernel_name.hpp"
#include "tessal_compiler/shared_vector.hpp"
#include "tessal_compiler/tile_rows.hpp"
#include "tessal_support/description.hpp"

namespace tessal_python {

namespace py = pybind11;

// The form Python sees of a type pybind11 does not convert itself.
template <class V>
struct PythonForm;

template <>
struct PythonForm<tessal_compiler::KernelName> {
  static std::string_view of(const tessal_compiler::KernelName& name) { return name.view(); }
};

template <class T, std::size_t N>
struct PythonForm<tessal_compiler::InlineVector<T, N>> {
  static std::vector<T> of(const tessal_compiler::InlineVector<T, N>& values) { return values.to_vector(); }
};

template <>
struct PythonForm<tessal_compiler::TileRows> {
  static std::map<std::uint16_t, std::vector<std::uint32_t>> of(const tessal_compiler::TileRows& rows) {
    std::map<std::uint16_t, std::vector<std::uint32_t>> map;
    for (const auto& [tile, words] : rows) map.emplace_hint(map.end(), tile, std::vector(words.begin(), words.end()));
    return map;
  }
};

template <class T>
struct PythonForm<tessal_compiler::SharedVector<T>> {
  static const std::vector<T>& of(const tessal_compiler::SharedVector<T>& values) { return values; }
};

// The name of a field of T's description; a name the description lacks does not compile.
template <class T>
class FieldName {
 public:
  consteval FieldName(const char* name) : name_(name) {
    if (tessal_support::description::field_index<T>(name_) == tessal_support::description::field_count<T>) {
      throw "the record's description has no field of this name";
    }
  }

  [[nodiscard]] constexpr std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

// Marks a field holding a record, or a list of them, that is handed out as a
// copy on every read instead of a reference or a view (every other form is a
// value already).
struct Copied {};
inline constexpr Copied copied{};

// What a field has beyond the rules: a docstring, the copy form, or both.
template <class T>
struct FieldSetting {
  FieldSetting(FieldName<T> name, const char* doc) : name(name), doc(doc) {}
  FieldSetting(FieldName<T> name, Copied) : name(name), copied(true) {}
  FieldSetting(FieldName<T> name, const char* doc, Copied) : name(name), doc(doc), copied(true) {}

  FieldName<T> name;
  const char* doc = nullptr;
  bool copied = false;
};

namespace fields {

namespace description = tessal_support::description;

// The element of a list, the value of an optional; void for other types.
template <class V>
struct ListElement {
  using type = void;
};
template <class T>
struct ListElement<std::vector<T>> {
  using type = T;
};
template <class V>
struct OptionalValue {
  using type = void;
};
template <class T>
struct OptionalValue<std::optional<T>> {
  using type = T;
};

template <class V>
concept Id = description::DescribedWrapper<V> && !description::description_of<V>.name.empty();

template <class V>
concept Unnamed = description::DescribedWrapper<V> && description::description_of<V>.name.empty();

template <class V>
concept Held = description::DescribedRecord<V> || description::DescribedVariant<V>;

template <class V>
concept Converted = requires(const V& value) { PythonForm<V>::of(value); };

// A getter that hands out a copy of the field.
template <class T, class V>
[[nodiscard]] auto copy_of(V T::*member) {
  return [member](const T& record) { return record.*member; };
}

template <class T, class V>
void bind_field(py::class_<T>& cls, const description::Field<T, V>& field, const char* doc, bool copied) {
  using Element = typename ListElement<V>::type;
  const std::string name(field.name);
  const auto member = field.member;
  if constexpr (Id<V> || Id<Element> || Id<typename OptionalValue<V>::type>) {
    cls.def_property_readonly(name.c_str(), copy_of(member), doc);
  } else if constexpr (Unnamed<V>) {
    cls.def_property_readonly(
        name.c_str(),
        [member](const T& record) { return (record.*member).*description::description_of<V>.member; }, doc);
  } else if constexpr (Converted<V>) {
    cls.def_property_readonly(
        name.c_str(), [member](const T& record) -> decltype(auto) { return PythonForm<V>::of(record.*member); },
        doc);
  } else if constexpr (Held<V> || Held<Element>) {
    if (copied) {
      cls.def_property_readonly(name.c_str(), copy_of(member), doc);
    } else if constexpr (Held<V>) {
      cls.def_property_readonly(name.c_str(), record_property(member), doc);
    } else {
      cls.def_property_readonly(name.c_str(), list_property(member), doc);
    }
  } else {
    cls.def_readonly(name.c_str(), member, doc);
  }
}

}  // namespace fields

// One attribute per field of T's description, in its order; returns `cls`.
template <tessal_support::description::DescribedRecord T>
py::class_<T> bind_fields(py::class_<T> cls,
                          std::initializer_list<FieldSetting<std::type_identity_t<T>>> settings = {}) {
  std::apply(
      [&](const auto&... field) {
        const auto bind = [&](const auto& described) {
          const char* doc = nullptr;
          bool copied = false;
          for (const FieldSetting<T>& setting : settings) {
            if (setting.name.view() != described.name) continue;
            doc = setting.doc;
            copied = setting.copied;
          }
          fields::bind_field(cls, described, doc, copied);
        };
        (bind(field), ...);
      },
      tessal_support::description::description_of<T>.fields);
  return cls;
}

}  // namespace tessal_python
