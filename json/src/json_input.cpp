#include "tessal_json/json_input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessal_compiler/limits.hpp"
#include "tessal_json/json_balance.hpp"
#include "tessal_json/json_plain.hpp"

namespace tessal_json {

namespace tc = tessal_compiler;

namespace {

using json_reading::Container;
using json_reading::Frame;
using json_reading::FrameOps;
using json_reading::Reader;
using json_reading::RecordFrame;
using json_reading::Scalar;

template <class T>
using Read = std::expected<T, InputError>;

// ---- The graph file's records ----
//
// A graph file states what the compiler's Graph holds, but may leave out what
// follows from the rest: a tensor's or operation's `id` (its position in its
// list), a tensor's `dtype` (F32, the only one) and its `producer` (the
// operation whose `output` it is; none when no operation has it as output).
// Members that are present are checked as they always were.

using json_reading::Omittable;

struct FileTensor {
  Omittable<tc::TensorId> id;
  std::string name;
  Omittable<tc::DType> dtype;
  std::vector<std::uint64_t> shape;
  tc::TensorKind kind = tc::TensorKind::Input;
  Omittable<std::optional<tc::OpId>> producer;
};

constexpr auto describe(std::type_identity<FileTensor>) {
  namespace d = tessal_support::description;
  return d::record("Tensor", d::field("id", &FileTensor::id), d::field("name", &FileTensor::name),
                   d::field("dtype", &FileTensor::dtype), d::field("shape", &FileTensor::shape),
                   d::field("kind", &FileTensor::kind), d::field("producer", &FileTensor::producer));
}

struct FileOp {
  Omittable<tc::OpId> id;
  std::string name;
  tc::OpKind kind;
  std::vector<tc::TensorId> inputs;
  tc::TensorId output;
};

constexpr auto describe(std::type_identity<FileOp>) {
  namespace d = tessal_support::description;
  return d::record("Op", d::field("id", &FileOp::id), d::field("name", &FileOp::name), d::field("kind", &FileOp::kind),
                   d::field("inputs", &FileOp::inputs), d::field("output", &FileOp::output));
}

struct FileGraph {
  std::vector<FileTensor> tensors;
  std::vector<FileOp> ops;
  std::vector<tc::TensorId> outputs;
};

constexpr auto describe(std::type_identity<FileGraph>) {
  namespace d = tessal_support::description;
  return d::record("Graph", d::field("tensors", &FileGraph::tensors), d::field("ops", &FileGraph::ops),
                   d::field("outputs", &FileGraph::outputs));
}

// ---- Documents ----

// What an input file holds: its own members read as a Record, and the
// "graph" or "schedule" member of a whole document.
template <class Record>
struct Document {
  Record top;
  Record member;
  bool whole = false;        // the member was met
  bool member_null = false;  // and it was null
};

template <class Record>
struct DocumentKind;

template <>
struct DocumentKind<FileGraph> {
  static constexpr std::string_view member = "graph";
  static constexpr std::string_view expected = "a graph object or a whole document";
};

template <>
struct DocumentKind<tc::Schedule> {
  static constexpr std::string_view member = "schedule";
  static constexpr std::string_view expected = "a schedule object or a whole document";
};

// The file's top-level object: a Record's fields, or a whole document whose
// member of the file's kind is read in their place; other members are skipped.
template <class Record>
struct DocumentFrame {
  static constexpr std::size_t member_slot = RecordFrame<Record>::count + 1;
  static Document<Record>& document(Frame& frame) { return *static_cast<Document<Record>*>(frame.context); }

