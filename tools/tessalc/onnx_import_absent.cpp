// The model import of a tessalc built without the importer: a model is
// refused with a line that says why.

#include "tessalc/onnx_model.hpp"

namespace tessalc {

Step<ImportedModel> import_onnx_model(const std::string& path, const OnnxOptions&, std::vector<StageTime>&) {
  return std::unexpected(report_usage(UsageError{
      path + ": this tessalc was built without the ONNX importer (it needs libonnx-dev and libprotobuf-dev)"}));
}

}  // namespace tessalc
