// tessal.compile and the result it returns. The pipeline runs without the
// GIL on copies of its inputs; the result keeps the library's records as they
// are and shows the bulk data as NumPy arrays: the allocations as one
// structured array (built once, on first use) and each tile's commands as a
// view of the result's own memory.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "records.hpp"
#include "result.hpp"
#include "tessal_compiler/pipeline.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

// One row of CompileResult.allocations.
struct AllocationRow {
  // One row per allocation. PYBIND11_NUMPY_DTYPE in bind_result registers these fields in this
  // order, and their widths are the dtype's.
  std::uint64_t tensor;
  std::uint16_t tile;
  std::uint32_t address;
  std::uint32_t size;
  std::uint64_t live_from;
  std::uint64_t live_until;
  // The index of the alternative held in the allocation's kind variant.
  std::uint8_t kind;    // AllocationKind.HOME or AllocationKind.EXCHANGE_STAGING
  std::uint64_t phase;  // the staging phase; 0 for a home region
};

// commands() reads each command as eight consecutive uint32 words with a stride of
// sizeof(EncodedTileCommand). This assertion stops the build unless a command is exactly those 32
// bytes.
static_assert(sizeof(tc::EncodedTileCommand) == 8 * sizeof(std::uint32_t));

// Times every stage (and the memory diagnosis of a compile that ran out of
// memory), and tells a Python object's stage_started(stage) and
// stage_finished(stage), when it has them, with the GIL taken for the call
// only. An exception raised there is kept and raised once the pipeline has
// returned; later calls are skipped.
class StageObserver final : public tc::PipelineObserver {
 public:
  // The timer writes into the result's stage_times. With a None observer, or one lacking a method,
  // that method stays None and only timing happens.
  StageObserver(py::handle observer, std::vector<tc::StageTime>& times) : timer_(times) {
    if (observer.is_none()) return;
    started_ = py::getattr(observer, "stage_started", py::none());
    finished_ = py::getattr(observer, "stage_finished", py::none());
  }
  StageObserver(const StageObserver&) = delete;
  StageObserver& operator=(const StageObserver&) = delete;
  ~StageObserver() override = default;

  // Python is told before the timer starts and after it stops, so a callback's own time is not
  // counted in the stage's duration.
  void stage_started(tc::PipelineStage stage) override {
    tell(started_, stage);
    timer_.stage_started(stage);
  }
  void stage_finished(tc::PipelineStage stage) override {
    timer_.stage_finished(stage);
    tell(finished_, stage);
  }
  void diagnosis_started() override { timer_.diagnosis_started(); }
  void diagnosis_finished() override { timer_.diagnosis_finished(); }

  // Called after without_gil has returned, so the kept Python error is rethrown with the GIL held.
  void raise_if_failed() {
    if (error_) throw std::move(*error_);
  }

  // Lets go of the Python objects without touching their counts: the thread
  // is being ended by a finalising interpreter and holds no GIL.
  void abandon() noexcept {
    // release() drops each handle without a decref, which would need the GIL.
    started_.release();
    finished_.release();
    // Moved into storage that is never freed: its destructor would release the exception.
    if (error_) static_cast<void>(new (std::nothrow) std::optional<py::error_already_set>(std::move(error_)));
  }

 private:
  // Does nothing once an error is kept, so every later callback is skipped. The GIL is taken only
  // around the call. A non-Python exception is held until the GIL is released and the gate left,
  // so both stay balanced when it is rethrown.
  void tell(const py::object& method, tc::PipelineStage stage) {
    // Once the process is exiting the GIL is not asked for: the work goes on untold.
    if (method.is_none() || error_ || !enter_gil_gate()) return;
    const PyGILState_STATE held = PyGILState_Ensure();
    std::exception_ptr other;
    try {
      method(std::string(tc::stage_name(stage)));
    } catch (py::error_already_set& error) {
      error_ = std::move(error);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended; it must go on unwinding
    } catch (...) {
      other = std::current_exception();
    }
    PyGILState_Release(held);
    leave_gil_gate();
    if (other) std::rethrow_exception(other);
  }

