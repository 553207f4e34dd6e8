#pragma once

// Reading described values (tessal_support/description.hpp) straight from
// JSON text through nlohmann's SAX interface: each value goes into its field
// as the parser meets it and no document tree is built. The parser is the
// plain scan (json_plain.hpp) where the text is written plainly, otherwise
// nlohmann's own. The rules are those of
// json_writer.hpp read backwards; members nobody reads are skipped, members
// met twice keep the last value, and a variant's "kind" may come after its
// other members (those are held until it is known).
//
// A rejected value is reported once, with its JSON path, such as
// phases[7].transfers[0].destination_tile. The text is parsed to its end all
// the same, so that a syntax error anywhere in it is the error reported.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_json/printable.hpp"
#include "tessal_support/description.hpp"

namespace tessal_json {

struct InputError {
  std::string path;  // empty for the document itself
  std::string message;

  friend bool operator==(const InputError&, const InputError&) = default;
};

// "path: message", or the message alone for the document itself.
std::ostream& operator<<(std::ostream& out, const InputError& error);
[[nodiscard]] std::string to_string(const InputError& error);

namespace json_reading {

using Json = nlohmann::json;

// A scalar as the parser delivered it.
struct Scalar {
  enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_number = 0;
  double float_number = 0;
  std::string* text = nullptr;  // may be moved from
};

enum class Container : std::uint8_t { Object, Array };

// How a value was written, for messages: "number 3", "string \"q\"", "object".
[[nodiscard]] std::string describe(const Scalar& value);
[[nodiscard]] std::string describe(Container container);
// The scalar as a tree value; its text is moved.
[[nodiscard]] Json tree(Scalar& value);

class Reader;
struct Frame;

// What an open container does with the parser's events; one table per type read.
struct FrameOps {
  void (*key)(Reader&, Frame&, std::string& name);
  void (*scalar)(Reader&, Frame&, Scalar& value);
  void (*open)(Reader&, Frame&, Container container);
  void (*close)(Reader&, Frame&);
  // Appends the JSON path step of the value the frame reads next.
  void (*step)(const Frame&, std::string& path);
};

// An open JSON container and where its values go.
struct Frame {
  const FrameOps* ops = nullptr;
  void* target = nullptr;
  std::size_t slot = 0;       // record: the field read next; map: its tile
  std::uint64_t present = 0;  // record: the fields met so far, one bit each
  std::string key;            // map, or a variant before its "kind": the member read next
  std::unique_ptr<Json> held;  // a variant's members met before its "kind"
  void* context = nullptr;     // what a frame of the caller's own keeps beside its target
  bool unread = false;         // the member read next is none of the target's: its value is skipped
};

// The SAX handler. Frames report through it: fail() names the path of the
// value they were given.
class Reader {
 public:
  Reader(const FrameOps& root, void* target);

  // ---- nlohmann's SAX interface ----
  bool null();
  bool boolean(bool value);
  bool number_integer(Json::number_integer_t value);
  bool number_unsigned(Json::number_unsigned_t value);
  bool number_float(Json::number_float_t value, const Json::string_t& text);
  bool string(Json::string_t& value);
  bool binary(Json::binary_t& value);
  bool start_object(std::size_t elements);
  bool end_object();
  bool start_array(std::size_t elements);
  bool end_array();
  bool key(Json::string_t& name);
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error);
  // For the plain reading: whether the value read next is not read at all
  // (a member nobody reads, inside a skipped container, or after an error),
  // so that its strings need not be kept.
  [[nodiscard]] bool ignores_values() const { return ignores_keys() || (depth_ > 0 && frames_[depth_ - 1].unread); }
  // Likewise for the key read next, which belongs to the open container itself.
  [[nodiscard]] bool ignores_keys() const { return error_.has_value() || skipped_depth_ > 0; }

  // Which parser reads a text: the plain reading (json_plain.hpp), which is
  // fast but may be unsure of it, or nlohmann's.
  enum class Parser : std::uint8_t { Plain, Library };

  // Parses the whole text; the first error, if any.
  [[nodiscard]] std::optional<InputError> read(std::string_view text, Parser parser = Parser::Library);
  // Parses the object or array that `text` starts with, a member's value
  // followed by the rest of its enclosing object: the first error, if any,
  // and the offset of the "," or "}" after the value (npos when something
  // else follows it). A text that starts otherwise is a syntax error.
  struct MemberValue {
    std::optional<InputError> error;
    std::size_t end = std::string_view::npos;
  };
  [[nodiscard]] MemberValue read_member(std::string_view text, Parser parser = Parser::Library);
  // Whether the plain reading was unsure of the text: what was read is then
  // to be dropped with this reader, and the text read again by the library.
  [[nodiscard]] bool unsure() const { return unsure_; }

