// The real tessalc binary under hostile conditions: inconsistent and oversized
// graphs, full devices, a closed standard output, interrupted and killed
// writes, memory running out while writing, and other environments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Without the tool in the build, every test skips itself.
#ifndef TESSALC_PATH
#define TESSALC_PATH ""
#define TESSAL_FAULT_INJECTION_PATH ""
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens in binary so bytes come back untranslated; a file that cannot be opened yields an empty
// string, which is what finish() reads for a standard output that was never captured.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates any existing file and writes the text byte for byte, so each case in a loop starts
// from exactly this content.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& directory) {
  // Only the top level is listed; the sort makes the result comparable with literal vectors,
  // because directory_iterator gives no particular order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
  // One level deep, keyed by file name, so two snapshots compare equal only when both the set of
  // names and every file's bytes match.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    files[entry.path().filename().string()] = read_text(entry.path());
  }
  return files;
}

// Captured sends descriptor 1 to a file under streams_; FullDevice points it at /dev/full, where
// every write fails with ENOSPC; Closed leaves descriptor 1 closed across exec, so writes to it
// fail with EBADF.
enum class StandardOutput { Captured, FullDevice, Closed };

// Tests build this by brace order (arguments, environment, standard_output, streams), so an empty
// `{}` in third place means Captured, the first enumerator.
struct Launch {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  StandardOutput standard_output = StandardOutput::Captured;
  // Appended to "stdout" and "stderr" to name the capture files, e.g. "first" gives stdoutfirst
  // and stderrfirst.
  std::string streams = "";  // told apart from other children's when several run at once
  // Applied as both the soft and the hard RLIMIT_AS, so the child cannot raise it again.
  std::optional<rlim_t> address_space = std::nullopt;  // the child's limit, in bytes
};

// For a child reaped by waitpid, exactly one of status and signal is set; a child ended by a
// signal leaves status empty, so comparing status with a number then fails.
struct Outcome {
  std::optional<int> status;  // when it exited
  std::optional<int> signal;  // when a signal ended it
  std::string out;
  std::string err;
};

// Takes the first vector by value so it can append to that copy and return it.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Each test works in a directory of its own; what tessalc prints is captured
// beside it, so that the directory holds only what tessalc wrote there.
class TessalcHardening : public ::testing::Test {
 protected:
  // The tool's directory and its capture directory are siblings under the temporary root, and both
  // are wiped and recreated so leftovers from an earlier run cannot show up in entries() checks.
  void SetUp() override {
    if (std::string_view(TESSALC_PATH).empty()) GTEST_SKIP() << "tessalc is not part of this build";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path root = fs::path(::testing::TempDir()) / "tessalc_hardening_test";
    directory_ = root / info->name();
    streams_ = root / (std::string(info->name()) + ".streams");
    for (const fs::path& path : {directory_, streams_}) {
      fs::remove_all(path);
      fs::create_directories(path);
    }
  }

  // Names a file inside the test directory, which is also the child's working directory.
  [[nodiscard]] fs::path path(const std::string& name) const { return directory_ / name; }