  // Measures every stage, whether or not a Python observer was given.
  tc::StageTimer timer_;
  py::object started_ = py::none();
  py::object finished_ = py::none();
  std::optional<py::error_already_set> error_;
};

// Runs one pipeline call without the GIL and keeps its result, or raises.
template <class Run>
std::unique_ptr<CompileResult> run_without_gil(std::unique_ptr<CompileResult> result, py::handle observer, Run&& run) {
  StageObserver adapter(observer, result->stage_times);
  // Optional so that it can be declared before the call that may unwind instead of returning.
  std::optional<std::expected<tc::PipelineResult, tc::PipelineFailure>> outcome;
  try {
    outcome = without_gil([&] { return run(&adapter); });
  } catch (abi::__forced_unwind&) {
    // The interpreter is finalising: the adapter's Python objects are dropped without touching
    // their counts before unwinding continues.
    adapter.abandon();
    throw;
  }
  // An observer's exception is raised before the pipeline's own outcome is looked at, so it takes
  // precedence even when the pipeline also failed.
  adapter.raise_if_failed();
  if (!*outcome) {
    const tc::PipelineFailure& failure = outcome->error();
    // The failing stage's name goes into the error, along with the memory diagnosis when the
    // pipeline made one.
    raise_compile_error(failure.error, tc::stage_name(failure.stage), failure.diagnosis ? &*failure.diagnosis : nullptr);
  }
  // The pipeline result moves into the CompileResult only on success; pybind11 then owns the
  // returned unique_ptr.
  result->pipeline = std::move(**outcome);
  return result;
}

// The argument is converted as a uint16 and then checked against the number of tiles with
// commands. For example, with one tile, tile 1 raises "tile 1 out of range for 1 tile".
std::uint16_t checked_tile(const CompileResult& result, py::handle tile) {
  const auto number = to_unsigned<std::uint16_t>(tile, "tile");
  const std::size_t tiles = result.pipeline.tile_commands.size();
  if (number >= tiles) {
    throw py::index_error("tile " + std::to_string(number) + " out of range for " + std::to_string(tiles) +
                          (tiles == 1 ? " tile" : " tiles"));
  }
  return number;
}

void make_read_only(py::handle array) { array.attr("setflags")(py::arg("write") = false); }

// The rows are written straight into NumPy's buffer, sized up front. The tensor becomes its index,
// the kind its variant index, and the phase is 0 when the allocation is not exchange staging.
py::object allocation_array(const std::vector<tc::Allocation>& allocations) {
  py::array_t<AllocationRow> array(static_cast<py::ssize_t>(allocations.size()));
  AllocationRow* rows = array.mutable_data();
  for (const tc::Allocation& allocation : allocations) {
    const tc::AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
    *rows++ = AllocationRow{.tensor = allocation.tensor.index,
                            .tile = allocation.tile,
                            .address = allocation.address,
                            .size = allocation.size,
                            .live_from = allocation.live_from,
                            .live_until = allocation.live_until,
                            .kind = static_cast<std::uint8_t>(allocation.kind.value.index()),
                            .phase = staging == nullptr ? 0 : staging->phase};
  }
  make_read_only(array);
  return array;
}

// The debug text: what the result holds, by count.
std::string summary(const CompileResult& result) {
  // The command count sums every tile's list, so it is the total over all tiles.
  const tc::PipelineResult& pipeline = result.pipeline;
  std::size_t commands = 0;
  for (const auto& tile : pipeline.tile_commands) commands += tile.size();
  std::string text = "CompileResult { tile_count: " + std::to_string(pipeline.schedule.tile_count);
  text += ", phases: " + std::to_string(pipeline.schedule.phases.size());
  text += ", allocations: " + std::to_string(pipeline.schedule.allocations.size());
  text += ", lowered_exchanges: " + std::to_string(pipeline.lowered_exchanges.size());
  text += ", tile_programs: " + std::to_string(pipeline.tile_programs.size());
  text += ", tile_commands: " + std::to_string(commands) + " }";
  return text;
}