  static void key(Reader& reader, Frame& frame, std::string& name) {
    if (name != DocumentKind<Record>::member) return RecordFrame<Record>::key(reader, frame, name);
    frame.slot = member_slot;
    document(frame).member = {};
  }
  static void scalar(Reader& reader, Frame& frame, Scalar& value) {
    if (frame.slot != member_slot) return RecordFrame<Record>::scalar(reader, frame, value);
    Document<Record>& read = document(frame);
    read.whole = true;
    // A dump of a lowered schedule file holds "graph": null.
    read.member_null = value.type == Scalar::Type::Null && std::is_same_v<Record, FileGraph>;
    if (!read.member_null) json_reading::read_scalar(reader, read.member, value);
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    if (frame.slot != member_slot) return RecordFrame<Record>::open(reader, frame, container);
    Document<Record>& read = document(frame);
    read.whole = true;
    read.member_null = false;
    json_reading::read_open(reader, read.member, container);
  }
  static void close(Reader& reader, Frame& frame) {
    const Document<Record>& read = document(frame);
    if (!read.whole) return RecordFrame<Record>::close(reader, frame);
    if (read.member_null) {
      reader.fail_member(DocumentKind<Record>::member,
                         "the document holds no graph (it was made by lowering a schedule file)");
    }
  }
  static void step(const Frame& frame, std::string& path) {
    if (frame.slot != member_slot) return RecordFrame<Record>::step(frame, path);
    path += DocumentKind<Record>::member;
  }
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

// The top-level value, which must be an object.
template <class Record>
struct RootFrame {
  static void key(Reader&, Frame&, std::string&) {}
  static void scalar(Reader& reader, Frame&, Scalar& value) {
    reader.fail("expected " + std::string(DocumentKind<Record>::expected) + ", found " +
                json_reading::describe(value));
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    if (container == Container::Array) {
      reader.fail("expected " + std::string(DocumentKind<Record>::expected) + ", found array");
      return reader.skip();
    }
    auto& read = *static_cast<Document<Record>*>(frame.target);
    reader.push(DocumentFrame<Record>::ops, &read.top, &read);
  }
  static void close(Reader&, Frame&) {}
  static void step(const Frame&, std::string&) {}
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

// The member of a whole document that the file kind reads, as the value it
// holds: a graph may be null (the dump of a lowered schedule file has none).
template <class Record>
struct MemberFrame {
  static void key(Reader&, Frame&, std::string&) {}
  static void scalar(Reader& reader, Frame& frame, Scalar& value) {
    auto& read = *static_cast<Document<Record>*>(frame.target);
    read.whole = true;
    read.member_null = value.type == Scalar::Type::Null && std::is_same_v<Record, FileGraph>;
    if (read.member_null) {
      return reader.fail("the document holds no graph (it was made by lowering a schedule file)");
    }
    json_reading::read_scalar(reader, read.member, value);
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    auto& read = *static_cast<Document<Record>*>(frame.target);
    read.whole = true;
    json_reading::read_open(reader, read.member, container);
  }
  static void close(Reader&, Frame&) {}
  static void step(const Frame&, std::string& path) { path += DocumentKind<Record>::member; }
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

// ---- Finding a whole document's member without parsing the others ----
//
// A dump holds the graph, the schedule and every lowered result; a file kind
// reads one of them. The others are only checked to be balanced
// (json_balance.hpp). That spares parsing most of a full-board dump, whose
// lowered results nobody reads back.

using json_plain::is_space;
using json_plain::skip_space;

// Past the closing quote of the string that starts at `at`; npos when it never ends.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at `at`; npos when it does not end or its brackets do not match.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') return balanced_end(text, at);
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at;
}

// The value of a whole document's member of the file kind, read where it
// stands, or the error reading it; nothing when its text is no JSON value.
template <class Record>
using MemberRead = std::optional<Read<Record>>;

// Reads the member value that starts at `at` into `read` (nothing when its
// text is broken); where the value ends, or npos when its brackets do not match.
// Nothing, with `read` untouched, when the plain parser was unsure of it.
template <class Record>
std::optional<std::size_t> read_member_value(std::string_view text, std::size_t at, MemberRead<Record>& read,
                                             Reader::Parser parser) {
  if (at >= text.size()) return std::string_view::npos;
  Document<Record> document;
  Reader reader(MemberFrame<Record>::ops, &document);
  std::optional<InputError> error;
  std::size_t end = std::string_view::npos;
  if (text[at] == '{' || text[at] == '[') {
    // The parser finds where the container ends; it is not scanned twice.
    Reader::MemberValue value = reader.read_member(text.substr(at), parser);
    if (value.end != std::string_view::npos) end = at + value.end;
    error = std::move(value.error);
  } else {
    end = skip_value(text, at);
    if (end != std::string_view::npos) error = reader.read(text.substr(at, end - at), parser);
  }
  if (reader.unsure()) return std::nullopt;
  if (reader.syntax_error() || end == std::string_view::npos) {
    read.reset();
    return skip_value(text, at);
  }
  if (error) {
    read = std::unexpected(std::move(*error));
  } else {
    read = std::move(document.member);
  }
  return end;
}

// What `attempt` reads with the plain parser, or with the library when the
// plain parser is unsure of the text (`attempt` then gives nothing).
template <class Attempt>
auto read_plain_first(Attempt attempt) {
  if (auto read = attempt(Reader::Parser::Plain)) return std::move(*read);
  return std::move(*attempt(Reader::Parser::Library));
}

template <class Record>
std::size_t read_member_value(std::string_view text, std::size_t at, MemberRead<Record>& read) {
  return read_plain_first([&](Reader::Parser parser) { return read_member_value(text, at, read, parser); });
}

// The last value of the top-level member of the file kind when the text is
// an object whose members are balanced; nothing otherwise, and the text is
// then parsed whole.
template <class Record>
MemberRead<Record> read_document_member(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  MemberRead<Record> found;
  if (at < text.size() && text[at] == '}') return std::nullopt;
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = skip_string(text, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view raw_key = text.substr(at + 1, key_end - at - 2);
    // A key written with escapes is no member name of ours; parse the whole text then.
    if (raw_key.find('\\') != std::string_view::npos) return std::nullopt;
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t value_start = skip_space(text, at + 1);
    const std::size_t value_end = raw_key == DocumentKind<Record>::member
                                      ? read_member_value(text, value_start, found)
                                      : skip_value(text, value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == '}' && skip_space(text, at + 1) == text.size()) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

// The record the file holds, and the path it was found at ("" or its member's name).
template <class Record>
Read<std::pair<Record, std::string_view>> read_document(std::string_view text) {
  // A syntax error is reported where it stands in the whole text.
  if (MemberRead<Record> member = read_document_member<Record>(text)) {
    if (!*member) return std::unexpected(std::move(member->error()));
    return std::pair{std::move(**member), DocumentKind<Record>::member};
  }
  return read_plain_first([&](Reader::Parser parser) -> std::optional<Read<std::pair<Record, std::string_view>>> {
    Document<Record> read;
    Reader reader(RootFrame<Record>::ops, &read);
    auto error = reader.read(text, parser);
    if (reader.unsure()) return std::nullopt;
    if (error) return std::unexpected(std::move(*error));
    if (read.whole) return std::pair{std::move(read.member), DocumentKind<Record>::member};
    return std::pair{std::move(read.top), std::string_view{}};
  });
}

// ---- Graph ----

std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string text = "[";
  for (std::size_t index = 0; index < shape.size(); ++index) {
    text += (index == 0 ? "" : ", ") + std::to_string(shape[index]);
  }
  return text + "]";
}

std::string hex_text(std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return "0x" + std::string(digits.data(), end);
}

std::string element(std::string_view list, std::size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

// Rebuilds the graph a file describes through the builders, as they would
// have made it; `root` is where the graph sits in the file.
class GraphBuilder {
 public:
  GraphBuilder(const FileGraph& file, std::string_view root) : file_(file), root_(root) {}

  Read<tc::Graph> build() {
    // Refused before anything grows with them.
    if (file_.tensors.size() > tc::max_graph_tensors) {
      return error(element("tensors", tc::max_graph_tensors), "more than " + std::to_string(tc::max_graph_tensors) +
                                                                  " tensors, the limit of a graph");
    }
    if (file_.ops.size() > tc::max_graph_operations) {
      return error(element("ops", tc::max_graph_operations), "more than " +
                                                                 std::to_string(tc::max_graph_operations) +
                                                                 " operations, the limit of a graph");
    }
    if (auto derived = derive_producers(); !derived) return std::unexpected(derived.error());
    for (std::uint64_t position = 0; position < file_.tensors.size(); ++position) {
      if (auto built = add_tensor(position); !built) return std::unexpected(built.error());
    }
    if (graph_.ops.size() < file_.ops.size()) return unproduced(graph_.ops.size());
    if (auto marked = mark_outputs(); !marked) return std::unexpected(marked.error());
    if (auto kinds = check_kinds(); !kinds) return std::unexpected(kinds.error());
    return std::move(graph_);
  }

 private:
  std::unexpected<InputError> error(const std::string& path, std::string message) const {
    return std::unexpected(InputError{root_.empty() ? path : std::string(root_) + "." + path, std::move(message)});
  }

  // The producer of every tensor that does not state one: the operation whose
  // output it is. Two operations with the same output are refused there.
  Read<void> derive_producers() {
    derived_.assign(file_.tensors.size(), std::nullopt);
    std::vector<bool> stated(file_.tensors.size(), false);
    for (std::size_t position = 0; position < file_.tensors.size(); ++position) {
      stated[position] = file_.tensors[position].producer.present;
      any_derived_ = any_derived_ || !stated[position];
    }
    for (std::uint64_t op = 0; op < file_.ops.size(); ++op) {
      const std::uint64_t output = file_.ops[op].output.index;
      if (output >= file_.tensors.size() || stated[output]) continue;
      if (derived_[output]) {
        return error(element("ops", op) + ".output", "tensor " + std::to_string(output) +
                                                         " is already the output of operation " +
                                                         std::to_string(derived_[output]->index));
      }
      derived_[output] = tc::OpId{op};
    }
    return {};
  }

  // Why operation `op` made no tensor.
  std::unexpected<InputError> unproduced(std::uint64_t op) const {
    const std::uint64_t output = file_.ops[op].output.index;
    if (any_derived_ && output >= file_.tensors.size()) {
      return error(element("ops", op) + ".output", "tensor " + std::to_string(output) +
                                                       " does not exist (the graph has " +
                                                       std::to_string(file_.tensors.size()) + " tensors)");
    }
    return error(element("ops", op), "no tensor names operation " + std::to_string(op) + " as its producer");
  }

  Read<void> add_tensor(std::uint64_t position) {
    const FileTensor& file_tensor = file_.tensors[position];
    const std::string at = element("tensors", position);
    if (file_tensor.id.present && file_tensor.id.value.index != position) {
      return error(at + ".id", "expected " + std::to_string(position) + ", found " +
                                   std::to_string(file_tensor.id.value.index) + " (tensors are listed in id order)");
    }
    const bool stated = file_tensor.producer.present;
    const tc::Tensor tensor{tc::TensorId{position}, file_tensor.name, file_tensor.dtype.value, file_tensor.shape,
                            file_tensor.kind, stated ? file_tensor.producer.value : derived_[position]};
    if (!tensor.byte_size()) {
      return error(at + ".shape",
                   "the size of " + shape_text(tensor.shape) + " (elements x 4 bytes) overflows 64 bits");
    }
    if (!tensor.producer) {
      static_cast<void>(graph_.tensor(tensor.name, tensor.shape, tensor.kind, std::nullopt));
      return {};
    }
    return add_produced_tensor(tensor, at, position, stated);
  }

  // Creates tensor `position` through its operation, as the builder does.
  Read<void> add_produced_tensor(const tc::Tensor& tensor, const std::string& at, std::uint64_t position,
                                 bool stated) {
    const std::uint64_t producer = tensor.producer->index;
    const std::uint64_t next_op = graph_.ops.size();
    if (producer >= file_.ops.size()) {
      return error(at + ".producer", "operation " + std::to_string(producer) + " does not exist (ops has " +
                                         std::to_string(file_.ops.size()) + " entries)");
    }
    if (producer != next_op) {
      if (!stated) {
        return error(element("ops", producer) + ".output",
                     "operation " + std::to_string(producer) + " produces tensor " + std::to_string(position) +
                         ", which comes before the output of operation " + std::to_string(next_op) +
                         " (operations are listed in the order of the tensors they produce)");
      }
      return error(at + ".producer", "expected operation " + std::to_string(next_op) + ", found " +
                                         std::to_string(producer) +
                                         " (operations are created in the order of the tensors they produce)");
    }
    const FileOp& op = file_.ops[producer];
    const std::string op_at = element("ops", producer);
    if (op.id.present && op.id.value.index != producer) {
      return error(op_at + ".id", "expected " + std::to_string(producer) + ", found " +
                                      std::to_string(op.id.value.index) + " (ops are listed in id order)");
    }
    for (std::size_t index = 0; index < op.inputs.size(); ++index) {
      if (op.inputs[index].index >= graph_.tensors.size()) {
        return error(element(op_at + ".inputs", index),
                     "tensor " + std::to_string(op.inputs[index].index) +
                         " does not exist when the operation is created (only " +
                         std::to_string(graph_.tensors.size()) + " tensors precede its output)");
      }
    }
    if (op.output.index != position) {
      return error(op_at + ".output", "expected tensor " + std::to_string(position) +
                                          ", the tensor that names this operation as its producer, found " +
                                          std::to_string(op.output.index));
    }
    if (op.name != tensor.name) {
      return error(at + ".name", in_quotes(tensor.name) + " differs from its producer's name " +
                                     in_quotes(op.name) + " (an operation's result bears its name)");
    }
    const auto built = graph_.op(op.name, op.kind, op.inputs, tensor.shape);
    if (!built) return error(op_at, printable(built.error().message));
    return {};
  }

  Read<void> mark_outputs() {
    for (std::size_t index = 0; index < file_.outputs.size(); ++index) {
      const tc::TensorId output = file_.outputs[index];
      if (output.index >= graph_.tensors.size()) {
        return error(element("outputs", index), "tensor " + std::to_string(output.index) +
                                                    " does not exist (the graph has " +
                                                    std::to_string(graph_.tensors.size()) + " tensors)");
      }
      if (auto marked = graph_.mark_output(output); !marked) {
        return error(element("outputs", index), printable(marked.error().message));
      }
    }
    return {};
  }

  // Marking an output makes its tensor an Output; the file must say what the builder made.
  Read<void> check_kinds() const {
    namespace description = tessal_support::description;
    for (std::size_t position = 0; position < graph_.tensors.size(); ++position) {
      const tc::TensorKind built = graph_.tensors[position].kind;
      const tc::TensorKind written = file_.tensors[position].kind;
      if (built != written) {
        return error(element("tensors", position) + ".kind",
                     "the file says " + std::string(description::name_of(written)) + " but the graph makes it " +
                         std::string(description::name_of(built)) +
                         (built == tc::TensorKind::Output ? " (it is listed in outputs)"
                                                          : " (it is not listed in outputs)"));
      }
    }
    return {};
  }

  const FileGraph& file_;
  std::string_view root_;
  std::vector<std::optional<tc::OpId>> derived_;  // by tensor, for those that state no producer
  bool any_derived_ = false;
  tc::Graph graph_;
};

// ---- Schedule ----

// The alignment the planner gives a tensor's staging buffers.
constexpr std::uint64_t staging_alignment = 16;
// Every window ends at or below this address.
constexpr std::uint64_t address_space_end = std::numeric_limits<std::uint32_t>::max();

// Refuses an allocation the memory planner could never have made: one that
// ends past the 32-bit address space, whose address or size is not a multiple
// of its alignment (the layout's for a tensor's home, 16 bytes for staging),
// or that ends before it starts.
Read<void> check_allocations(const tc::Schedule& schedule, std::string_view root) {
  std::unordered_map<std::uint64_t, std::uint64_t> home_alignment;
  for (const tc::Layout& layout : schedule.layouts) home_alignment[layout.tensor.index] = layout.alignment;
  const auto error = [root](std::size_t index, std::string_view field, std::string message) {
    std::string path = element("allocations", index) + "." + std::string(field);
    return std::unexpected(InputError{root.empty() ? path : std::string(root) + "." + path, std::move(message)});
  };
  for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
    const tc::Allocation& allocation = schedule.allocations[index];
    if (allocation.live_until < allocation.live_from) {
      return error(index, "live_until",
                   "phase " + std::to_string(allocation.live_until) + " is before live_from, phase " +
                       std::to_string(allocation.live_from));
    }
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    if (end > address_space_end) {
      return error(index, "size",
                   std::to_string(allocation.size) + " bytes at " + hex_text(allocation.address) + " end at " +
                       hex_text(end) + ", past the last address " + hex_text(address_space_end));
    }
    std::uint64_t alignment = staging_alignment;
    std::string_view aligned_as = "a staging buffer's alignment";
    if (allocation.kind.is_home()) {
      const auto layout = home_alignment.find(allocation.tensor.index);
      alignment = layout == home_alignment.end() ? 1 : std::max<std::uint64_t>(layout->second, 1);
      aligned_as = "the alignment of the tensor's layout";
    }
    if (allocation.size % alignment != 0 || allocation.address % alignment != 0) {
      return error(index, allocation.size % alignment != 0 ? "size" : "address",
                   std::to_string(allocation.size) + " bytes at " + hex_text(allocation.address) +
                       " are not aligned to " + std::to_string(alignment) + " bytes, " + std::string(aligned_as));
    }
  }
  return {};
}

}  // namespace

std::expected<tc::Graph, InputError> read_graph(std::string_view text) {
  auto read = read_document<FileGraph>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return GraphBuilder(read->first, read->second).build();
}

std::expected<tc::Schedule, InputError> read_schedule(std::string_view text) {
  auto read = read_document<tc::Schedule>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto allocations = check_allocations(read->first, read->second); !allocations) {
    return std::unexpected(std::move(allocations.error()));
  }
  return std::move(read->first);
}

std::expected<void, InputError> check_tensor_sizes(const tc::Graph& graph) {
  for (std::size_t position = 0; position < graph.tensors.size(); ++position) {
    const tc::Tensor& tensor = graph.tensors[position];
    if (!tensor.byte_size()) {
      return std::unexpected(InputError{element("tensors", position) + ".shape",
                                        "the size of tensor " + in_quotes(tensor.name) + " " +
                                            shape_text(tensor.shape) + " (elements x 4 bytes) overflows 64 bits"});
    }
  }
  return {};
}

}  // namespace tessal_json
