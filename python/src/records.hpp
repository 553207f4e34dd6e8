#pragma once

// How the libraries' records appear in Python. A record is a class whose ==
// is the record's own, whose debug_text() is the library's debug text, and
// whose repr is that text when it is short and one line of it otherwise (or
// the record's own summary, for the big ones). A list
// of records inside a compiled result is a read-only view: indexing it hands
// out a reference to the one element asked for, which keeps the result alive,
// so reading a few entries of a 200,000-entry list converts only those.

#include <pybind11/pybind11.h>

#include "enums.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "tessal_support/debug_text.hpp"

namespace tessal_python {

namespace py = pybind11;

template <class T>
[[nodiscard]] std::string debug_text(const T& value) {
  return tessal_support::debug_text::to_string(value);
}

// Texts longer than this are cut short in a repr.
inline constexpr std::size_t repr_limit = 200;

// `text` when it is at most repr_limit characters on one line; otherwise
// "<tessal.NAME the first part ... (N characters; .debug_text() has all)>".
[[nodiscard]] std::string short_repr(std::string_view name, const std::string& text);

// A class with a short repr, the debug text behind debug_text() and structural
// ==; records are not hashable. `summary`, when given, is the repr.
template <class T>
py::class_<T> record_class(py::handle scope, const char* name, const char* doc,
                           std::string (*summary)(const T&) = nullptr) {
  py::class_<T> cls(scope, name, doc);
  cls.def("debug_text", [](const T& value) { return debug_text(value); }, "The library's debug text, in full.");
  if (summary != nullptr) {
    cls.def("__repr__", summary);
  } else {
    cls.def("__repr__", [name](const T& value) { return short_repr(name, debug_text(value)); });
  }
  cls.def("__eq__", [](const T& left, const T& right) { return left == right; }, py::is_operator());
  cls.def("__ne__", [](const T& left, const T& right) { return !(left == right); }, py::is_operator());
  cls.attr("__hash__") = py::none();
  return cls;
}

template <class T>
struct ListView {
  const std::vector<T>* items = nullptr;
  py::object owner;  // keeps the storage of `items` alive
};

// Lists longer than this print their first and last few entries only.
inline constexpr std::size_t list_repr_limit = 64;

[[nodiscard]] std::size_t list_position(py::handle index, std::size_t size);

template <class T>
void bind_list_view(py::handle scope, const char* name) {
  using View = ListView<T>;
  py::class_<View> cls(scope, name, "A read-only list of records inside a compiled result.");
  cls.def("__len__", [](const View& view) { return view.items->size(); });
  cls.def("__getitem__", [](const View& view, py::handle index) -> py::object {
    const std::vector<T>& items = *view.items;
    if (PySlice_Check(index.ptr())) {
      Py_ssize_t start = 0;
      Py_ssize_t stop = 0;
      Py_ssize_t step = 0;
      if (PySlice_Unpack(index.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
      const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(items.size()), &start, &stop, step);
      py::list selected(count);
      for (Py_ssize_t i = 0; i < count; ++i) {
        const auto position = static_cast<std::size_t>(start + i * step);
        selected[static_cast<std::size_t>(i)] =
            py::cast(&items[position], py::return_value_policy::reference_internal, view.owner);
      }
      return selected;
    }
    const std::size_t position = list_position(index, items.size());
    return py::cast(&items[position], py::return_value_policy::reference_internal, view.owner);
  });
  cls.def(
      "__iter__",
      [](const View& view) {
        return py::make_iterator<py::return_value_policy::reference_internal>(view.items->begin(),
                                                                              view.items->end());
      },
      py::keep_alive<0, 1>());
  cls.def("__eq__", [](const View& left, py::handle right) -> py::object {
    if (!py::isinstance<View>(right)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(*left.items == *right.cast<const View&>().items);
  });
  cls.attr("__hash__") = py::none();
  // The entries' debug texts when they make a short line; their count otherwise.
  cls.def("__repr__", [name = std::string(name)](const View& view) {
    const std::vector<T>& items = *view.items;
    if (items.size() <= list_repr_limit) {
      std::string text = debug_text(items);
      if (text.size() <= repr_limit && text.find('\n') == std::string::npos) return text;
    }
    return "<tessal." + name + ", " + std::to_string(items.size()) + (items.size() == 1 ? " entry>" : " entries>");
  });
  cls.def(
      "debug_text", [](const View& view) { return debug_text(*view.items); },
      "The library's debug text of every entry, in full.");
}

template <class T>
[[nodiscard]] py::object list_view(const std::vector<T>& items, py::handle owner) {
  return py::cast(ListView<T>{&items, py::reinterpret_borrow<py::object>(owner)});
}

// A property that shows a list field of the record as a view kept alive by the record.
template <class Record, class T>
[[nodiscard]] auto list_property(std::vector<T> Record::*field) {
  return [field](py::object self) { return list_view(self.cast<const Record&>().*field, self); };
}

// A property that shows a field holding a record as a reference kept alive by the record.
template <class Record, class Field>
[[nodiscard]] auto record_property(Field Record::*field) {
  return [field](py::object self) {
    return py::cast(&(self.cast<const Record&>().*field), py::return_value_policy::reference_internal, self);
  };
}

}  // namespace tessal_python
