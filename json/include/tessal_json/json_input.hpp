#pragma once

// Reading graph files and schedule files, straight from their text into the
// records (json_reader.hpp). A graph is then rebuilt through the Graph
// builders, so a file that the builders would not produce is rejected; a
// schedule is taken as it stands. Every rejection names the JSON path of the
// offending value, such as ops[3].inputs[1].

#include <expected>
#include <string_view>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_json/json_reader.hpp"

namespace tessal_json {

// A Graph object, or a whole document whose "graph" member is used.
[[nodiscard]] std::expected<tessal_compiler::Graph, InputError> read_graph(std::string_view text);
// A Schedule object, or a whole document whose "schedule" member is used.
[[nodiscard]] std::expected<tessal_compiler::Schedule, InputError> read_schedule(std::string_view text);

// The first tensor whose element count times the element size does not fit 64
// bits, as an error at tensors[i].shape; such a graph cannot be laid out.
[[nodiscard]] std::expected<void, InputError> check_tensor_sizes(const tessal_compiler::Graph& graph);

}  // namespace tessal_json
