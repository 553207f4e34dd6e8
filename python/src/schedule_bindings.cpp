// The schedule and the lowered records in Python. They are only ever read:
// every object is a reference into a compiled result (which it keeps alive),
// every list of records a view. Variants are read as in C++: Phase.compute and
// Phase.exchange give the alternative or None, Phase.kind names it.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <variant>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "records.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_compiler/tile_program.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

// The alternative of a variant record, or None when it holds the other one.
template <class Record, class Alternative>
auto alternative_property(const Alternative* (Record::*accessor)() const) {
  // The getter takes `self` as a py::object rather than as the record, so that `self` can be
  // passed as the parent below. The accessor returns a pointer into the record, which is null when
  // the variant holds the other alternative.
  return [accessor](py::object self) -> py::object {
    const Alternative* alternative = (self.cast<const Record&>().*accessor)();
    if (alternative == nullptr) return py::none();
    // reference_internal wraps the pointer without taking ownership and keeps `self` alive for as
    // long as the returned object lives, so the alternative cannot outlive the record and the
    // result it points into.
    return py::cast(alternative, py::return_value_policy::reference_internal, self);
  };
}

// An alternative prints as the variant holding it does.
template <class Variant, class Alternative>
void alternative_class(py::class_<Alternative>& cls, const char* name) {
  // Wrapping the alternative back into its variant reuses the variant's debug text, so repr and
  // debug_text of Phase.Compute read like a Phase holding it. `name` is captured as a pointer, so
  // it must outlive the class, as the string literals passed below do.
  cls.def("__repr__",
          [name](const Alternative& alternative) { return short_repr(name, debug_text(Variant{alternative})); });
  cls.def(
      "debug_text", [](const Alternative& alternative) { return debug_text(Variant{alternative}); },
      "The library's debug text, in full.");
}

// Registers an alternative type with equality by value, taken from its C++ operator==, and with no
// hash.
template <class Alternative>
py::class_<Alternative> plain_class(py::handle scope, const char* name, const char* doc) {
  py::class_<Alternative> cls(scope, name, doc);
  // is_operator makes pybind11 return NotImplemented when the other operand is not of this type,
  // so comparing with another type gives False instead of raising TypeError.
  cls.def("__eq__", [](const Alternative& left, const Alternative& right) { return left == right; },
          py::is_operator());
  cls.def("__ne__", [](const Alternative& left, const Alternative& right) { return !(left == right); },
          py::is_operator());
  // With equality by value, the default identity hash would let equal objects hash differently, so
  // instances are made unhashable.
  cls.attr("__hash__") = py::none();
  return cls;
}

// A count followed by the right word: plural(1, "tile", "tiles") gives "1 tile", and plural(0,
// "tile", "tiles") gives "0 tiles".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// The short text for a Schedule, passed to record_class below. A schedule of 4 tiles, 1 phase and
// no allocations gives <tessal.Schedule 4 tiles, 1 phase, 0 allocations>.
std::string schedule_summary(const tc::Schedule& schedule) {
  return "<tessal.Schedule " + plural(schedule.tile_count, "tile", "tiles") + ", " +
         plural(schedule.phases.size(), "phase", "phases") + ", " +
         plural(schedule.allocations.size(), "allocation", "allocations") + ">";
}

