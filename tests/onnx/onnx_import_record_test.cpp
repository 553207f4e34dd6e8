// The import record's debug text and JSON text, both written from its
// description; the JSON is what `tessalc import` puts under "import".

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tessal_json/json_writer.hpp"
#include "tessal_onnx/import_record.hpp"

namespace {

namespace tc = tessal_compiler;
namespace to = tessal_onnx;

// The fields stress the writers: a quote in graph_name needs escaping, opset -1 must print signed,
// the dimensions are inserted out of order, and the second node has an empty name and no
// operations.
to::ImportRecord small_record() {
  to::ImportRecord record;
  record.graph_name = "g\"1";
  record.producer = "exporter 2.1";
  record.ir_version = 8;
  record.opset = -1;
  record.dimensions = {{"sequence", 32}, {"batch", 1}};
  record.squeeze_batch = true;
  record.nodes = {{"mm", "MatMul", to::NodeFate::Imported, {tc::OpId{0}, tc::OpId{1}}},
                  {"", "Identity", to::NodeFate::PassedThrough, {}}};
  record.widenings = {{"bias", {}, tc::TensorId{3}, {4}, true}};
  record.derived_weights = {{"B_t", "B", "transposed", {2, 3}}};
  return record;
}

TEST(OnnxImportRecord, JsonTextFollowsTheDescription) {
  // The expected JSON lists batch before sequence, the reverse of the order given in small_record,
  // and writes the NodeFate values by their names.
  EXPECT_EQ(tessal_json::json_text(small_record()),
            R"j({"graph_name":"g\"1","producer":"exporter 2.1","ir_version":8,"opset":-1,)j"
            R"j("dimensions":{"batch":1,"sequence":32},"squeeze_batch":true,)j"
            R"j("nodes":[{"name":"mm","op_type":"MatMul","fate":"Imported","ops":[0,1]},)j"
            R"j({"name":"","op_type":"Identity","fate":"PassedThrough","ops":[]}],)j"
            R"j("widenings":[{"constant":"bias","constant_shape":[],"weight":3,"shape":[4],"reciprocal":true}],)j"
            R"j("derived_weights":[{"name":"B_t","constant":"B","how":"transposed","shape":[2,3]}]})j");
}

TEST(OnnxImportRecord, DebugTextFollowsTheDescription) {
  std::ostringstream text;
  // NodeFate{7} matches none of the fates used here, and the expected text shows it printed as its
  // number.
  text << small_record().nodes[0] << '\n' << small_record().widenings[0] << '\n' << to::NodeFate{7};
  EXPECT_EQ(text.str(),
            "NodeRecord { name: \"mm\", op_type: \"MatMul\", fate: Imported, ops: [OpId(0), OpId(1)] }\n"
            "Widening { constant: \"bias\", constant_shape: [], weight: TensorId(3), shape: [4], reciprocal: true }\n"
            "NodeFate(7)");
}

}  // namespace
