#pragma once

// Library errors raised as Python exceptions: tessal.CompileError, and its
// subclass tessal.ExchangeError for the exchange library's failures. Both
// classes live in tessal/_errors.py.

#include <optional>
#include <string>
#include <string_view>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"

namespace tessal_python {

// Raises the error, with the pipeline stage that failed when there is one and,
// when a tile's memory ran out, the diagnosis of why.
[[noreturn]] void raise_compile_error(const tessal_compiler::CompileError& error,
                                      std::optional<std::string_view> stage = std::nullopt,
                                      const tessal_compiler::MemoryDiagnosis* diagnosis = nullptr);

// Raises tessal.InputError for JSON text that cannot be read; `path` is the
// JSON path of the offending value (empty for the text as a whole).
[[noreturn]] void raise_input_error(const std::string& path, const std::string& message);

}  // namespace tessal_python
