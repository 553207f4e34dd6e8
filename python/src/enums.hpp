#pragma once

// The libraries' enums in Python are enum.IntEnum classes that tessal/_enums.py
// builds from the names and values registered here (UPPER_CASE members, the
// old CamelCase spellings as aliases). The casters below hand a C++ value out
// as a member of its IntEnum and take a member (or a plain int that is one of
// the values) back. Every translation unit that passes one of these enums
// through pybind11 includes this header, so all of them use these casters.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"

namespace tessal_python {

namespace py = pybind11;

// For each enum: its name in signatures and its docstring. The class's name
// and its members (the enumerators, 0, 1, 2, ...) come from the enum's
// description, as its JSON and debug text do.
template <class E>
struct EnumInfo;

template <class E>
inline constexpr auto& enum_description = tessal_support::description::description_of<E>;

// The IntEnum class's name: the description's.
template <class E>
[[nodiscard]] std::string python_name() {
  return std::string(enum_description<E>.name);
}

template <>
struct EnumInfo<tessal_compiler::DType::Value> {
  static constexpr auto name = py::detail::const_name("DType");
  static constexpr const char* doc = "Element type; F32 is the only one.";
};

template <>
struct EnumInfo<tessal_compiler::TensorKind> {
  static constexpr auto name = py::detail::const_name("TensorKind");
  static constexpr const char* doc = "What a tensor is to its graph.";
};

template <>
struct EnumInfo<tessal_compiler::Sharding> {
  static constexpr auto name = py::detail::const_name("Sharding");
  static constexpr const char* doc = "How a tensor is split over its tiles.";
};

template <>
struct EnumInfo<tessal_compiler::ExchangeAddressing> {
  static constexpr auto name = py::detail::const_name("ExchangeAddressing");
  static constexpr const char* doc = "How a multicast's receivers address their buffers.";
};

template <>
struct EnumInfo<tessal_compiler::MemoryWindow> {
  static constexpr auto name = py::detail::const_name("MemoryWindow");
  static constexpr const char* doc = "The window a region is placed in.";
};

// The IntEnum class of E, as tessal/_enums.py built it.
template <class E>
[[nodiscard]] py::object enum_class() {
  return py::module_::import("tessal._enums").attr(python_name<E>().c_str());
}

// Registers E's members in the module's _enum_members, {name: (doc, [(spelling, value)])}.
template <class E>
void register_enum(py::module_& module) {
  if (!py::hasattr(module, "_enum_members")) module.attr("_enum_members") = py::dict();
  py::list members;
  const auto& names = enum_description<E>.names;
  for (std::size_t value = 0; value < names.size(); ++value) {
    members.append(py::make_tuple(py::str(names[value].data(), names[value].size()), value));
  }
  module.attr("_enum_members")[py::str(python_name<E>())] = py::make_tuple(EnumInfo<E>::doc, members);
}

// A member of E's IntEnum, or (with `convert`) a plain int that is one of the
// values; nothing for anything else (TensorKind(7) is no member).
template <class E>
[[nodiscard]] std::optional<E> enum_value(py::handle source, bool convert) {
  using Underlying = std::underlying_type_t<E>;
  if (py::isinstance(source, enum_class<E>())) return static_cast<E>(source.cast<Underlying>());
  if (!convert || !PyLong_Check(source.ptr())) return std::nullopt;
  for (std::size_t value = 0; value < enum_description<E>.names.size(); ++value) {
    if (py::int_(value).equal(source)) return static_cast<E>(value);
  }
  return std::nullopt;
}

// The member `value` is, or a TypeError naming the argument.
template <class E>
[[nodiscard]] E to_enum(py::handle value, std::string_view name) {
  if (const std::optional<E> member = enum_value<E>(value, true)) return *member;
  throw py::type_error(std::string(name) + " must be a " + python_name<E>() + ", not " +
                       py::repr(value).cast<std::string>());
}

template <class E>
struct IntEnumCaster {
  using Underlying = std::underlying_type_t<E>;
  PYBIND11_TYPE_CASTER(E, EnumInfo<E>::name);

  bool load(py::handle source, bool convert) {
    const std::optional<E> member = enum_value<E>(source, convert);
    if (member) value = *member;
    return member.has_value();
  }

  static py::handle cast(E source, py::return_value_policy, py::handle) {
    return enum_class<E>()(static_cast<Underlying>(source)).release();
  }
};

}  // namespace tessal_python

namespace pybind11::detail {

template <>
struct type_caster<tessal_compiler::DType::Value> : tessal_python::IntEnumCaster<tessal_compiler::DType::Value> {};
template <>
struct type_caster<tessal_compiler::TensorKind> : tessal_python::IntEnumCaster<tessal_compiler::TensorKind> {};
template <>
struct type_caster<tessal_compiler::Sharding> : tessal_python::IntEnumCaster<tessal_compiler::Sharding> {};
template <>
struct type_caster<tessal_compiler::ExchangeAddressing>
    : tessal_python::IntEnumCaster<tessal_compiler::ExchangeAddressing> {};
template <>
struct type_caster<tessal_compiler::MemoryWindow> : tessal_python::IntEnumCaster<tessal_compiler::MemoryWindow> {};

}  // namespace pybind11::detail