void bind_result_class(py::module_& module) {
  py::class_<CompileResult>(module, "CompileResult",
                            "What tessal.compile returns: the schedule, the lowered exchanges, every tile's\n"
                            "program and every tile's commands. Records are read in place; bulk data come as\n"
                            "NumPy arrays.")
      .def_property_readonly(
          "graph", [](const CompileResult& result) { return result.graph; },
          "A copy of the compiled graph; None when a schedule was lowered as it stands.")
      .def_property_readonly(
          "options", [](const CompileResult& result) { return result.options; },
          "The options of the compilation; None when a schedule was lowered as it stands.")
      .def_property_readonly(
          "schedule", [](const CompileResult& result) { return &result.pipeline.schedule; },
          py::return_value_policy::reference_internal)
      .def_property_readonly("lowered_exchanges",
                             [](py::object self) {
                               // The view holds `self`, so the result outlives any view or record
                               // taken from it.
                               return list_view(self.cast<const CompileResult&>().pipeline.lowered_exchanges, self);
                             })
      .def_property_readonly(
          "tile_programs",
          [](py::object self) { return list_view(self.cast<const CompileResult&>().pipeline.tile_programs, self); })
      .def_property_readonly(
          "stage_times",
          [](const CompileResult& result) {
            // Python dicts keep insertion order, so the keys follow stage_times. A stage that
            // occurs twice keeps its first position and its later duration.
            py::dict times;
            for (const tc::StageTime& time : result.stage_times) {
              times[py::str(time.stage)] = std::chrono::duration<double>(time.duration).count();
            }
            return times;
          },
          "Seconds each pipeline stage took, by stage name, in the order they ran.")
      .def_property_readonly("tile_count",
                             [](const CompileResult& result) { return result.pipeline.schedule.tile_count; })
      .def_property_readonly(
          "allocations",
          [](CompileResult& result) {
            // Built on the first read and stored in the result; later reads return the same
            // read-only array.
            if (!result.allocations) result.allocations = allocation_array(result.pipeline.schedule.allocations);
            return result.allocations;
          },
          "The schedule's allocations as one read-only structured array, fields tensor, tile, address,\n"
          "size, live_from, live_until, kind (AllocationKind.HOME or .EXCHANGE_STAGING) and phase\n"
          "(the staging phase, 0 for home regions).")
      .def_property_readonly(
          "peaks",
          [](const CompileResult& result) {
            const tc::Schedule& schedule = result.pipeline.schedule;
            // Zero-filled first, then set from peak_sram, skipping tiles at or past tile_count.
            // For example, tile_count 3 and {1: 4096} give [0, 4096, 0].
            py::array_t<std::uint32_t> peaks(schedule.tile_count);
            std::uint32_t* values = peaks.mutable_data();
            std::fill_n(values, schedule.tile_count, 0);
            for (const auto& [tile, bytes] : schedule.peak_sram) {
              if (tile < schedule.tile_count) values[tile] = bytes;
            }
            return peaks;
          },
          "Peak SRAM bytes of every tile, indexed by tile (0 for a tile without allocations).")
      .def(
          "commands",
          [](py::object self, const Int& tile) {
            const auto& result = self.cast<const CompileResult&>();
            // checked_tile runs before indexing. The array views the words in place, 32 bytes per
            // command and 4 per word, with `self` as its base. An empty tile gives a (0, 8) array
            // with no data pointer.
            const auto& commands = result.pipeline.tile_commands[checked_tile(result, tile)];
            py::array_t<std::uint32_t> words(
                {static_cast<py::ssize_t>(commands.size()), py::ssize_t{8}},
                {static_cast<py::ssize_t>(sizeof(tc::EncodedTileCommand)), py::ssize_t{sizeof(std::uint32_t)}},
                commands.empty() ? nullptr : commands.front().words.data(), self);
            make_read_only(words);
            return words;
          },
          py::arg("tile"), "The tile's commands as a read-only (n, 8) uint32 array (no copy).")
      .def(
          "command_bytes",
          [](const CompileResult& result, const Int& tile) {
            // This is a copy, built from to_le_bytes, so the byte order does not depend on the
            // host.
            const auto& commands = result.pipeline.tile_commands[checked_tile(result, tile)];
            std::string bytes;
            bytes.reserve(commands.size() * sizeof(tc::EncodedTileCommand));
            for (const tc::EncodedTileCommand& command : commands) {
              const auto encoded = command.to_le_bytes();
              bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
            }
            return py::bytes(bytes);
          },
          py::arg("tile"), "The tile's commands in their 32-byte little-endian form.")
      .def(
          "__eq__",
          [](const CompileResult& left, const CompileResult& right) { return left.pipeline == right.pipeline; },
          py::is_operator())
      .def(
          "__ne__",
          [](const CompileResult& left, const CompileResult& right) { return !(left.pipeline == right.pipeline); },
          py::is_operator())
      .def("debug_text", &summary, "What the result holds, by count.")
      .def("__repr__", [](const CompileResult& result) {
        // Reuses the schedule's summary and overwrites its first len("<tessal.Schedule")
        // characters, which it expects to be that prefix.
        std::string text = schedule_summary(result.pipeline.schedule);
        text.replace(0, std::string_view("<tessal.Schedule").size(), "<tessal.CompileResult");
        return text;
      });
}

}  // namespace

