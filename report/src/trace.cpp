/*
 * Builds a trace-event JSON document from a CompileRun. write_trace opens the traceEvents array,
 * and write_stages lays the compiler stages end to end in wall-time microseconds. When a schedule
 * is present, write_program puts the program's phases on one cycle axis. Each track is a (pid,
 * tid) pair named by "M" metadata events. write_program first builds every exchange timeline to
 * learn which tiles send, names one track per sender, then emits the phase, slot and group events.
 * otherData states the time unit of each process.
 */
#include "tessal_report/trace.hpp"

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_writer.hpp"
#include "tessal_compiler/version.hpp"
#include "tessal_report/exchange_timeline.hpp"

namespace tessal_report {

namespace {

// Two track groups ("processes") with their own time bases: the compiler's
// stages in microseconds of wall time, and the compiled program in cycles.
constexpr std::uint64_t stages_process = 1;
constexpr std::uint64_t program_process = 2;

// The program's tracks: its phases in order, the slots of its exchange
// phases, and one track per sending tile after them.
constexpr std::uint64_t phases_thread = 0;
constexpr std::uint64_t slots_thread = 1;
// A sending tile's track id is this plus its tile number, e.g. tile 5 sends on tid 7, so tile
// tracks never share an id with the phases or slots tracks.
constexpr std::uint64_t first_tile_thread = 2;

constexpr std::string_view stages_process_name = "compiler stages (wall time, µs)";
// Program events put cycle counts in ts and dur, which a viewer reads as microseconds, so its axis
// shows cycles one to one.
constexpr std::string_view program_process_name = "compiled program (cycles, shown as 1 µs = 1 cycle)";

// Gives a fractional count, e.g. 1500ns becomes 1.5.
double microseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// One metadata event carries a single key and value in args; ts is 0 because metadata events are
// not placed in time.
void metadata(JsonWriter& json, std::string_view name, std::uint64_t process, std::uint64_t thread,
              std::string_view key, const auto& value) {
  json.begin_object()
      .member("name", name)
      .member("ph", "M")
      .member("ts", std::uint64_t{0})
      .member("pid", process)
      .member("tid", thread)
      .key("args")
      .begin_object()
      .member(key, value)
      .end_object()
      .end_object();
}

// Names a track and sets its sort index to its own tid, so phases, slots and then the tiles in
// tile order appear top to bottom.
void name_thread(JsonWriter& json, std::uint64_t process, std::uint64_t thread, const std::string& name) {
  metadata(json, "thread_name", process, thread, "name", name);
  metadata(json, "thread_sort_index", process, thread, "sort_index", thread);
}

// Falls back to the numeric id when no graph is attached or the id lies past its tensors, e.g.
// "tensor 7"; op_label does the same with "op N".
std::string tensor_label(const CompileRun& run, tessal_compiler::TensorId tensor) {
  if (run.graph != nullptr && tensor.index < run.graph->tensors.size()) return run.graph->tensors[tensor.index].name;
  return "tensor " + std::to_string(tensor.index);
}

std::string op_label(const CompileRun& run, tessal_compiler::OpId op) {
  if (run.graph != nullptr && op.index < run.graph->ops.size()) return run.graph->ops[op.index].name;
  return "op " + std::to_string(op.index);
}

void write_stages(JsonWriter& json, const CompileRun& run) {
  // All stage events share tid 0 of the stages process, named "stages" here.
  metadata(json, "process_name", stages_process, 0, "name", stages_process_name);
  metadata(json, "process_sort_index", stages_process, 0, "sort_index", stages_process);
  metadata(json, "thread_name", stages_process, 0, "name", "stages");
  // Stages are placed back to back from their durations alone, not their real start times: stages
  // of 2 ms and 3 ms start at 0 and 2000 µs.
  double start = 0;
  for (const StageTime& stage : run.stages) {
    const double duration = microseconds(stage.duration);
    // ts and dur keep three decimals of microseconds, which is nanosecond resolution; args repeat
    // the duration in milliseconds.
    json.begin_object()
        .member("name", stage.stage)
        .member("cat", "stage")
        .member("ph", "X")
        .key("ts")
        .fixed(start, 3)
        .key("dur")
        .fixed(duration, 3)
        .member("pid", stages_process)
        .member("tid", std::uint64_t{0})
        .key("args")
        .begin_object()
        .key("milliseconds")
        .fixed(duration / 1000.0, 3)
        .end_object()
        .end_object();
    start += duration;
  }
}

// A compute phase takes no estimated cycles: an instant where the program is.
void write_compute_phase(JsonWriter& json, const CompileRun& run, std::uint64_t phase_index,
                         const tessal_compiler::Phase::Compute& compute, std::uint64_t cycle) {
  // "i" with scope "t" is an instant on the phases track at the current cycle, where it takes no
  // width.
  json.begin_object()
      .member("name", "compute phase " + std::to_string(phase_index) + ": " + op_label(run, compute.op))
      .member("cat", "compute")
      .member("ph", "i")
      .member("s", "t")
      .member("ts", cycle)
      .member("pid", program_process)
      .member("tid", phases_thread)
      .key("args")
      .begin_object()
      .member("phase", phase_index)
      .member("op", compute.op.index)
      .member("op_name", op_label(run, compute.op))
      .member("kernel_commands", std::uint64_t{compute.commands.size()})
      .member("program_cycle", cycle)
      .end_object()
      .end_object();
}

// An exchange phase from `start` for its estimated cycles; its slots and the
// groups each tile sends lie inside it, timed from the start of the launch.
void write_exchange_phase(JsonWriter& json, const CompileRun& run, const ExchangeTimeline& timeline,
                          std::uint64_t start) {
  json.begin_object()
      .member("name", "exchange phase " + std::to_string(timeline.phase) + " (" +
                          std::to_string(timeline.cost.estimated_cycles) + " cycles)")
      .member("cat", "exchange_phase")
      .member("ph", "X")
      .member("ts", start)
      .member("dur", timeline.cost.estimated_cycles)
      .member("pid", program_process)
      .member("tid", phases_thread)
      .key("args")
      .begin_object()
      .member("phase", timeline.phase)
      .member("estimated_cycles", timeline.cost.estimated_cycles)
      .member("launches", timeline.cost.launches)
      .member("payload_words", timeline.cost.payload_words)
      .member("slots", std::uint64_t{timeline.slots.size()})
      .member("program_cycle", start)
      .end_object()
      .end_object();
  for (std::size_t slot_index = 0; slot_index < timeline.slots.size(); ++slot_index) {
    const TimelineSlot& slot = timeline.slots[slot_index];
    // A slot's ts is the phase start plus its own start cycle, e.g. a phase at cycle 100 with a
    // slot from 10 to 30 gives ts 110 and dur 20.
    json.begin_object()
        .member("name", "phase " + std::to_string(timeline.phase) + " slot " + std::to_string(slot_index))
        .member("cat", "slot")
        .member("ph", "X")
        .member("ts", start + slot.start_cycle)
        .member("dur", slot.end_cycle - slot.start_cycle)
        .member("pid", program_process)
        .member("tid", slots_thread)
        .key("args")
        .begin_object()
        .member("phase", timeline.phase)
        .member("slot", std::uint64_t{slot_index})
        .member("start_cycle", slot.start_cycle)
        .member("end_cycle", slot.end_cycle)
        .member("groups", std::uint64_t{slot.groups.size()})
        .end_object()
        .end_object();
    for (const TimelineGroup& group : slot.groups) {
      // A single receiver is named by tile, and any other count by number, e.g. "tile 4" or "3
      // tiles".
      const std::string receivers = group.destination_tiles.size() == 1
                                        ? "tile " + std::to_string(group.destination_tiles.front())
                                        : std::to_string(group.destination_tiles.size()) + " tiles";
      // Each group begins with its slot but ends at its own end cycle. It goes on its source
      // tile's track, so overlapping sends from different tiles stay apart.
      json.begin_object()
          .member("name", "slot " + std::to_string(slot_index) + ": " + tensor_label(run, group.tensor) + " to " +
                              receivers)
          .member("cat", "exchange")
          .member("ph", "X")
          .member("ts", start + slot.start_cycle)
          .member("dur", group.end_cycle - slot.start_cycle)
          .member("pid", program_process)
          .member("tid", first_tile_thread + group.source_tile)
          .key("args")
          .begin_object()
          .member("phase", timeline.phase)
          .member("slot", std::uint64_t{slot_index})
          .member("start_cycle", slot.start_cycle)
          .member("end_cycle", group.end_cycle)
          .member("source_tile", group.source_tile)
          .key("destination_tiles")
          .numbers(group.destination_tiles)
          .member("tensor", group.tensor.index)
          .member("tensor_name", tensor_label(run, group.tensor))
          .member("bytes_per_receiver", group.bytes)
          .end_object()
          .end_object();
    }
  }
}

// The schedule's phases in order on one cycle axis: each exchange phase
// begins where the one before ended, and the compute phases between them are
// instants. An exchange phase without a lowered record (none was given) takes
// no cycles.
void write_program(JsonWriter& json, const CompileRun& run) {
  // Only reached when run.schedule is set, which write_trace checks first.
  const tessal_compiler::Schedule& schedule = *run.schedule;
  // Lowered records are keyed by phase index, and emplace keeps the first one when an index
  // repeats.
  std::unordered_map<std::uint64_t, const tessal_compiler::LoweredExchangePhase*> lowered_by_phase;
  for (const tessal_compiler::LoweredExchangePhase& phase : run.lowered_exchanges) {
    lowered_by_phase.emplace(phase.phase, &phase);
  }
  // Indexed by phase. A compute phase keeps a default timeline that the later loop never reads.
  std::vector<ExchangeTimeline> timelines(schedule.phases.size());
  // A set holds each sender once and in ascending order, so tile tracks are named in tile order.
  std::set<std::uint16_t> senders;
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    if (schedule.phases[index].exchange() == nullptr) continue;
    const auto lowered = lowered_by_phase.find(index);
    // An exchange phase without a lowered record gets an empty timeline, so it adds no slots,
    // senders or cycles.
    timelines[index] = lowered == lowered_by_phase.end() ? ExchangeTimeline{index, {}, {}}
                                                         : exchange_timeline(*lowered->second);
    for (const TimelineSlot& slot : timelines[index].slots) {
      for (const TimelineGroup& group : slot.groups) {
        senders.insert(group.source_tile);
      }
    }
  }

