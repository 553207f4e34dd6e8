// What each tile's peak SRAM is made of (CompileResult.memory_attribution()),
// why a graph does not fit (tessal.diagnose_memory), and their records.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "gil.hpp"
#include "records.hpp"
#include "result.hpp"
#include "tessal_compiler/memory_attribution.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

// Builds the options that memory_attribution plans with. It starts from the compilation's own
// options when the result holds them, and from default-constructed CompilerOptions otherwise. It
// then overrides only the windows not passed as None, each converted under its own keyword name so
// that a conversion error names the argument. For example, passing only data_limit keeps the
// compilation's exchange_base, exchange_limit and data_base and replaces just data_limit.
tc::CompilerOptions planned_windows(const CompileResult& result, py::handle exchange_base, py::handle exchange_limit,
                                    py::handle data_base, py::handle data_limit) {
  tc::CompilerOptions options = result.options.value_or(tc::CompilerOptions{});
  // Each entry pairs a keyword's name, its Python value and a pointer to the CompilerOptions
  // member it sets, so one loop treats all four windows alike.
  const struct {
    const char* name;
    py::handle value;
    std::uint32_t tc::CompilerOptions::*field;
  } windows[] = {{"exchange_base", exchange_base, &tc::CompilerOptions::exchange_base},
                 {"exchange_limit", exchange_limit, &tc::CompilerOptions::exchange_limit},
                 {"data_base", data_base, &tc::CompilerOptions::data_base},
                 {"data_limit", data_limit, &tc::CompilerOptions::data_limit}};
  for (const auto& window : windows) {
    // None means the caller left the window alone, so the value from the compilation or from the
    // defaults stays.
    if (!window.value.is_none()) options.*window.field = to_unsigned<std::uint32_t>(window.value, window.name);
  }
  return options;
}

namespace {

// Registers the record classes that attribute_memory's result is made of, with field docs that add
// to the generated ones, plus list-view types for sequences of TileMemory and PeakAllocation
// records.
void bind_attribution_records(py::module_& module) {
  bind_fields(record_class<tc::PeakParts>(module, "PeakParts", "A tile's peak SRAM in three parts that add up to it."));
  bind_fields(record_class<tc::PeakAllocation>(module, "PeakAllocation",
                                               "An allocation live on a tile at its peak phase."));
  bind_fields(record_class<tc::TileMemory>(module, "TileMemory",
                                           "One tile's peak SRAM, its parts and what is live there."),
              {{"live_allocations", "Live at peak_phase, largest first."}});
  bind_fields(record_class<tc::MemorySummary>(module, "MemorySummary", "The board's memory at a glance."));
  bind_fields(record_class<tc::MemoryAttribution>(
                  module, "MemoryAttribution", "Every tile's peak SRAM attributed.",
                  +[](const tc::MemoryAttribution& value) {
                    // The tile count takes the singular only for exactly one tile, e.g.
                    // "<tessal.MemoryAttribution 1 tile, peak 4096 bytes>" against
                    // "<tessal.MemoryAttribution 3 tiles, peak 4096 bytes>".
                    return "<tessal.MemoryAttribution " + std::to_string(value.tiles.size()) +
                           (value.tiles.size() == 1 ? " tile" : " tiles") + ", peak " +
                           std::to_string(value.summary.peak_sram) + " bytes>";
                  }),
              {{"tiles", "Every tile with allocations, ascending."}});

  bind_list_view<tc::TileMemory>(module, "TileMemoryList");
  bind_list_view<tc::PeakAllocation>(module, "PeakAllocationList");
}

// Registers the MemoryWindow enum, the LiveAllocation and MemoryDiagnosis records, and a list view
// for LiveAllocation sequences; str() on a diagnosis is memory_diagnosis_text, so Python shows the
// same lines as tessalc.
void bind_diagnosis_records(py::module_& module) {
  register_enum<tc::MemoryWindow>(module);

  bind_fields(record_class<tc::LiveAllocation>(module, "LiveAllocation",
                                               "An allocation holding bytes of the window while the region that "
                                               "did not fit is needed."));

  auto diagnosis = record_class<tc::MemoryDiagnosis>(
      module, "MemoryDiagnosis",
      "Why a graph does not fit: the region that did not fit, what held its window, and what would\n"
      "make it fit. str() gives the lines tessalc prints under its error.");
  bind_fields(diagnosis, {{"live", "Largest first, then by address."}});
  diagnosis.def("__str__", [](const tc::MemoryDiagnosis& value) { return tc::memory_diagnosis_text(value); });

  bind_list_view<tc::LiveAllocation>(module, "LiveAllocationList");
}

}  // namespace

