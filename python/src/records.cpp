/*
 * Helpers shared by the record bindings: short_repr turns a long or multi-line record text into a
 * one-line repr, and list_position maps a Python index onto a list view of a given size, following
 * list's rules for negative indices and errors.
 */
#include "records.hpp"

#include <algorithm>
#include <string>

namespace tessal_python {

std::string short_repr(std::string_view name, const std::string& text) {
  // Text within repr_limit and on one line is returned unchanged; anything else is cut to its
  // first line of at most 100 characters, e.g. "<tessal.Plan tile 3 ... (812 characters;
  // .debug_text() has all)>".
  if (text.size() <= repr_limit && text.find('\n') == std::string::npos) return text;
  static constexpr std::size_t shown = 100;
  // The record's own name begins its text; the repr names it once.
  const std::size_t start = text.starts_with(name) && text.size() > name.size() && text[name.size()] == ' '
                                ? name.size() + 1
                                : 0;
  const std::string_view rest = std::string_view(text).substr(start);
  const std::string_view line = rest.substr(0, std::min(shown, rest.find('\n')));
  return "<tessal." + std::string(name) + " " + std::string(line) + " ... (" + std::to_string(text.size()) +
         " characters; .debug_text() has all)>";
}

std::size_t list_position(py::handle index, std::size_t size) {
  if (!PyIndex_Check(index.ptr())) {
    throw py::type_error(std::string("list indices must be integers or slices, not ") +
                         py::str(py::type::handle_of(index).attr("__name__")).cast<std::string>());
  }
  // Passing IndexError makes an index too large for Py_ssize_t raise IndexError, as list does.
  const Py_ssize_t position = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
  // -1 is also a valid index, so only a set error counts as failure.
  if (position == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  const auto count = static_cast<Py_ssize_t>(size);
  // Negative positions count from the end: with size 5, -1 gives 4 and -6 gives -1, which is out
  // of range.
  const Py_ssize_t from_start = position < 0 ? position + count : position;
  if (from_start < 0 || from_start >= count) throw py::index_error("list index out of range");
  return static_cast<std::size_t>(from_start);
}

}  // namespace tessal_python