  // The process and all its tracks are named before any program event is written.
  metadata(json, "process_name", program_process, 0, "name", program_process_name);
  metadata(json, "process_sort_index", program_process, 0, "sort_index", program_process);
  name_thread(json, program_process, phases_thread, "phases");
  name_thread(json, program_process, slots_thread, "exchange slots");
  for (const std::uint16_t tile : senders) {
    name_thread(json, program_process, first_tile_thread + tile, "tile " + std::to_string(tile) + " sends");
  }

  // Only exchange phases advance the cycle. Exchanges of 100 and 40 cycles with a compute phase
  // between them put that instant at 100, the second exchange at 100, and the end at 140.
  std::uint64_t cycle = 0;
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const tessal_compiler::Phase& phase = schedule.phases[index];
    if (const auto* compute = phase.compute()) {
      write_compute_phase(json, run, index, *compute, cycle);
      continue;
    }
    write_exchange_phase(json, run, timelines[index], cycle);
    cycle += timelines[index].cost.estimated_cycles;
  }
}

}  // namespace

// Stage events are always written; program events are written only when a schedule exists.
// displayTimeUnit sets how a viewer displays times, not the unit of ts.
void write_trace(std::ostream& out, const CompileRun& run) {
  JsonWriter json(out);
  json.begin_object();
  json.key("traceEvents").begin_array();
  write_stages(json, run);
  if (run.schedule != nullptr) write_program(json, run);
  json.end_array();
  json.member("displayTimeUnit", "ms");
  json.key("otherData")
      .begin_object()
      .member("producer", "tessal " + std::string(tessal_compiler::version))
      .member("title", run.title)
      .member("command", run.command)
      .member("stage_time_unit", "microseconds of wall time (process \"" + std::string(stages_process_name) + "\")")
      .member("program_time_unit",
              "cycles from the start of the program, exchange phases end to end with their estimated cycles and "
              "compute phases as instants between them; shown on the time axis as microseconds, 1 µs = 1 cycle "
              "(process \"" +
                  std::string(program_process_name) + "\")")
      .end_object();
  json.end_object();
  // The newline follows the closing brace so that the file ends with a line break.
  out << '\n';
}

}  // namespace tessal_report