namespace {

// Registers the Sharding enum and the records that describe options and placement, each exposing
// its fields through bind_fields.
void bind_layouts(py::module_& module) {
  register_enum<tc::Sharding>(module);

  bind_fields(record_class<tc::CompilerOptions>(module, "CompilerOptions", "The options a result was compiled with."));
  bind_fields(record_class<tc::Layout>(module, "Layout", "On which tiles a tensor lives."));
  bind_fields(record_class<tc::SpecializationKey>(module, "SpecializationKey", "The kernel variant a tile runs."));
  bind_fields(record_class<tc::KernelCommand>(module, "KernelCommand", "One tile's share of an operation."));
  bind_fields(
      record_class<tc::Transfer>(module, "Transfer", "One copy of one tile's share of a tensor to another tile."));
}

void bind_phases_and_allocations(py::module_& module) {
  // Phase is created first because Compute and Exchange are created in its scope, which makes them
  // Phase.Compute and Phase.Exchange in Python.
  auto phase = record_class<tc::Phase>(module, "Phase",
                                       "One step of the schedule: `compute` or `exchange` holds it, the other is None.");
  auto compute = plain_class<tc::Phase::Compute>(phase, "Compute", "An operation run on the tiles of its output.");
  alternative_class<tc::Phase>(compute, "Phase.Compute");
  bind_fields(compute);
  auto exchange = plain_class<tc::Phase::Exchange>(phase, "Exchange", "Transfers before the next compute phase.");
  alternative_class<tc::Phase>(exchange, "Phase.Exchange");
  bind_fields(exchange);
  // `kind` tests only compute(), so any phase whose compute alternative is null is named Exchange.
  phase.def_property_readonly("kind", [](const tc::Phase& phase) { return phase.compute() ? "Compute" : "Exchange"; })
      .def_property_readonly("compute", alternative_property(&tc::Phase::compute))
      .def_property_readonly("exchange", alternative_property(&tc::Phase::exchange));

  auto kind = record_class<tc::AllocationKind>(
      module, "AllocationKind",
      "Home (a tensor's own storage) or ExchangeStaging (a receive buffer, `staging` gives its phase).\n"
      "HOME and EXCHANGE_STAGING are the codes of CompileResult.allocations['kind'].");
  // Only ExchangeStaging gets a nested class. A Home kind is read through is_home and `kind`, and
  // `staging` is None for it.
  auto staging =
      plain_class<tc::AllocationKind::ExchangeStaging>(kind, "ExchangeStaging", "The receive buffer of a phase.");
  alternative_class<tc::AllocationKind>(staging, "AllocationKind.ExchangeStaging");
  bind_fields(staging);
  kind.def_property_readonly("kind",
                             [](const tc::AllocationKind& kind) { return kind.is_home() ? "Home" : "ExchangeStaging"; })
      .def_property_readonly("is_home", &tc::AllocationKind::is_home)
      .def_property_readonly("staging", alternative_property(&tc::AllocationKind::staging));
  // The codes are the variant indexes of the two alternatives, taken from built values rather than
  // written out, so they follow the order of AllocationKind::value. If Home were its first
  // alternative, HOME would be 0 and EXCHANGE_STAGING 1.
  kind.attr("HOME") = tc::AllocationKind{tc::AllocationKind::Home{}}.value.index();
  kind.attr("EXCHANGE_STAGING") = tc::AllocationKind{tc::AllocationKind::ExchangeStaging{}}.value.index();

  bind_fields(
      record_class<tc::Allocation>(module, "Allocation", "One SRAM region of one tile over a range of phases."));

  // The Schedule class takes schedule_summary for its short text, and the listed fields get their
  // own doc strings.
  bind_fields(record_class<tc::Schedule>(module, "Schedule",
                                         "The compiler's result: layouts, phases and SRAM regions.", &schedule_summary),
              {{"layouts", "One per tensor, at its id."},
               {"phases", "In execution order."},
               {"allocations", "In placement order (CompileResult.allocations has them as one array)."},
               {"peak_sram",
                "Tile -> highest end of its allocations above the lower window base, for tiles with allocations."}})
      .def(
          "home_address",
          [](const tc::Schedule& schedule, const TensorRef& tensor, const Int& tile) {
            // Both arguments are converted under their parameter names, the tile into the 16-bit
            // number the schedule takes, before the lookup.
            auto address =
                schedule.home_address(to_tensor_id(tensor, "tensor"), to_unsigned<std::uint16_t>(tile, "tile"));
            // A failed lookup is raised as a Python exception through raise_compile_error rather
            // than returned as a value.
            if (!address) raise_compile_error(address.error());
            return *address;
          },
          py::arg("tensor"), py::arg("tile"), "The address of the tensor's home region on the tile.");
}

void bind_lowered_records(py::module_& module) {
  register_enum<tc::ExchangeAddressing>(module);

  bind_fields(
      record_class<tc::ExchangeCost>(module, "ExchangeCost", "Launches, cycles and payload words of exchanges."));
  bind_fields(record_class<tc::LoweredExchangeGroup>(module, "LoweredExchangeGroup", "One multicast of a launch."));

  bind_fields(
      record_class<tc::LoweredExchangeEpoch>(module, "LoweredExchangeEpoch", "One launch of an exchange phase."),
      {{"tile_rows", "Tile -> its exchange program, for the tiles taking part."}})
      .def(
          "row_for",
          [](const tc::LoweredExchangeEpoch& epoch, const Int& tile) {
            // row_for answers for any tile number, so a tile absent from tile_rows gets the idle
            // row instead of an error.
            return epoch.row_for(to_unsigned<std::uint16_t>(tile, "tile"));
          },
          py::arg("tile"), "The tile's program, or the idle row when it takes no part.");

  bind_fields(
      record_class<tc::LoweredExchangePhase>(module, "LoweredExchangePhase", "An exchange phase as timed launches."));
  bind_fields(record_class<tc::LoweredComputeCommand>(module, "LoweredComputeCommand",
                                                      "A kernel invocation with its operands' SRAM addresses."));

  auto step = record_class<tc::LoweredTileStep>(
      module, "LoweredTileStep", "A step of a tile program: `compute` or `exchange` holds it, the other is None.");
  // Only the exchange alternative gets a nested class; the compute alternative is the
  // LoweredComputeCommand record itself.
  auto exchange = plain_class<tc::LoweredTileStep::Exchange>(step, "Exchange",
                                                             "The tile's exchange program for one launch.");
  alternative_class<tc::LoweredTileStep>(exchange, "LoweredTileStep.Exchange");
  bind_fields(exchange);
  // This is an alias, not a new class: LoweredTileStep.Compute is the module's
  // LoweredComputeCommand. It must be registered above this line, or the attribute lookup fails.
  step.attr("Compute") = module.attr("LoweredComputeCommand");
  step.def_property_readonly("kind",
                             [](const tc::LoweredTileStep& step) { return step.compute() ? "Compute" : "Exchange"; })
      .def_property_readonly("compute", alternative_property(&tc::LoweredTileStep::compute))
      .def_property_readonly("exchange", alternative_property(&tc::LoweredTileStep::exchange));

  bind_fields(record_class<tc::LoweredTileProgram>(module, "LoweredTileProgram", "One tile's program."));
}

}  // namespace

// Registers the record classes first, then one list view type for each kind of record that is read
// as a list.
void bind_schedule(py::module_& module) {
  bind_layouts(module);
  bind_phases_and_allocations(module);
  bind_lowered_records(module);

  bind_list_view<tc::Layout>(module, "LayoutList");
  bind_list_view<tc::Phase>(module, "PhaseList");
  bind_list_view<tc::KernelCommand>(module, "KernelCommandList");
  bind_list_view<tc::Transfer>(module, "TransferList");
  bind_list_view<tc::Allocation>(module, "AllocationList");
  bind_list_view<tc::LoweredExchangePhase>(module, "LoweredExchangePhaseList");
  bind_list_view<tc::LoweredExchangeEpoch>(module, "LoweredExchangeEpochList");
  bind_list_view<tc::LoweredExchangeGroup>(module, "LoweredExchangeGroupList");
  bind_list_view<tc::LoweredTileProgram>(module, "LoweredTileProgramList");
  bind_list_view<tc::LoweredTileStep>(module, "LoweredTileStepList");
}

}  // namespace tessal_python