void bind_result(py::module_& module) {
  // Registers the dtype before bind_result_class and before any allocations array can be built.
  PYBIND11_NUMPY_DTYPE(AllocationRow, tensor, tile, address, size, live_from, live_until, kind, phase);
  bind_result_class(module);

  const tc::CompilerOptions defaults;
  // The defaults tessal/_api.py shows in the public functions' signatures.
  module.attr("_compiler_defaults") =
      py::dict(py::arg("tile_count") = defaults.tile_count, py::arg("exchange_base") = defaults.exchange_base,
               py::arg("exchange_limit") = defaults.exchange_limit, py::arg("data_base") = defaults.data_base,
               py::arg("data_limit") = defaults.data_limit);
  module.def(
      "compile",
      [](const tc::Graph& graph, const Int& tile_count, const Int& exchange_base, const Int& exchange_limit,
         const Int& data_base, const Int& data_limit, const Observer& observer) {
        const tc::CompilerOptions options =
            to_compiler_options(tile_count, exchange_base, exchange_limit, data_base, data_limit);
        auto result = std::make_unique<CompileResult>();
        // A copy, so that another thread may go on building the caller's graph meanwhile.
        result->graph = graph;
        result->options = options;
        // A reference to the result's own copy. Moving the unique_ptr into run_without_gil does
        // not move the graph, so the reference stays valid for the whole run.
        const tc::Graph& compiled = *result->graph;
        return run_without_gil(std::move(result), observer, [&](tc::PipelineObserver* stages) {
          return tc::run_pipeline(compiled, options, board(), stages);
        });
      },
      py::arg("graph"), py::kw_only(), py::arg("tile_count") = defaults.tile_count,
      py::arg_v("exchange_base", defaults.exchange_base, hex_text(defaults.exchange_base).c_str()),
      py::arg_v("exchange_limit", defaults.exchange_limit, hex_text(defaults.exchange_limit).c_str()),
      py::arg_v("data_base", defaults.data_base, hex_text(defaults.data_base).c_str()),
      py::arg_v("data_limit", defaults.data_limit, hex_text(defaults.data_limit).c_str()),
      py::arg("observer") = py::none(),
      "Compiles the graph for the 1472-tile board and lowers the schedule to exchanges, tile programs\n"
      "and tile commands, through the library's pipeline. Raises CompileError (ExchangeError for the\n"
      "exchange library's failures) naming the stage that failed. `observer`, when given, is told\n"
      "observer.stage_started(name) and observer.stage_finished(name) around each stage.");

  module.def(
      "lower_schedule",
      [](const tc::Schedule& schedule, const Observer& observer) {
        // Copied while the GIL is held, then moved into the library. graph and options stay empty,
        // so those properties return None.
        tc::Schedule copy = schedule;
        return run_without_gil(std::make_unique<CompileResult>(), observer, [&](tc::PipelineObserver* stages) {
          return tc::lower_schedule(std::move(copy), board(), stages);
        });
      },
      py::arg("schedule"), py::kw_only(), py::arg("observer") = py::none(),
      "Lowers a schedule as it stands, as tessal.compile does after compiling.");
}

}  // namespace tessal_python
