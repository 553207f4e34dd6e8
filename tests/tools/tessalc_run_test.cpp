// The real tessalc binary's run command: the encoder evaluates as the host
// reference does, arrays come from and go to NPY files matched by name,
// expectations decide the exit status, and every file or name that does not
// fit is refused with one line and status 2.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessalc_runner.hpp"

namespace {

namespace fs = std::filesystem;
using tessal_fixtures::Outcome;
using tessal_fixtures::read_text;

// The encoder sizes shared by every encoder run in this file. Sequence 4 and hidden 8 give a [4,
// 8] output of 32 floats, which is why a mismatch is counted "of 32 elements". The reference
// command in the first test repeats the same four sizes, so both commands evaluate one
// configuration.
const std::vector<std::string> small_encoder{"--encoder", "--sequence", "4",  "--hidden",       "8",
                                             "--heads",   "2",          "--feed-forward", "16"};

// An NPY file of float32 values; `descr`, `order` and `version` make it one tessalc refuses.
std::string npy_bytes(const std::string& shape, const std::vector<float>& values, const std::string& descr = "<f4",
                      const std::string& order = "False", int version = 1) {
  // The header dictionary is written as text. `shape` must therefore be Python tuple syntax such
  // as "(2, 3)", and a replaced `descr` or `order` lands in the file verbatim for the refusal
  // cases.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }";
  // Pads with spaces so that the 10-byte version 1 preamble, the header and its closing newline
  // fill a multiple of 64 bytes. For a 60-byte header, (10 + 60) % 64 is 6, so 57 spaces are
  // added, and 10 + 60 + 57 + 1 makes 128.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header += '\n';
  std::string bytes = "\x93NUMPY";
  // The major version byte, followed by a zero minor version.
  bytes += static_cast<char>(version);
  bytes += '\0';
  // The header length is written as a little-endian 16-bit value, low byte first.
  bytes += static_cast<char>(header.size() & 0xff);
  bytes += static_cast<char>(header.size() >> 8);
  // Versions other than 1 carry a 32-bit length field, so two zero high bytes complete it. The
  // headers built here stay far below 65536 bytes.
  if (version != 1) bytes += std::string(2, '\0');
  bytes += header;
  // The floats are copied in host byte order, so the bytes match the '<f4' claim only on a
  // little-endian host.
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  return bytes;
}

// The values of an NPY file tessalc wrote, after checking its header.
std::vector<float> npy_values(const fs::path& file, const std::string& shape) {
  // The checks below use EXPECT rather than ASSERT, so a bad header is reported and the values are
  // still returned for the caller's comparison.
  const std::string bytes = read_text(file);
  // tessalc is expected to write version 1.0 files, whose preamble is the magic string followed by
  // the bytes 1 and 0.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8)) << file;
  // Rebuilds the 16-bit little-endian header length from bytes 8 and 9. Each byte is cast to
  // unsigned char first, so a byte above 127 is not sign-extended.
  const std::size_t header_length = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
  // The data tessalc writes must begin on a 64-byte boundary.
  EXPECT_EQ((10 + header_length) % 64, 0U);
  const std::string header = bytes.substr(10, header_length);
  EXPECT_NE(header.find("'shape': " + shape), std::string::npos) << header;
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  // Everything after the header is read as float32 data. A trailing partial float is dropped by
  // the integer division.
  std::vector<float> values((bytes.size() - 10 - header_length) / sizeof(float));
  std::memcpy(values.data(), bytes.data() + 10 + header_length, values.size() * sizeof(float));
  return values;
}

// Reads the raw float32 file that the reference command writes. Trailing bytes short of a whole
// float are ignored.
std::vector<float> little_endian_floats(const std::string& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// tessalc run on the small encoder, then `more`.
std::vector<std::string> run_encoder(const std::vector<std::string>& more) {
  // Builds "run", then the small encoder flags, then `more`, so each caller names only the options
  // under test.
  std::vector<std::string> words{"run"};
  words.insert(words.end(), small_encoder.begin(), small_encoder.end());
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// x [2, 3] times the weight "proj/w" [3, 2]: a graph file whose weight name needs escaping as a file name.
constexpr const char* matmul_graph = R"({"tensors": [
  {"id": 0, "name": "x", "dtype": "F32", "shape": [2, 3], "kind": "Input", "producer": null},
  {"id": 1, "name": "proj/w", "dtype": "F32", "shape": [3, 2], "kind": "Weight", "producer": null},
  {"id": 2, "name": "y", "dtype": "F32", "shape": [2, 2], "kind": "Output", "producer": 0}],
 "ops": [{"id": 0, "name": "y", "kind": {"kind": "MatMul"}, "inputs": [0, 1], "output": 2}],
 "outputs": [2]})";

