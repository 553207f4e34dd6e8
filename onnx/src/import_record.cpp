/*
 * Stream operators for the import record's types; each passes the whole value to
 * debug_text::print, so its text follows that library's generic printing.
 */
#include "tessal_onnx/import_record.hpp"

#include "tessal_support/debug_text.hpp"

namespace tessal_onnx {

std::ostream& operator<<(std::ostream& out, const Widening& widening) {
  return tessal_support::debug_text::print(out, widening);
}

std::ostream& operator<<(std::ostream& out, const DerivedWeight& derived) {
  return tessal_support::debug_text::print(out, derived);
}

std::ostream& operator<<(std::ostream& out, NodeFate fate) { return tessal_support::debug_text::print(out, fate); }

std::ostream& operator<<(std::ostream& out, const NodeRecord& node) {
  return tessal_support::debug_text::print(out, node);
}

std::ostream& operator<<(std::ostream& out, const ImportRecord& record) {
  return tessal_support::debug_text::print(out, record);
}

}  // namespace tessal_onnx