  // Everything the child needs is prepared before fork: argv points into the local `words` copy
  // because execv wants non-const pointers, and the capture paths are formatted here. The parent
  // records the stream suffix by pid so finish() can find the files.
  pid_t start(const Launch& launch) const {
    std::vector<std::string> words = {TESSALC_PATH};
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out = (streams_ / ("stdout" + launch.streams)).string();
    const std::string err = (streams_ / ("stderr" + launch.streams)).string();

    const pid_t child = fork();
    if (child != 0) {
      stream_names_[child] = launch.streams;
      return child;
    }
    // A signal ignored by whoever runs the tests must reach tessalc as usual.
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
    // Overwrite is on, so a variable the test runner already set takes the launch's value.
    for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
    if (launch.address_space) {
      const rlimit limit{*launch.address_space, *launch.address_space};
      // Distinct exit codes tell the failing step apart: 121 for the limit, 120 for chdir, 127 for
      // exec.
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(121);
    }
    // Relative arguments such as "graph.json" or "commands" then resolve inside the test
    // directory.
    if (chdir(directory_.c_str()) != 0) _exit(120);
    // Standard error is always captured, and O_TRUNC makes each run's file start empty even when a
    // suffix is reused.
    const int error_file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(error_file, STDERR_FILENO);
    close(error_file);
    switch (launch.standard_output) {
      case StandardOutput::Captured: {
        const int output_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output_file, STDOUT_FILENO);
        close(output_file);
        break;
      }
      case StandardOutput::FullDevice: {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
        break;
      }
      // Nothing is opened in its place, so tessalc starts with descriptor 1 closed.
      case StandardOutput::Closed: close(STDOUT_FILENO); break;
    }
    // argv[0] is the tool's path, so no PATH search takes place; if exec fails the child exits
    // with 127.
    execv(argv[0], argv.data());
    _exit(127);
  }

  // Blocks until the child ends, then reads both capture files and deletes them, so the next
  // launch with the same suffix cannot see stale output.
  Outcome finish(pid_t child) const {
    int raw = 0;
    waitpid(child, &raw, 0);
    Outcome outcome;
    if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
    // Copied out before erase, since the map entry is gone afterwards.
    const std::string name = stream_names_[child];
    stream_names_.erase(child);
    outcome.out = read_text(streams_ / ("stdout" + name));
    outcome.err = read_text(streams_ / ("stderr" + name));
    fs::remove(streams_ / ("stdout" + name));
    fs::remove(streams_ / ("stderr" + name));
    return outcome;
  }

  // Starts and waits in sequence; concurrent runs call start() and finish() themselves.
  Outcome run(const Launch& launch) const { return finish(start(launch)); }

  // Whether the child has ended, leaving it to finish() to collect.
  static bool exited(pid_t child) {
    // WNOWAIT keeps the child waitable so finish() still gets its status; with WNOHANG a running
    // child returns 0 with si_pid left at 0, hence the zeroed info and the pid check.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
  }
  // The third member `{}` is Captured, and streams keeps its empty default, so plain runs use the
  // files "stdout" and "stderr".
  Outcome run(const std::vector<std::string>& arguments) const { return run(Launch{arguments, {}, {}}); }

  // Whether the process has started writing into the test directory, which
  // held only `target`: it holds a file open there, or something new is there.
  [[nodiscard]] bool writing_output(pid_t child, const std::string& target) const {
    // Any name other than the target, such as a temporary file, counts as writing.
    if (entries(directory_) != std::vector<std::string>{target}) return true;
    std::error_code error;
    // A descriptor counts only when its link text starts with this prefix, so the check compares
    // strings rather than files.
    const std::string inside = directory_.string() + "/";
    // The error_code overloads let a process that has just exited, or a descriptor that has just
    // closed, end the scan with false instead of throwing.
    for (fs::directory_iterator fd("/proc/" + std::to_string(child) + "/fd", error), end; !error && fd != end;
         fd.increment(error)) {
      // This local `target` is the descriptor's link, not the parameter.
      const fs::path target = fs::read_symlink(fd->path(), error);
      if (!error && target.string().starts_with(inside)) return true;
    }
    return false;
  }

  fs::path directory_;
  fs::path streams_;
  // Mutable because start() and finish() are const but must record and forget each child's suffix.
  mutable std::map<pid_t, std::string> stream_names_;
};

// The preloaded library that makes writes and allocations fail on request.
Launch with_faults(std::vector<std::string> arguments, const std::string& setting, const std::string& value) {
  // The child applies the environment with setenv before execv, so the dynamic loader of tessalc
  // sees LD_PRELOAD; the third member leaves standard output Captured.
  return Launch{std::move(arguments), {{"LD_PRELOAD", TESSAL_FAULT_INJECTION_PATH}, {setting, value}}, {}};
}

#if defined(__SANITIZE_ADDRESS__)
// GTEST_SKIP returns from the test body, so a test can use the macro part way through and keep the
// checks made before it.
#define SKIP_WITHOUT_FAULT_INJECTION() GTEST_SKIP() << "the address sanitizer's runtime must be the first library loaded"
#else
// A no-op expression, so a use of the macro still needs its semicolon in both builds.
#define SKIP_WITHOUT_FAULT_INJECTION() static_cast<void>(0)
#endif

// Exact equality on err means standard error holds one line only, prefixed "tessalc: " and ending
// in a newline.
void expect_one_line(const Outcome& outcome, int status, const std::string& line, const std::string& label) {
  EXPECT_EQ(outcome.status, status) << label << ": " << outcome.err;
  EXPECT_EQ(outcome.err, "tessalc: " + line + "\n") << label;
}

