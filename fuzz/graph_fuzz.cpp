// A graph file through everything tessalc does with one: reading, the shape
// check and the whole pipeline on the board.

#include <string_view>

#include "harness.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_json/json_input.hpp"

namespace tc = tessal_compiler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto graph = tessal_json::read_graph(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!graph || !graph->check_shapes()) return 0;

  const auto result = tc::run_pipeline(*graph);
  if (!result) return 0;
  const tc::Schedule& schedule = result->schedule;
  tessal_fuzz::require(result->tile_programs.size() == schedule.tile_count, "one program per tile");
  tessal_fuzz::require(result->tile_commands.size() == schedule.tile_count, "one command stream per tile");
  for (const auto& commands : result->tile_commands) {
    tessal_fuzz::require(!commands.empty() && commands.back().to_le_bytes()[0] == 0xFF,
                         "every command stream closed by the end command");
  }
  return 0;
}
