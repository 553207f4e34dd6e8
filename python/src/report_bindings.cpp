// The HTML compile report and the trace of a result, rendered by the report
// library without the GIL; tessal/_files.py writes them whole.

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "result.hpp"
#include "tessal_report/tessal_report.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;
namespace tr = tessal_report;

namespace {

// The run points into `result` for the graph and the schedule, and graph is null for a schedule
// lowered as it stands. Each caller keeps the run local, so it never outlives the result it reads.
tr::CompileRun run_of(const CompileResult& result, std::string title, const tc::CompilerOptions& options) {
  tr::CompileRun run;
  run.title = std::move(title);
  run.graph = result.graph ? &*result.graph : nullptr;
  run.options = options;
  run.stages = result.stage_times;
  run.schedule = &result.pipeline.schedule;
  run.lowered_exchanges = result.pipeline.lowered_exchanges;
  return run;
}

}  // namespace

void bind_report(py::module_& module) {
  // Adds methods to the CompileResult class already on the module, so bind_result must have run
  // before this.
  auto result = py::reinterpret_borrow<py::class_<CompileResult>>(module.attr("CompileResult"));
  result.def(
      "report_html",
      [](const CompileResult& value, const Text& title, const OptionalInt& exchange_base,
         const OptionalInt& exchange_limit, const OptionalInt& data_base, const OptionalInt& data_limit) {
        // Each window is the compilation's or the default one, replaced by the argument when that
        // is given.
        const tc::CompilerOptions options =
            planned_windows(value, exchange_base, exchange_limit, data_base, data_limit);
        const tr::CompileRun run = run_of(value, to_text(title, "title"), options);
        std::ostringstream page;
        // The page is written into the string stream without the GIL. A failure is raised once the
        // GIL is held again, and only a complete page's text is returned.
        if (auto written = without_gil([&] { return tr::write_html_report(page, run); }); !written) {
          raise_compile_error(written.error());
        }
        return std::move(page).str();
      },
      py::kw_only(), py::arg("title") = "", py::arg("exchange_base") = py::none(),
      py::arg("exchange_limit") = py::none(), py::arg("data_base") = py::none(), py::arg("data_limit") = py::none(),
      "The compile report as one self-contained HTML page (style, script and data inline): the\n"
      "peak SRAM and its parts, SRAM per tile and phase, one tile in detail, every exchange phase's\n"
      "slots. `title` names what was compiled. The windows are the compilation's (the defaults for\n"
      "a schedule lowered as it stands), unless given; CompileError when the peaks do not fit them.");
  result.def(
      "trace_json",
      [](const CompileResult& value, const Text& title) {
        // Uses the compilation's options, or default options for a schedule lowered as it stands.
        // write_trace returns nothing that is checked.
        const tr::CompileRun run =
            run_of(value, to_text(title, "title"), value.options.value_or(tc::CompilerOptions{}));
        std::ostringstream trace;
        without_gil([&] { tr::write_trace(trace, run); });
        return std::move(trace).str();
      },
      py::kw_only(), py::arg("title") = "",
      "The run as trace-event JSON (chrome://tracing, Perfetto): the stages with their wall times\n"
      "and, per exchange phase, a track per sending tile with a span per slot, in cycles.");
}

}  // namespace tessal_python
