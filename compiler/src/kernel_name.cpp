#include "tessal_compiler/kernel_name.hpp"

#include <algorithm>

#include "tessal_compiler/graph.hpp"

namespace tessal_compiler {

namespace {

// Every name the compiler gives a kernel: the operation names, then the roles.
constexpr auto known_names = [] {
  std::array<std::string_view, operation_names.size() + kernel_roles.size()> names{};
  std::ranges::copy(kernel_roles, std::ranges::copy(operation_names, names.begin()).out);
  return names;
}();

}  // namespace

KernelName::KernelName(std::string_view text) {
  if (text.empty()) return;
  const auto known = std::ranges::find(known_names, text);
  bits_ = known != known_names.end() ? reinterpret_cast<std::uintptr_t>(&*known) : own(text);
}

std::uintptr_t KernelName::own(std::string_view text) {
  return reinterpret_cast<std::uintptr_t>(new std::string(text)) | owned_bit;
}

}  // namespace tessal_compiler
