/*
 * Prints a CompileRun as the debug text its description declares.
 */
#include "tessal_report/compile_run.hpp"

#include "tessal_support/debug_text.hpp"

namespace tessal_report {

std::ostream& operator<<(std::ostream& out, const CompileRun& run) {
  return tessal_support::debug_text::print(out, run);
}

}  // namespace tessal_report