  // ---- for frames; only the first failure counts ----
  void fail(std::string message);           // at the value the top frame was just given
  void fail_here(std::string message);      // at the top frame's own container
  void fail_member(std::string_view name, std::string message);  // at the top frame's member `name`
  void fail_missing(std::string_view name) { fail_member(name, "missing field"); }
  void push(const FrameOps& ops, void* target, void* context = nullptr);
  void skip();  // the container that just opened is not read
  void hold(Json& target);  // the container that just opened is kept as a tree in `target`
  void replay(const Json& members);  // feeds held members to the top frame
  // An object of type State that lives as long as the reader, made on first
  // use: what frames of one kind keep from one container to the next.
  template <class State>
  State& kept() {
    static constexpr char tag = 0;
    for (const auto& [kind, state] : kept_) {
      if (kind == &tag) return *static_cast<State*>(state.get());
    }
    return *static_cast<State*>(kept_.emplace_back(&tag, std::make_shared<State>()).second.get());
  }
  [[nodiscard]] bool failed() const { return error_.has_value(); }
  // Whether read() failed on the text's syntax rather than on a value.
  [[nodiscard]] bool syntax_error() const { return !parse_error_.empty(); }

 private:
  [[nodiscard]] bool active() const { return !error_ && skipped_depth_ == 0; }
  [[nodiscard]] Frame& top() { return frames_[depth_ - 1]; }
  [[nodiscard]] std::string path(std::size_t frames) const;
  bool scalar(Scalar& value);
  bool open(Container container);
  bool close();

  // The open frames are the first depth_; the ones past them are kept for
  // the next containers, with their keys' storage.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t skipped_depth_ = 0;
  std::size_t open_containers_ = 0;  // opened by the parser and not yet closed, read or not
  std::size_t member_end_ = 0;  // read_member: just past the token after the value
  bool reading_member_ = false;
  bool unsure_ = false;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> kept_;
  std::optional<InputError> error_;
  std::string parse_error_;
};

// ---- Values ----

// A member that a file may leave out, where the reader derives it from the
// rest: `present` says whether the file had it.
template <class T>
struct Omittable {
  T value{};
  bool present = false;
};

template <class T>
inline constexpr bool is_omittable = false;
template <class T>
inline constexpr bool is_omittable<Omittable<T>> = true;

// The words a text field may hold, and the field's name, which names them in messages.
struct Choices {
  std::string_view noun;
  std::span<const std::string_view> words;
};

// The position of `name` among `names`, or names.size(). With the names
// known at compile time the loop unrolls into comparisons of lengths and words.
template <const auto& names>
std::size_t index_of(std::string_view name) {
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return index;
  }
  return names.size();
}

// The names of a described enumeration or variant as an object of their own,
// which a template may take by reference (a member of another may not be).
template <class T>
inline constexpr auto described_names = tessal_support::description::description_of<T>.names;

template <class T>
void read_scalar(Reader& reader, T& target, Scalar& value, const Choices& choices = {});
template <class T>
void read_open(Reader& reader, T& target, Container container);

// A string member: std::string, or a type that holds a string it is made
// from and reads as one (the compiler's kernel names).
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> && std::is_constructible_v<T, std::string>;

// What a value of type T is, for "expected ..." messages.
template <class T>
constexpr std::string_view expected_kind() {
  namespace description = tessal_support::description;
  if constexpr (is_omittable<T>) {
    return expected_kind<decltype(T::value)>();
  } else if constexpr (description::DescribedWrapper<T>) {
    return expected_kind<std::remove_cvref_t<decltype(std::declval<T>().*description::description_of<T>.member)>>();
  } else if constexpr (description::DescribedRecord<T> || description::DescribedVariant<T>) {
    return "an object";
  } else if constexpr (description::DescribedEnumeration<T> || Text<T>) {
    return "a string";
  } else if constexpr (std::unsigned_integral<T>) {
    return "an unsigned integer";
  } else if constexpr (std::is_same_v<T, float>) {
    return "a number";
  } else if constexpr (requires { typename T::value_type; std::declval<T>().has_value(); }) {
    return expected_kind<typename T::value_type>();
  } else if constexpr (requires { typename T::key_type; }) {
    return "an object";
  } else {
    return "an array";
  }
}