// A graph of inputs and one operation, as a graph file.
json one_op_graph(const std::vector<std::vector<std::uint64_t>>& inputs, const json& kind,
                  const std::vector<std::uint64_t>& output) {
  // Inputs get ids 0 to n-1 and the result gets id n; e.g. inputs {{2,3},{5,7}} give in0 and in1,
  // a result with id 2 produced by op 0, op inputs [0,1] and outputs [2]. Shapes are copied as
  // given and never checked, so callers can build inconsistent graphs.
  json tensors = json::array();
  json op_inputs = json::array();
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    tensors.push_back({{"id", index},
                       {"name", "in" + std::to_string(index)},
                       {"dtype", "F32"},
                       {"shape", inputs[index]},
                       {"kind", "Input"},
                       {"producer", nullptr}});
    op_inputs.push_back(index);
  }
  tensors.push_back({{"id", inputs.size()},
                     {"name", "result"},
                     {"dtype", "F32"},
                     {"shape", output},
                     {"kind", "Output"},
                     {"producer", 0}});
  // The op's name "result" is what the expected messages quote after the op's kind.
  const json op = {{"id", 0}, {"name", "result"}, {"kind", kind}, {"inputs", op_inputs}, {"output", inputs.size()}};
  return {{"tensors", tensors}, {"ops", json::array({op})}, {"outputs", {inputs.size()}}};
}

TEST_F(TessalcHardening, InconsistentOrOversizedGraphFilesAreInputErrors) {
  struct Case {
    std::string label;
    json graph;
    std::string message;
  };
  // 20001 extents of 1, far past the rank limit of 32 the message names.
  const std::vector<std::uint64_t> huge_rank(20001, 1);
  const std::vector<std::vector<std::uint64_t>> many_inputs(5000, {2, 3});
  // 65536 inputs plus the result make 65537 tensors, so the first one past the limit sits at index
  // 65536.
  const std::vector<std::vector<std::uint64_t>> too_many_tensors(65536, {2});
  // The loop that follows copies op 0 until there are 65537 ops, all with id 0, so index 65536 is
  // the first over the limit.
  json many_ops = one_op_graph({{2}}, {{"kind", "Gelu"}}, {2});
  while (many_ops["ops"].size() <= 65536) many_ops["ops"].push_back(many_ops["ops"][0]);
  const std::vector<Case> cases = {
      {"matmul giving a wrong shape", one_op_graph({{2, 3}, {5, 7}}, {{"kind", "MatMul"}}, {1}),
       "op 0 (matmul result): inner extents differ: [2, 3] x [5, 7]"},
      {"transpose by no permutation",
       one_op_graph({{2, 3}}, {{"kind", "Transpose"}, {"permutation", {7, 7, 7, 7}}}, {2, 3}),
       "op 0 (transpose result): invalid transpose permutation [7, 7, 7, 7] for input [2, 3]"},
      {"softmax past the rank", one_op_graph({{2, 3}}, {{"kind", "Softmax"}, {"axis", 99}}, {2, 3}),
       "op 0 (softmax result): softmax axis 99 out of range for input [2, 3]"},
      {"gelu of nothing", one_op_graph({}, {{"kind", "Gelu"}}, {2, 3}), "op 0 (gelu result): takes 1 input, found 0"},
      {"rank in the thousands", one_op_graph({huge_rank}, {{"kind", "Gelu"}}, huge_rank),
       "tensor 0 (in0): rank 20001 exceeds the limit of 32"},
      {"thousands of inputs", one_op_graph(many_inputs, {{"kind", "Add"}}, {2, 3}),
       "op 0 (add result): takes 2 inputs, found 5000"},
      {"more tensors than a graph may hold", one_op_graph(too_many_tensors, {{"kind", "Add"}}, {2}),
       "tensors[65536]: more than 65536 tensors, the limit of a graph"},
      {"more operations than a graph may hold", many_ops,
       "ops[65536]: more than 65536 operations, the limit of a graph"},
      {"negative layer norm epsilon", one_op_graph({{2, 3}}, {{"kind", "LayerNorm"}, {"epsilon", -0.5}}, {2, 3}),
       "op 0 (layer_norm result): epsilon -0.5 must be finite and positive"},
      {"zero layer norm epsilon", one_op_graph({{2, 3}}, {{"kind", "LayerNorm"}, {"epsilon", 0}}, {2, 3}),
       "op 0 (layer_norm result): epsilon 0 must be finite and positive"},
  };
  // Each case overwrites graph.json, and the checks require exit status 2, one line naming the
  // file, nothing on standard output, and neither out.json nor commands created.
  for (const Case& c : cases) {
    write_text(path("graph.json"), c.graph.dump());
    const Outcome outcome = run({"compile", "graph.json", "--json", "out.json", "--commands", "commands"});
    expect_one_line(outcome, 2, "graph.json: " + c.message, c.label);
    EXPECT_EQ(outcome.out, "") << c.label;
    EXPECT_EQ(entries(directory_), std::vector<std::string>{"graph.json"}) << c.label;
  }

  // Consistent shapes of a higher rank compile.
  write_text(path("graph.json"),
             one_op_graph({{4, 8, 16}, {4, 16, 8}}, {{"kind", "MatMul"}}, {4, 8, 8}).dump());
  // With no output options, only the exit status is checked.
  const Outcome batched = run({"compile", "graph.json"});
  EXPECT_EQ(batched.status, 0) << batched.err;
}