class TessalcRunCommand : public tessal_fixtures::TessalcRun {
 protected:
  TessalcRunCommand() : TessalcRun("tessalc_run_test") {}

  // Writes raw bytes under the test directory. Parent directories are created first, so names such
  // as "weights/proj%2Fw.npy" can be written. Binary mode keeps the NPY magic byte and the float
  // data unchanged.
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(path(name).parent_path());
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
};

// The encoder result is compared with the reference evaluation using exact float equality, with no
// tolerance.
TEST_F(TessalcRunCommand, EncoderOutputIsTheReferenceBitForBit) {
  const Outcome reference = run({"reference", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward",
                                 "16", "--input", "ramp", "--output", "reference.bin"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  // No --input is given, so the run uses the ramp that its standard output reports, the same input
  // the reference run names explicitly.
  const Outcome evaluated = run(run_encoder({"--output-dir", "out"}));
  ASSERT_EQ(evaluated.status, 0) << evaluated.err;
  EXPECT_EQ(npy_values(path("out/ffn_residual.npy"), "(4, 8)"), little_endian_floats(read_text(path("reference.bin"))));
  EXPECT_NE(evaluated.out.find("inputs:         input [4, 8] from ramp"), std::string::npos) << evaluated.out;
  EXPECT_NE(evaluated.out.find("output:         ffn_residual [4, 8]"), std::string::npos) << evaluated.out;
}

TEST_F(TessalcRunCommand, ExpectationDecidesTheExitStatus) {
  const Outcome first = run(run_encoder({"--output-dir", "out"}));
  ASSERT_EQ(first.status, 0) << first.err;
  // The first run's own output becomes the expected array, so "right" agrees by construction.
  const std::vector<float> right = npy_values(path("out/ffn_residual.npy"), "(4, 8)");
  std::vector<float> wrong = right;
  // Offset 13 in a row-major [4, 8] array is row 13 / 8 = 1, column 13 % 8 = 5. That is the index
  // the differing message must report.
  wrong[13] += 0.01F;  // element [1, 5]
  // right.npy is stored with an extra leading extent of 1, shape (1, 4, 8). The agreeing run below
  // shows that such a file is accepted against the [4, 8] output.
  write("right.npy", npy_bytes("(1, 4, 8)", right));
  write("wrong.npy", npy_bytes("(4, 8)", wrong));

  const Outcome agrees = run(run_encoder({"--expect", "ffn_residual=right.npy"}));
  EXPECT_EQ(agrees.status, 0) << agrees.err;
  // With no --rtol or --atol given, the run reports these default tolerances.
  EXPECT_NE(agrees.out.find("agrees within rtol 0.0001, atol 1e-05"), std::string::npos) << agrees.out;

  const Outcome differs = run(run_encoder({"--expect", "ffn_residual=wrong.npy"}));
  // A mismatch exits with 1, which keeps it apart from the status 2 used for refused arguments and
  // files.
  EXPECT_EQ(differs.status, 1);
  EXPECT_NE(differs.err.find("tessalc: run: 'ffn_residual' differs from the expected array: 1 of 32 elements"),
            std::string::npos)
      << differs.err;
  EXPECT_NE(differs.err.find("largest absolute error 0.01 at [1, 5]"), std::string::npos) << differs.err;

  // Raising atol to 0.02 covers the 0.01 error at [1, 5], so the same wrong file now passes.
  const Outcome tolerated = run(run_encoder({"--expect", "ffn_residual=wrong.npy", "--atol", "0.02"}));
  EXPECT_EQ(tolerated.status, 0) << tolerated.err;
}

// The weight "proj/w" is looked up as proj%2Fw.npy in the weights directory, with '/' written as
// %2F. W has rows [1, 0], [0, 1] and [1, 1]. Row [1, 2, 3] of x gives [1 + 3, 2 + 3] = [4, 5], and
// row [4, 5, 6] gives [10, 11].
TEST_F(TessalcRunCommand, GraphFileTakesItsWeightsByNameAndDumpsEveryTensor) {
  write("graph.json", matmul_graph);
  write("weights/proj%2Fw.npy", npy_bytes("(3, 2)", {1, 0, 0, 1, 1, 1}));
  write("x.npy", npy_bytes("(2, 3)", {1, 2, 3, 4, 5, 6}));
  const Outcome outcome =
      run({"run", "graph.json", "--weights", "weights", "--input", "x=x.npy", "--dump-all", "dump"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(npy_values(path("dump/y.npy"), "(2, 2)"), (std::vector<float>{4, 5, 10, 11}));
  // --dump-all writes the inputs and weights as well as the output, under the same escaped file
  // names.
  EXPECT_EQ(npy_values(path("dump/proj%2Fw.npy"), "(3, 2)"), (std::vector<float>{1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(npy_values(path("dump/x.npy"), "(2, 3)"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TessalcRunCommand, NpyFilesAreReadInEveryHeaderVersion) {
  write("graph.json", matmul_graph);
  write("weights/proj%2Fw.npy", npy_bytes("(3, 2)", {1, 0, 0, 1, 1, 1}));
  // Only x.npy changes version on each pass. The weight file and the expected y.npy stay at
  // version 1, so each pass exercises one header version.
  for (const int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    write("x.npy", npy_bytes("(2, 3)", {1, 2, 3, 4, 5, 6}, "<f4", "False", version));
    write("y.npy", npy_bytes("(2, 2)", {4, 5, 10, 11}));
    const Outcome outcome =
        run({"run", "graph.json", "--weights", "weights", "--input", "x=x.npy", "--expect", "y=y.npy"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
}

TEST_F(TessalcRunCommand, UnreadableArraysAndNamesAreRefusedWithOneLine) {
  write("graph.json", matmul_graph);
  write("weights/proj%2Fw.npy", npy_bytes("(3, 2)", {1, 0, 0, 1, 1, 1}));
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  // One refusal: a label for the trace, the bytes written to x.npy, the command line, and a
  // fragment that the single error line must contain.
  struct Case {
    std::string what;
    std::string bytes;  // of x.npy
    std::vector<std::string> arguments;
    std::string error;
  };
  // A command line that reads x.npy as input 'x'. It is shared by the cases whose fault lies in
  // the file contents.
  const std::vector<std::string> with_x{"run", "graph.json", "--weights", "weights", "--input", "x=x.npy"};
  // A valid x.npy, for the cases whose fault lies in the arguments rather than the file.
  const std::string good = npy_bytes("(2, 3)", six);
  // Several cases derive their bytes from a good file. "short data" supplies 3 floats, 12 bytes,
  // where shape (2, 3) needs 24. "header cut short" keeps 40 bytes, fewer than the padded header.
  // "unknown key" overwrites the 9 characters "{'descr':" at offset 10 with the equally long
  // "{'dtype':", so the stored header length stays correct and only the key is wrong.
  const std::vector<Case> cases{
      {"no NPY file", "not an array", with_x, "x.npy: is not an NPY file"},
      {"version 4", npy_bytes("(2, 3)", six, "<f4", "False", 4), with_x,
       "x.npy: is NPY version 4.0, which is not read (versions 1.0, 2.0 and 3.0 are)"},
      {"float64", npy_bytes("(2, 3)", six, "<f8"), with_x,
       "x.npy: holds float64 ('<f8'); only little-endian float32 ('<f4') is read"},
      {"big-endian", npy_bytes("(2, 3)", six, ">f4"), with_x,
       "x.npy: holds big-endian float32 ('>f4'); only little-endian float32 ('<f4') is read"},
      {"Fortran order", npy_bytes("(2, 3)", six, "<f4", "True"), with_x,
       "x.npy: is in Fortran order; only C order is read"},
      {"short data", npy_bytes("(2, 3)", {1, 2, 3}), with_x,
       "x.npy: holds 12 data bytes where its shape [2, 3] needs 6 floats of 4 bytes"},
      {"header cut short", good.substr(0, 40), with_x, "x.npy: ends inside its header"},
      {"unknown key", npy_bytes("(2, 3)", six).replace(10, 9, "{'dtype':"), with_x,
       "x.npy: its header has the unknown key 'dtype'"},
      {"transposed shape", npy_bytes("(3, 2)", six), with_x,
       "x.npy: shape [3, 2] does not match input 'x' of shape [2, 3]"},
      {"unknown input", good, {"run", "graph.json", "--weights", "weights", "--input", "z=x.npy"},
       "--input z: the graph has no input of that name (its inputs: x)"},
      {"a weight as input", good, {"run", "graph.json", "--weights", "weights", "--input", "proj/w=x.npy"},
       "--input proj/w: the graph has no input of that name (its inputs: x)"},
      {"no weights", good, {"run", "graph.json"},
       "graph.json: weight 'proj/w' has no value; give --weights DIR holding proj%2Fw.npy"},
      {"weights for the encoder", good, run_encoder({"--weights", "weights"}),
       "run: --weights applies to graph files; the encoder's weights are its deterministic ones"},
      {"no NAME=FILE", good, {"run", "graph.json", "--weights", "weights", "--expect", "y"},
       "--expect 'y' is not NAME=FILE.npy"},
      {"negative tolerance", good, {"run", "graph.json", "--weights", "weights", "--rtol", "-1"},
       "'-1' is not a tolerance"},
  };
  // Every case writes x.npy again, since the previous case left different bytes there.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    write("x.npy", test.bytes);
    const Outcome outcome = run(test.arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(test.error), std::string::npos) << outcome.err;
    // Exactly one newline may appear on standard error, so the refusal is a single line even when
    // it quotes file contents.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // A refused run prints nothing to standard output.
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