// Records are bound before the functions that return them, because pybind11 writes each function's
// signature when it is defined and names a type by its Python name only once that type is
// registered.
void bind_memory(py::module_& module) {
  bind_attribution_records(module);
  bind_diagnosis_records(module);

  // The defaults are read once from a default CompilerOptions so that Python's signature shows the
  // compiler's own values; hex_text makes help() show the window bounds in hex.
  const tc::CompilerOptions defaults;
  module.def(
      "diagnose_memory",
      [](const tc::Graph& graph, const Int& tile_count, const Int& exchange_base, const Int& exchange_limit,
         const Int& data_base, const Int& data_limit) -> std::optional<tc::MemoryDiagnosis> {
        const tc::CompilerOptions options =
            to_compiler_options(tile_count, exchange_base, exchange_limit, data_base, data_limit);
        // A copy, so that another thread may go on building the caller's graph meanwhile.
        const tc::Graph copy = graph;
        // The empty optional becomes None in Python through the std::optional caster from
        // pybind11/stl.h.
        return without_gil([&] { return tc::diagnose_memory(copy, options); });
      },
      py::arg("graph"), py::kw_only(), py::arg("tile_count") = defaults.tile_count,
      py::arg_v("exchange_base", defaults.exchange_base, hex_text(defaults.exchange_base).c_str()),
      py::arg_v("exchange_limit", defaults.exchange_limit, hex_text(defaults.exchange_limit).c_str()),
      py::arg_v("data_base", defaults.data_base, hex_text(defaults.data_base).c_str()),
      py::arg_v("data_limit", defaults.data_limit, hex_text(defaults.data_limit).c_str()),
      "When compiling the graph with these options fails because a region does not fit its window,\n"
      "why: the tile, the region, what held the window then, and the limit that would fit (a\n"
      "MemoryDiagnosis). None when the graph compiles or fails for another reason.");

  // Borrows the CompileResult class registered earlier on the same module, so bind_memory has to
  // run after that class exists.
  auto result = py::reinterpret_borrow<py::class_<CompileResult>>(module.attr("CompileResult"));
  result.def(
      "memory_attribution",
      [](const CompileResult& result, const OptionalInt& exchange_base, const OptionalInt& exchange_limit,
         const OptionalInt& data_base, const OptionalInt& data_limit) {
        const tc::CompilerOptions options =
            planned_windows(result, exchange_base, exchange_limit, data_base, data_limit);
        // When the result holds no graph, tensors stays an empty span and attribute_memory gets no
        // tensors.
        std::span<const tc::Tensor> tensors;
        if (result.graph) tensors = result.graph->tensors;
        auto attribution =
            without_gil([&] { return tc::attribute_memory(result.pipeline.schedule, options, tensors); });
        // A failed attribution is raised through raise_compile_error.
        if (!attribution) raise_compile_error(attribution.error());
        return std::move(*attribution);
      },
      py::kw_only(), py::arg("exchange_base") = py::none(), py::arg("exchange_limit") = py::none(),
      py::arg("data_base") = py::none(), py::arg("data_limit") = py::none(),
      "Every tile's peak SRAM split into the staging window, data live at its peak phase and gaps,\n"
      "with the allocations live there and the least any placement could reach. The windows are\n"
      "the compilation's (the defaults for a schedule lowered as it stands), unless given.");
}

}  // namespace tessal_python