template <class T>
void expected(Reader& reader, const std::string& found) {
  reader.fail("expected " + std::string(expected_kind<T>()) + ", found " + found);
}

// "A, B or C".
[[nodiscard]] std::string alternatives(std::span<const std::string_view> names);
[[nodiscard]] std::string unknown_name(std::string_view noun, const std::string& text,
                                       std::span<const std::string_view> names);
[[nodiscard]] std::string float_text(double value);

template <std::unsigned_integral T>
void read_unsigned(Reader& reader, T& target, const Scalar& value) {
  if (value.type == Scalar::Type::Unsigned) {
    if (value.unsigned_number > std::numeric_limits<T>::max()) {
      reader.fail(std::to_string(value.unsigned_number) + " does not fit an unsigned " +
                  std::to_string(std::numeric_limits<T>::digits) + "-bit value (at most " +
                  std::to_string(std::numeric_limits<T>::max()) + ")");
      return;
    }
    target = static_cast<T>(value.unsigned_number);
    return;
  }
  // The parser keeps integers past 64 bits as floating-point numbers.
  if (value.type == Scalar::Type::Float && value.float_number >= 18446744073709551616.0) {
    reader.fail("expected an unsigned integer, found " + float_text(value.float_number) +
                ", which does not fit 64 bits");
    return;
  }
  expected<T>(reader, describe(value));
}

void read_f32(Reader& reader, float& target, const Scalar& value);
void read_text(Reader& reader, std::string& target, Scalar& value, const Choices& choices);

