#pragma once

// Umbrella header of the ONNX importer: an ONNX model in, a Tessal graph and
// the record of how it was made out.

#include "tessal_onnx/import.hpp"
#include "tessal_onnx/import_error.hpp"
#include "tessal_onnx/import_record.hpp"
#include "tessal_onnx/weight_values.hpp"
