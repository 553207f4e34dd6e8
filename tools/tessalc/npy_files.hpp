#pragma once

// Arrays in NumPy's NPY format, as tessalc run reads its inputs, weights and
// expectations and writes its results: little-endian float32 in C order,
// headers of versions 1.0, 2.0 and 3.0. Anything else is refused with a line
// that says what the file holds.

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessalc/command_line.hpp"

namespace tessalc {

struct NpyArray {
  std::vector<std::uint64_t> shape;  // empty for a scalar
  std::vector<float> values;         // row-major
};

// The array an NPY file's bytes hold, or why they hold none that tessalc reads.
[[nodiscard]] std::expected<NpyArray, std::string> parse_npy(std::string_view bytes);

// Reads and parses `path`; the error names the file.
[[nodiscard]] Checked<NpyArray> read_npy_file(const std::string& path);

// The NPY 1.0 form of a float32 array of `shape`.
void write_npy(std::ostream& out, std::span<const std::uint64_t> shape, std::span<const float> values);

// The file name a tensor's array takes, "<name>.npy", with the name made safe
// as one file name and kept apart from every other name: '%', the path
// separators '/' and '\', control characters and a leading '.' are written as
// %XX (so "attn/out" is "attn%2Fout.npy" and ".." is "%2E..npy"); an empty
// name is "%.npy".
[[nodiscard]] std::string npy_file_name(std::string_view tensor_name);

// "[32, 64]".
[[nodiscard]] std::string shape_text(std::span<const std::uint64_t> shape);

}  // namespace tessalc