template <class T>
void read_scalar(Reader& reader, T& target, Scalar& value, const Choices& choices) {
  namespace description = tessal_support::description;
  if constexpr (is_omittable<T>) {
    target.present = true;
    read_scalar(reader, target.value, value, choices);
  } else if constexpr (description::DescribedWrapper<T>) {
    read_scalar(reader, target.*description::description_of<T>.member, value, choices);
  } else if constexpr (description::DescribedEnumeration<T>) {
    if (value.type != Scalar::Type::String) return expected<T>(reader, describe(value));
    constexpr auto& names = described_names<T>;
    const std::size_t index = index_of<names>(*value.text);
    if (index == names.size()) {
      return reader.fail(unknown_name(description::description_of<T>.noun, *value.text, names));
    }
    target = static_cast<T>(index);
  } else if constexpr (std::unsigned_integral<T>) {
    read_unsigned(reader, target, value);
  } else if constexpr (std::is_same_v<T, float>) {
    read_f32(reader, target, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    read_text(reader, target, value, choices);
  } else if constexpr (Text<T>) {
    std::string text;
    read_text(reader, text, value, choices);
    target = T(std::move(text));
  } else if constexpr (requires { typename T::value_type; target.has_value(); }) {
    if (value.type == Scalar::Type::Null) {
      target.reset();
    } else {
      read_scalar(reader, target.emplace(), value, choices);
    }
  } else {
    expected<T>(reader, describe(value));
  }
}

// ---- Containers ----

template <class Record>
struct RecordFrame {
  static constexpr std::size_t count = tessal_support::description::field_count<Record>;
  static_assert(count <= 64, "present fields are kept as bits");

  static constexpr std::array<std::string_view, count> names = std::apply(
      [](const auto&... fields) { return std::array<std::string_view, count>{fields.name...}; },
      tessal_support::description::description_of<Record>.fields);

  static Record& record(Frame& frame) { return *static_cast<Record*>(frame.target); }

  static void key(Reader&, Frame& frame, std::string& name) {
    frame.slot = index_of<names>(name);
    frame.unread = frame.slot == count;
    if (frame.unread) return;
    const std::uint64_t bit = std::uint64_t{1} << frame.slot;
    // A member met twice keeps its last value.
    if ((frame.present & bit) != 0) {
      tessal_support::description::visit_field(record(frame), frame.slot,
                                                [](const auto&, auto& member) { member = {}; });
    }
    frame.present |= bit;
  }
  static void scalar(Reader& reader, Frame& frame, Scalar& value) {
    tessal_support::description::visit_field(record(frame), frame.slot, [&](const auto& field, auto& member) {
      read_scalar(reader, member, value, Choices{field.name, field.choices});
    });
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    const bool known = tessal_support::description::visit_field(
        record(frame), frame.slot, [&](const auto&, auto& member) { read_open(reader, member, container); });
    if (!known) reader.skip();
  }
  // The first field in declaration order that never came is missing, unless
  // the file may leave it out.
  static void close(Reader& reader, Frame& frame) {
    std::size_t index = 0;
    tessal_support::description::for_each_field(record(frame), [&](const auto& field, const auto& member) {
      const bool came = (frame.present & (std::uint64_t{1} << index++)) != 0;
      if (!came && !is_omittable<std::remove_cvref_t<decltype(member)>>) reader.fail_missing(field.name);
    });
  }
  static void step(const Frame& frame, std::string& path) {
    std::string_view name;
    tessal_support::description::visit_field(*static_cast<const Record*>(frame.target), frame.slot,
                                              [&](const auto& field, const auto&) { name = field.name; });
    if (!path.empty()) path += '.';
    path += name;
  }
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

// Steps of a member whose name is held in the frame.
void member_step(const Frame& frame, std::string& path);

// A variant's object until its "kind" is met; then the frame reads the
// alternative's fields, and the members met before are fed to it.
template <class Variant>
struct VariantFrame {
  static constexpr auto& described = tessal_support::description::description_of<Variant>;
  using Alternatives = std::remove_cvref_t<decltype(std::declval<Variant>().*described.member)>;
  static constexpr std::size_t kind_slot = 0;
  static constexpr std::size_t held_slot = 1;

  static void key(Reader&, Frame& frame, std::string& name) {
    frame.slot = std::string_view(name) == "kind" ? kind_slot : held_slot;
    if (frame.slot == held_slot) frame.key = name;
  }
  static void scalar(Reader& reader, Frame& frame, Scalar& value) {
    if (frame.slot == held_slot) {
      held(frame)[frame.key] = json_reading::tree(value);
      return;
    }
    if (value.type != Scalar::Type::String) return reader.fail("expected a string, found " + describe(value));
    choose(reader, frame, *value.text);
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    if (frame.slot == kind_slot) {
      reader.fail("expected a string, found " + describe(container));
      reader.skip();
      return;
    }
    Json& member = held(frame)[frame.key];
    member = container == Container::Object ? Json::object() : Json::array();
    reader.hold(member);
  }
  static void close(Reader& reader, Frame&) { reader.fail_missing("kind"); }
  static void step(const Frame& frame, std::string& path) {
    if (frame.slot == held_slot) return member_step(frame, path);
    if (!path.empty()) path += '.';
    path += "kind";
  }
  static constexpr FrameOps ops{key, scalar, open, close, step};

 private:
  static Json& held(Frame& frame) {
    if (!frame.held) frame.held = std::make_unique<Json>(Json::object());
    return *frame.held;
  }

  // Makes the named alternative, then reads the object's members into it.
  static void choose(Reader& reader, Frame& frame, const std::string& name) {
    constexpr auto& names = described_names<Variant>;
    const std::size_t index = index_of<names>(name);
    if (index == names.size()) return reader.fail(unknown_name(described.noun, name, names));
    Alternatives& alternatives = static_cast<Variant*>(frame.target)->*described.member;
    become(frame, alternatives, index, std::make_index_sequence<std::variant_size_v<Alternatives>>{});
    if (frame.held) {
      const std::unique_ptr<Json> members = std::move(frame.held);
      reader.replay(*members);
    }
  }
  template <std::size_t... Index>
  static void become(Frame& frame, Alternatives& alternatives, std::size_t index, std::index_sequence<Index...>) {
    static_cast<void>(((Index == index ? (start<Index>(frame, alternatives), true) : false) || ...));
  }
  template <std::size_t Index>
  static void start(Frame& frame, Alternatives& alternatives) {
    using Alternative = std::variant_alternative_t<Index, Alternatives>;
    frame.target = &alternatives.template emplace<Index>();
    frame.ops = &RecordFrame<Alternative>::ops;
    frame.present = 0;
    // The record reads on past "kind", which no alternative has as a field.
    frame.slot = RecordFrame<Alternative>::count;
  }
};

template <class List>
struct ListFrame {
  static List& list(Frame& frame) { return *static_cast<List*>(frame.target); }
  static void key(Reader&, Frame&, std::string&) {}
  static void scalar(Reader& reader, Frame& frame, Scalar& value) {
    read_scalar(reader, list(frame).emplace_back(), value);
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    read_open(reader, list(frame).emplace_back(), container);
  }
  static void close(Reader&, Frame&) {}
  static void step(const Frame& frame, std::string& path) {
    path += '[';
    path += std::to_string(static_cast<const List*>(frame.target)->size() - 1);
    path += ']';
  }
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

// A list whose storage records share (SharedVector), as the compiler shares
// an operation's output shape among all its commands.
template <class T>
concept SharedList = requires(const T& list, std::vector<typename T::value_type> values) {
  { list.vector() } -> std::same_as<const std::vector<typename T::value_type>&>;
  T(std::move(values));
};

// A shared list is read into scratch storage; one equal to the last of its
// type read shares that one's storage, so that equal lists written one after
// another are read back shared, without a block of their own each.
template <SharedList List>
struct SharedListFrame {
  using Value = typename List::value_type;
  static_assert(!SharedList<Value>, "the scratch storage serves one list at a time");
  struct State {
    std::vector<Value> values;
    List last;
  };

  static State& state(Frame& frame) { return *static_cast<State*>(frame.context); }
  static void start(Reader& reader, List& target) {
    State& kept = reader.kept<State>();
    kept.values.clear();
    reader.push(ops, &target, &kept);
  }
  static void key(Reader&, Frame&, std::string&) {}
  static void scalar(Reader& reader, Frame& frame, Scalar& value) {
    read_scalar(reader, state(frame).values.emplace_back(), value);
  }
  static void open(Reader& reader, Frame& frame, Container container) {
    read_open(reader, state(frame).values.emplace_back(), container);
  }
  static void close(Reader&, Frame& frame) {
    State& kept = state(frame);
    if (kept.last.vector() != kept.values) kept.last = List(kept.values);
    *static_cast<List*>(frame.target) = kept.last;
  }
  static void step(const Frame& frame, std::string& path) {
    path += '[';
    path += std::to_string(static_cast<const State*>(frame.context)->values.size() - 1);
    path += ']';
  }
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

// The tile number of an object key, written in decimal without sign or leading zeros.
[[nodiscard]] std::optional<std::uint16_t> tile_key(std::string_view key);

template <class Map>
struct TileMapFrame {
  static_assert(std::is_same_v<typename Map::key_type, std::uint16_t>, "maps are keyed by tile numbers");
  static typename Map::mapped_type& value(Frame& frame) {
    return (*static_cast<Map*>(frame.target))[static_cast<std::uint16_t>(frame.slot)];
  }
  static void key(Reader& reader, Frame& frame, std::string& name) {
    const std::optional<std::uint16_t> tile = tile_key(name);
    if (!tile) return reader.fail_here("key " + in_quotes(name) + " is not a tile number (decimal, 0 to 65535)");
    frame.slot = *tile;
    frame.key = name;
    value(frame) = {};
  }
  static void scalar(Reader& reader, Frame& frame, Scalar& scalar) { read_scalar(reader, value(frame), scalar); }
  static void open(Reader& reader, Frame& frame, Container container) {
    read_open(reader, value(frame), container);
  }
  static void close(Reader&, Frame&) {}
  static constexpr FrameOps ops{key, scalar, open, close, member_step};
};

template <class T>
void read_open(Reader& reader, T& target, Container container) {
  namespace description = tessal_support::description;
  const auto object = [&](const FrameOps& ops) {
    if (container != Container::Object) {
      expected<T>(reader, describe(container));
      return reader.skip();
    }
    reader.push(ops, &target);
  };
  if constexpr (is_omittable<T>) {
    target.present = true;
    read_open(reader, target.value, container);
  } else if constexpr (description::DescribedWrapper<T>) {
    read_open(reader, target.*description::description_of<T>.member, container);
  } else if constexpr (description::DescribedRecord<T>) {
    object(RecordFrame<T>::ops);
  } else if constexpr (description::DescribedVariant<T>) {
    object(VariantFrame<T>::ops);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    object(TileMapFrame<T>::ops);
  } else if constexpr (requires { typename T::value_type; target.has_value(); }) {
    read_open(reader, target.emplace(), container);
  } else if constexpr (requires { target.emplace_back(); }) {
    if (container != Container::Array) {
      expected<T>(reader, describe(container));
      return reader.skip();
    }
    if constexpr (SharedList<T>) {
      SharedListFrame<T>::start(reader, target);
    } else {
      reader.push(ListFrame<T>::ops, &target);
    }
  } else {
    expected<T>(reader, describe(container));
    reader.skip();
  }
}

}  // namespace json_reading

}  // namespace tessal_json
