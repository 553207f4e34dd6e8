#include "tessal_report/trace.hpp"

#include <set>
#include <string>

#include "json_writer.hpp"
#include "tessal_compiler/version.hpp"
#include "tessal_report/exchange_timeline.hpp"

namespace tessal_report {

namespace {

// Track groups ("processes"): the stages first, then one per exchange phase.
constexpr std::uint64_t stages_process = 1;
constexpr std::uint64_t first_exchange_process = 2;

double microseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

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

std::string tensor_label(const CompileRun& run, tessal_compiler::TensorId tensor) {
  if (run.graph != nullptr && tensor.index < run.graph->tensors.size()) return run.graph->tensors[tensor.index].name;
  return "tensor " + std::to_string(tensor.index);
}

void write_stages(JsonWriter& json, const CompileRun& run) {
  metadata(json, "process_name", stages_process, 0, "name", "compiler stages (wall time)");
  metadata(json, "process_sort_index", stages_process, 0, "sort_index", stages_process);
  metadata(json, "thread_name", stages_process, 0, "name", "stages");
  double start = 0;
  for (const StageTime& stage : run.stages) {
    const double duration = microseconds(stage.duration);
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

void write_exchange_phase(JsonWriter& json, const CompileRun& run, const ExchangeTimeline& timeline,
                          std::uint64_t process) {
  metadata(json, "process_name", process, 0, "name",
           "exchange phase " + std::to_string(timeline.phase) + " (time in cycles: 1 us = 1 cycle)");
  metadata(json, "process_sort_index", process, 0, "sort_index", process);
  std::set<std::uint16_t> senders;
  for (const TimelineSlot& slot : timeline.slots) {
    for (const TimelineGroup& group : slot.groups) senders.insert(group.source_tile);
  }
  for (const std::uint16_t tile : senders) {
    metadata(json, "thread_name", process, tile, "name", "tile " + std::to_string(tile) + " sends");
    metadata(json, "thread_sort_index", process, tile, "sort_index", std::uint64_t{tile});
  }
  for (std::size_t slot_index = 0; slot_index < timeline.slots.size(); ++slot_index) {
    const TimelineSlot& slot = timeline.slots[slot_index];
    for (const TimelineGroup& group : slot.groups) {
      const std::string receivers = group.destination_tiles.size() == 1
                                        ? "tile " + std::to_string(group.destination_tiles.front())
                                        : std::to_string(group.destination_tiles.size()) + " tiles";
      json.begin_object()
          .member("name", "slot " + std::to_string(slot_index) + ": " + tensor_label(run, group.tensor) + " to " +
                              receivers + " (cycles)")
          .member("cat", "exchange")
          .member("ph", "X")
          .member("ts", slot.start_cycle)
          .member("dur", group.end_cycle - slot.start_cycle)
          .member("pid", process)
          .member("tid", std::uint64_t{group.source_tile})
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

}  // namespace

void write_trace(std::ostream& out, const CompileRun& run) {
  JsonWriter json(out);
  json.begin_object();
  json.key("traceEvents").begin_array();
  write_stages(json, run);
  std::uint64_t process = first_exchange_process;
  for (const tessal_compiler::LoweredExchangePhase& phase : run.lowered_exchanges) {
    const ExchangeTimeline timeline = exchange_timeline(phase);
    if (timeline.slots.empty()) continue;
    write_exchange_phase(json, run, timeline, process++);
  }
  json.end_array();
  json.member("displayTimeUnit", "ms");
  json.key("otherData")
      .begin_object()
      .member("producer", "tessal " + std::string(tessal_compiler::version))
      .member("title", run.title)
      .member("command", run.command)
      .member("stage_time_unit", "microseconds of wall time")
      .member("exchange_time_unit",
              "cycles from the start of each exchange launch, shown on the time axis as microseconds (1 us = 1 cycle)")
      .end_object();
  json.end_object();
  out << '\n';
}

}  // namespace tessal_report
