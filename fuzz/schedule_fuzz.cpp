// A schedule file through everything tessalc does with one: reading, and
// lowering it as it stands on the board.

#include <string_view>

#include "harness.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_json/json_input.hpp"

namespace tc = tessal_compiler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto schedule = tessal_json::read_schedule(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  // Read before the schedule is moved into lower_schedule, so the check does not depend on the
  // moved-from object.
  const std::size_t tile_count = schedule->tile_count;

  const auto result = tc::lower_schedule(std::move(*schedule));
  // A refused schedule is not a finding; only a lowered result must meet the properties below.
  if (!result) return 0;
  tessal_fuzz::require(result->tile_programs.size() == tile_count, "one program per tile");
  tessal_fuzz::require(result->tile_commands.size() == tile_count, "one command stream per tile");
  std::size_t exchange_phases = 0;
  // Counts the phases whose exchange() is not null; each must yield exactly one lowered exchange.
  for (const tc::Phase& phase : result->schedule.phases) exchange_phases += phase.exchange() != nullptr ? 1 : 0;
  tessal_fuzz::require(result->lowered_exchanges.size() == exchange_phases, "one lowered phase per exchange phase");
  return 0;
}
