#include "records.hpp"

#include <string>

namespace tessal_python {

std::size_t list_position(py::handle index, std::size_t size) {
  if (!PyIndex_Check(index.ptr())) {
    throw py::type_error(std::string("list indices must be integers or slices, not ") +
                         py::str(py::type::handle_of(index).attr("__name__")).cast<std::string>());
  }
  const Py_ssize_t position = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
  if (position == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  const auto count = static_cast<Py_ssize_t>(size);
  const Py_ssize_t from_start = position < 0 ? position + count : position;
  if (from_start < 0 || from_start >= count) throw py::index_error("list index out of range");
  return static_cast<std::size_t>(from_start);
}

}  // namespace tessal_python