TEST_F(TessalcHardening, StandardOutputThatCannotBeWrittenIsAnError) {
  // Produces the dump that the "lower" command below reads.
  ASSERT_EQ(run({"compile", "--encoder", "--json", "dump.json"}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"compile", "--encoder"},
      {"compile", "--encoder", "--json", "-"},
      {"lower", "dump.json"},
      {"reference", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16"},
      {"reference", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16", "--output", "-"},
      {"--help"},
  };
  // Each command is run twice: with a full device it must report ENOSPC, and with a closed
  // descriptor EBADF, both as exit status 2. The final check shows that a command writing only to
  // a file succeeds even with standard output closed.
  for (const auto& arguments : commands) {
    // Built from the first and last words, e.g. "reference -" or "--help --help".
    const std::string label = arguments.front() + " " + arguments.back();
    expect_one_line(run(Launch{arguments, {}, StandardOutput::FullDevice}), 2,
                    "cannot write to standard output: No space left on device", label + ", on a full device");
    expect_one_line(run(Launch{arguments, {}, StandardOutput::Closed}), 2,
                    "cannot write to standard output: Bad file descriptor", label + ", closed");
  }
  // With nothing to print, a closed standard output is no failure.
  EXPECT_EQ(run(Launch{{"compile", "--encoder", "--json", "out.json"}, {}, StandardOutput::Closed}).status, 0);
}

TEST_F(TessalcHardening, CommandDirectoryHoldsExactlyTheLastRunsFiles) {
  // The 64-tile output kept here serves later as the expected content of any 64-tile run.
  ASSERT_EQ(run({"compile", "--encoder", "--tiles", "64", "--commands", "fresh"}).status, 0);
  const auto expected = snapshot(path("fresh"));
  ASSERT_EQ(expected.size(), 64U);

  // A larger run first, so the later 64-tile run into the same directory must remove 64 tile files
  // it did not write.
  ASSERT_EQ(run({"compile", "--encoder", "--tiles", "128", "--commands", "reused"}).status, 0);
  ASSERT_EQ(entries(path("reused")).size(), 128U);
  // The trailing slash names the same directory, and the result must equal the fresh run exactly,
  // so no old tile survives.
  ASSERT_EQ(run({"compile", "--encoder", "--tiles", "64", "--commands", "reused/"}).status, 0);
  EXPECT_TRUE(snapshot(path("reused")) == expected);

  // Through a symbolic link the directory it names is replaced; the link stays.
  fs::create_symlink("reused", path("link"));
  // Run through the link created just before, which points at "reused".
  ASSERT_EQ(run({"compile", "--encoder", "--tiles", "32", "--commands", "link"}).status, 0);
  // symlink_status does not follow the link, so this checks that the link itself survived.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("link"))));
  EXPECT_EQ(entries(path("reused")).size(), 32U);

  // A directory that holds anything else is not tessalc's to replace.
  write_text(path("fresh") / "notes.txt", "mine");
  // notes.txt was added beside the 64 tiles, so the directory is no longer a pure tile directory.
  const Outcome refused = run({"compile", "--encoder", "--commands", "fresh"});
  expect_one_line(refused, 2,
                  "--commands: fresh holds notes.txt, which is not a tile command file (only a directory of "
                  "tile-<n>.bin files is replaced)",
                  "foreign file");
  // 64 tiles plus notes.txt: the refusal removed nothing.
  EXPECT_EQ(snapshot(path("fresh")).size(), 65U);
  // No temporary directory or file is left at the top level.
  EXPECT_EQ(entries(directory_), (std::vector<std::string>{"fresh", "link", "reused"}));
}

TEST_F(TessalcHardening, AFullDiskLeavesEveryOutputAsItWas) {
  SKIP_WITHOUT_FAULT_INJECTION();
  // The default-size outputs kept as the baseline that the failing runs below must not disturb.
  ASSERT_EQ(run({"compile", "--encoder", "--commands", "commands", "--json", "out.json"}).status, 0);
  const auto commands = snapshot(path("commands"));
  const std::string document = read_text(path("out.json"));

  const std::vector<std::string> larger = {"compile", "--encoder", "--tiles", "128"};
  // The value is the number of writes that succeed before the disk reports full; each message
  // names the first file that could not be written.
  expect_one_line(run(with_faults(concat(larger, {"--commands", "commands"}), "TESSAL_FAIL_WRITES_AFTER", "25")), 2,
                  "cannot write commands/tile-25.bin: No space left on device", "commands");
  expect_one_line(run(with_faults(concat(larger, {"--json", "out.json"}), "TESSAL_FAIL_WRITES_AFTER", "1")), 2,
                  "cannot write out.json: No space left on device", "document");
  // A directory that did not exist before must not appear after the failure either.
  expect_one_line(run(with_faults(concat(larger, {"--commands", "new"}), "TESSAL_FAIL_WRITES_AFTER", "0")), 2,
                  "cannot write new/tile-0.bin: No space left on device", "new commands");

  // Byte-for-byte equality with the baseline, plus the entry check below, which shows that nothing
  // named "new" and no temporary was left.
  EXPECT_TRUE(snapshot(path("commands")) == commands);
  EXPECT_TRUE(read_text(path("out.json")) == document);
  EXPECT_EQ(entries(directory_), (std::vector<std::string>{"commands", "out.json"}));
}

// Every file of the test directory with its bytes, the commands directory's files under "commands/".
std::map<std::string, std::string> outputs_of(const fs::path& directory) {
  // Descends exactly one level, so a directory's files appear as e.g. "commands/tile-0.bin"; an
  // empty directory adds no key at all.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory()) {
      files[name] = read_text(entry.path());
      continue;
    }
    for (const auto& [file, bytes] : snapshot(entry.path())) files[name + "/" + file] = bytes;
  }
  return files;
}

// A run whose later output cannot be written leaves the earlier ones as they
// were too: all of a run's outputs are put in place together, or none.
TEST_F(TessalcHardening, ARunWritesAllItsOutputsOrNone) {
  // The baseline run writes all four outputs, and every later case is compared against those
  // bytes.
  SKIP_WITHOUT_FAULT_INJECTION();
  const std::vector<std::string> all = {"--json", "out.json", "--commands", "commands", "--report", "report.html",
                                        "--trace", "trace.json"};
  ASSERT_EQ(run(concat({"compile", "--encoder"}, all)).status, 0);
  const auto before = outputs_of(directory_);

  struct Case {
    std::string label;
    std::vector<std::string> arguments;
    std::string writes;  // that succeed before the disk is full
    int status;
    std::string last_line;
  };
  const std::vector<std::string> larger = {"compile", "--encoder", "--tiles", "128"};
  // Each case pairs a write budget with the last line expected on standard error; the failing
  // compilation case expects status 1, since it still writes its error document, report and trace
  // before the trace write runs out of space.
  const std::vector<Case> cases = {
      {"document, then commands", concat(larger, {"--json", "out.json", "--commands", "commands"}), "10", 2,
       "cannot write commands/tile-7.bin: No space left on device"},
      {"report, then trace", concat(larger, {"--report", "report.html", "--trace", "trace.json"}), "1", 2,
       "cannot write trace.json: No space left on device"},
      {"all four", concat(larger, all), "12", 2, "cannot write commands/tile-9.bin: No space left on device"},
      {"a failed compilation's error document, report and trace",
       {"compile", "--encoder", "--data-limit", "0x5a000", "--json", "out.json", "--report", "report.html", "--trace",
        "trace.json"},
       "2", 1, "cannot write trace.json: No space left on device"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(with_faults(c.arguments, "TESSAL_FAIL_WRITES_AFTER", c.writes));
    EXPECT_EQ(outcome.status, c.status) << c.label << ": " << outcome.err;
    // Only the last line is fixed, because a failing run may print other lines before it.
    EXPECT_TRUE(outcome.err.ends_with("tessalc: " + c.last_line + "\n")) << c.label << ": " << outcome.err;
    // Every output file, and every file inside commands, must still hold the baseline bytes.
    EXPECT_TRUE(outputs_of(directory_) == before) << c.label << ": an output was replaced";
  }
  EXPECT_EQ(entries(directory_), (std::vector<std::string>{"commands", "out.json", "report.html", "trace.json"}));
}

// An output that is an input or another output would destroy what it reads or
// what another output wrote; it is refused before anything is read or written.
TEST_F(TessalcHardening, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  // Writes the encoder graph as graph.json so it can serve as the graph file input below.
  ASSERT_EQ(run({"compile", "--encoder", "--json", "graph.json", "--commands", "commands"}).status, 0);
  fs::create_symlink("graph.json", path("link.json"));
  // The target missing.json does not exist, so the cases compare a file that does not exist yet
  // with a link to it.
  fs::create_symlink("missing.json", path("dangling.json"));
  const auto before = outputs_of(directory_);

  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Conflicts are judged by the files the paths name, not by their spelling: a path through
  // sub/.., a symbolic link, and a dangling link that would create missing.json all count as the
  // same file.
  const std::vector<Case> cases = {
      {{"compile", "graph.json", "--report", "graph.json"}, "--report graph.json is the same file as the graph file graph.json"},
      {{"compile", "graph.json", "--json", "./sub/../graph.json"},
       "--json ./sub/../graph.json is the same file as the graph file graph.json"},
      {{"compile", "link.json", "--trace", "graph.json"}, "--trace graph.json is the same file as the graph file link.json"},
      {{"lower", "graph.json", "--json", "link.json"}, "--json link.json is the same file as the schedule file graph.json"},
      {{"compile", "--encoder", "--json", "out.json", "--report", "./out.json"},
       "--report ./out.json is the same file as --json out.json"},
      {{"compile", "--encoder", "--json", "missing.json", "--trace", "dangling.json"},
       "--trace dangling.json is the same file as --json missing.json"},
      {{"compile", "--encoder", "--commands", "commands", "--json", "commands/out.json"},
       "--json commands/out.json is inside the --commands directory commands, which is replaced whole"},
      {{"compile", "commands/tile-0.bin", "--commands", "commands"},
       "the graph file commands/tile-0.bin is inside the --commands directory commands, which is replaced whole"},
      {{"compile", "--encoder", "--json", "new", "--commands", "new/"}, "--commands new/ is the same file as --json new"},
      {{"reference", "--input", "graph.json", "--output", "link.json"},
       "--output link.json is the same file as --input graph.json"},
  };
  // Needed for ./sub/../graph.json to resolve; being empty, it adds no key to outputs_of, so the
  // comparison with `before` still holds.
  fs::create_directories(path("sub"));
  for (const Case& c : cases) {
    const std::string label = c.arguments.back();
    // The last case ends the loop; after it, the final check shows that two outputs naming one
    // character device, /dev/null, are accepted.
    expect_one_line(run(c.arguments), 2, c.message, label);
    EXPECT_TRUE(outputs_of(directory_) == before) << label;
  }
  // Outputs to one character device are no conflict.
  EXPECT_EQ(run({"compile", "--encoder", "--json", "/dev/null", "--report", "/dev/null"}).status, 0);
}

// Two runs replacing one commands directory at once: the directory ends
// holding one run's files, and a run that meets the other's work says so
// rather than blaming a file that was there a moment ago.
TEST_F(TessalcHardening, TwoRunsWritingOneCommandDirectoryAtOnce) {
  // A large tile count keeps each run writing long enough for the two to overlap.
  const std::vector<std::string> board = {"compile", "--encoder", "--tiles", "1472", "--commands", "commands"};
  ASSERT_EQ(run(board).status, 0);
  const auto expected = snapshot(path("commands"));
  for (int round = 0; round < 5; ++round) {
    // The two suffixes keep the children's capture files apart, and both start before either is
    // awaited, so they run at the same time.
    const pid_t first = start(Launch{board, {}, {}, "first"});
    const pid_t second = start(Launch{board, {}, {}, "second"});
    // Elements of a braced list are evaluated left to right, so first is reaped before second; a
    // run that loses may exit 2 with one line mentioning the other run.
    for (const Outcome& outcome : {finish(first), finish(second)}) {
      if (outcome.status == 0) continue;
      EXPECT_EQ(outcome.status, 2) << outcome.err;
      EXPECT_NE(outcome.err.find("another run"), std::string::npos) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
    // Both runs have the same inputs, so whichever one's files remain must equal the baseline
    // bytes.
    EXPECT_TRUE(snapshot(path("commands")) == expected) << "round " << round;
    EXPECT_EQ(entries(directory_), std::vector<std::string>{"commands"}) << "round " << round;
  }

  // The moment the race needs, made certain: the files vanish as the
  // directory is listed, as when the other run removes its old directory.
  SKIP_WITHOUT_FAULT_INJECTION();
  // Forces the listing race deterministically instead of relying on timing.
  const Outcome outcome = run(with_faults(board, "TESSAL_VANISH_WHILE_LISTING", "1"));
  expect_one_line(outcome, 2,
                  "--commands: commands changed while it was checked: another run is writing it at the same time; "
                  "run again once it has finished",
                  "files vanishing");
}

TEST_F(TessalcHardening, MemoryRunningOutWhileWritingIsAClearError) {
  SKIP_WITHOUT_FAULT_INJECTION();
  // Baseline commands at the default layer count, which the failing runs below must leave
  // untouched.
  ASSERT_EQ(run({"compile", "--encoder", "--commands", "commands"}).status, 0);
  const auto commands = snapshot(path("commands"));

  // The allocation that fails, from the first file written on: in a
  // constructor or in a destructor, early or late in the directory.
  for (const std::string allocation : {"1", "2", "3", "4", "5", "8", "13", "21", "34", "55", "89", "144"}) {
    // The value picks which allocation, counted from the first file written, fails; each run must
    // exit 1 with the single line "out of memory".
    const Outcome outcome = run(with_faults({"compile", "--encoder", "--layers", "2", "--commands", "commands"},
                                            "TESSAL_FAIL_ALLOCATION_AFTER_WRITE", allocation));
    expect_one_line(outcome, 1, "out of memory", "allocation " + allocation);
  }
  EXPECT_TRUE(snapshot(path("commands")) == commands);
  EXPECT_EQ(entries(directory_), std::vector<std::string>{"commands"});
}

bool unnamed_files_supported(const fs::path& directory) {
  // Probes O_TMPFILE on the test directory itself; the probe file has no name, so closing it
  // leaves nothing behind.
  const int file = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (file < 0) return false;
  close(file);
  return true;
}

// A signal that ends tessalc while it writes a stack on the whole board leaves the
// target as it was, or whole when the signal came after the last rename, and
// nothing beside it.
// tessalc sets address space aside for its heap where it can; under a limit
// too tight for that it runs on the heap as it is and writes the same bytes.
TEST_F(TessalcHardening, ATightAddressSpaceLimitChangesNoOutput) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip comes before any run, so no outputs are made.
  GTEST_SKIP() << "the address sanitizer's shadow memory needs more address space than the limit";
#endif
  // The list ends with "--json", so each run appends its own file name.
  const std::vector<std::string> compile = {"compile", "--encoder", "--layers", "3", "--tiles", "128", "--json"};
  const Outcome free_run = run(concat(compile, {"free.json"}));
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  Launch limited{concat(compile, {"limited.json"}), {}, {}};
  // 256 shifted left by 20 is 268435456 bytes, i.e. 256 MiB.
  limited.address_space = rlim_t{256} << 20;
  const Outcome limited_run = run(limited);
  ASSERT_EQ(limited_run.status, 0) << limited_run.err;
  // Standard output must match as well as the written document.
  EXPECT_EQ(limited_run.out, free_run.out);
  EXPECT_TRUE(read_text(path("limited.json")) == read_text(path("free.json")));
}

TEST_F(TessalcHardening, AnEndedWriteLeavesNothingHalfWritten) {
  const std::vector<std::string> stack = {"compile", "--encoder", "--tiles", "1472", "--layers", "4"};
  // The reference outputs live under streams_, so they never show up in entries(directory_).
  const fs::path reference = streams_ / "reference";
  fs::create_directories(reference);
  write_text(reference / "old.json", "old");
  // The complete outputs of the interrupted command, the state a run that finishes must leave.
  ASSERT_EQ(run(concat(stack, {"--json", (reference / "new.json").string(), "--commands",
                               (reference / "new").string()}))
                .status,
            0);
  // A smaller, different commands directory, the state that an interrupted run must leave
  // unchanged.
  ASSERT_EQ(run({"compile", "--encoder", "--commands", (reference / "old").string()}).status, 0);

  struct Case {
    int signal;
    std::string output;
  };
  // SIGKILL is added only for the document, and only when unnamed files work.
  std::vector<Case> cases = {{SIGTERM, "--json"}, {SIGINT, "--json"}, {SIGTERM, "--commands"},
                             {SIGINT, "--commands"}, {SIGHUP, "--commands"}};
  // A killed process cannot clean up: only an unnamed file keeps its name free.
  if (unnamed_files_supported(directory_)) cases.push_back({SIGKILL, "--json"});

  for (const Case& c : cases) {
    const std::string label = std::string(strsignal(c.signal)) + ", " + c.output;
    const bool document = c.output == "--json";
    const std::string target = document ? "out.json" : "commands";
    // For a directory, each file contributes its name, its size and then its bytes, so two
    // different sets of files cannot flatten to the same string.
    const auto state = [&](const fs::path& at) {
      if (document) return read_text(at);
      std::string files;
      for (const auto& [name, bytes] : snapshot(at)) files += name + '\n' + std::to_string(bytes.size()) + '\n' + bytes;
      return files;
    };
    const std::string before = state(reference / (document ? "old.json" : "old"));
    const std::string after = state(reference / (document ? "new.json" : "new"));

    bool interrupted = false;
    // Up to five tries to land the signal while the child is still running; a try where it
    // finished first must still have succeeded.
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      // Each attempt starts from the old output alone under the target name.
      for (const std::string& name : entries(directory_)) fs::remove_all(path(name));
      fs::copy(reference / (document ? "old.json" : "old"), path(target), fs::copy_options::recursive);
      const pid_t child = start(Launch{concat(stack, {c.output, target}), {}, {}});
      // Polls every 200 microseconds; exited() does not reap, so the child is still there for kill
      // and finish.
      while (!writing_output(child, target) && !exited(child)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      kill(child, c.signal);
      const Outcome outcome = finish(child);
      // Only ending by this very signal counts as interrupted; otherwise the run must have exited
      // with status 0.
      interrupted = outcome.signal == c.signal;
      EXPECT_TRUE(interrupted || outcome.status == 0) << label << ": " << outcome.err;
      const std::string now = state(path(target));
      // Whatever the timing, the target is wholly the old or wholly the new state, and the entry
      // check shows that no temporary remains beside it.
      EXPECT_TRUE(now == before || now == after) << label << ": a half-written or mixed output";
      EXPECT_EQ(entries(directory_), std::vector<std::string>{target}) << label;
    }
    EXPECT_TRUE(interrupted) << label << ": every attempt finished before the signal";
  }
}

// The same inputs give the same bytes in another process, whatever the
// locale, the time zone, the working directory or what freed memory holds.
TEST_F(TessalcHardening, OutputsAreTheSameBytesInAnotherEnvironment) {
  // A small and a larger workload, each compiled and then lowered again in both environments.
  const std::vector<std::vector<std::string>> workloads = {
      {"compile", "--encoder"},
      {"compile", "--encoder", "--tiles", "128", "--layers", "3"},
  };
  // MALLOC_PERTURB_ makes glibc fill allocated and freed memory with a byte pattern when nonzero;
  // 0 leaves that off, so the two runs see different leftover memory.
  const std::vector<std::vector<std::pair<std::string, std::string>>> environments = {
      {{"LC_ALL", "C"}, {"TZ", "UTC"}, {"MALLOC_PERTURB_", "0"}},
      {{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}, {"TZ", "Pacific/Chatham"}, {"MALLOC_PERTURB_", "165"}},
  };
  for (std::size_t workload = 0; workload < workloads.size(); ++workload) {
    std::vector<std::map<std::string, std::string>> results;
    for (std::size_t environment = 0; environment < environments.size(); ++environment) {
      // Each workload and environment writes into its own subdirectory, so the output paths passed
      // to tessalc differ between the runs compared.
      const std::string name = "run" + std::to_string(workload) + "_" + std::to_string(environment);
      fs::create_directories(path(name));
      Launch launch{concat(workloads[workload], {"--json", name + "/out.json", "--commands", name + "/commands"}),
                    environments[environment],
                    {}};
      const Outcome compiled = run(launch);
      ASSERT_EQ(compiled.status, 0) << compiled.err;
      // The dump lowered again, as it stands.
      launch.arguments = {"lower", name + "/out.json", "--json", name + "/lowered.json"};
      const Outcome lowered = run(launch);
      ASSERT_EQ(lowered.status, 0) << lowered.err;

      // The tile files and the two documents go into one map, so a single comparison covers every
      // byte.
      std::map<std::string, std::string> files = snapshot(path(name) / "commands");
      files["out.json"] = read_text(path(name) / "out.json");
      files["lowered.json"] = read_text(path(name) / "lowered.json");
      results.push_back(std::move(files));
    }
    // Requiring more than 64 entries keeps a nearly empty result from comparing equal trivially.
    EXPECT_GT(results[0].size(), 64U);
    EXPECT_TRUE(results[0] == results[1]) << "workload " << workload << " differs between environments";
  }
}

}  // namespace
