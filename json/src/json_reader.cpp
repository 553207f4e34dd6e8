/*
 * Turns nlohmann SAX events into calls on a stack of frames, where each frame's FrameOps decides
 * how keys, scalars and nested containers fill its target. Scalar events are wrapped in a Scalar
 * and go to the top frame. When a container opens, that frame may push a child frame, and the
 * matching close pops one frame by lowering depth_. Only the first error is kept, with a path
 * built by asking each open frame for its step. HeldFrame keeps containers as Json trees so that
 * replay can feed them back later, and read and read_member choose between the plain reader and
 * the library parser.
 */
#include "tessal_json/json_reader.hpp"

#include <cmath>

#include "tessal_json/json_plain.hpp"

namespace tessal_json {

std::ostream& operator<<(std::ostream& out, const InputError& error) { return out << to_string(error); }

std::string to_string(const InputError& error) {
  // With an empty path only the message is shown; otherwise the result reads "path: message", for
  // example "layers.w: expected a string".
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

namespace json_reading {

namespace {

// Far deeper than any record nests; only a variant's held members can go on.
constexpr std::size_t deepest_nesting = 512;

// A container kept as a tree (inside a variant's members met before its "kind").
struct HeldFrame {
  // Gives the place for the next value. In an object it is the member under the last key seen; in
  // an array it is a new null element appended at the end, so array values keep their order.
  static Json& slot(Frame& frame) {
    Json& container = *static_cast<Json*>(frame.target);
    if (container.is_object()) return container[frame.key];
    container.push_back(nullptr);
    return container.back();
  }
  // The name is kept until the member's value arrives, and both scalar and open read it through
  // slot.
  static void key(Reader&, Frame& frame, std::string& name) { frame.key = name; }
  static void scalar(Reader&, Frame& frame, Scalar& value) { slot(frame) = tree(value); }
  static void open(Reader& reader, Frame& frame, Container container) {
    Json& member = slot(frame);
    member = container == Container::Object ? Json::object() : Json::array();
    // The new container is filled by a child HeldFrame pushed on top, which the matching close
    // pops again.
    reader.hold(member);
  }
  // Nothing to finish here, because Reader::close pops the frame itself.
  static void close(Reader&, Frame&) {}
  // Held values are checked once they are fed to their record, under its path.
  static void step(const Frame&, std::string&) {}
  static constexpr FrameOps ops{key, scalar, open, close, step};
};

}  // namespace

// Names a value for error messages and shows its text where that helps: 3 gives "number 3", a
// string is shown quoted and escaped, and a boolean gives only "boolean".
std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::Null: return "null";
    case Scalar::Type::Boolean: return "boolean";
    case Scalar::Type::Integer: return "number " + std::to_string(value.integer);
    case Scalar::Type::Unsigned: return "number " + std::to_string(value.unsigned_number);
    case Scalar::Type::Float: return "number " + float_text(value.float_number);
    case Scalar::Type::String: return "string " + in_quotes(*value.text);
  }
  return "null";
}

std::string describe(Container container) { return container == Container::Object ? "object" : "array"; }

// A string is moved out, so the Scalar's text is left moved-from and must not be read again.
Json tree(Scalar& value) {
  switch (value.type) {
    case Scalar::Type::Null: return nullptr;
    case Scalar::Type::Boolean: return value.boolean;
    case Scalar::Type::Integer: return value.integer;
    case Scalar::Type::Unsigned: return value.unsigned_number;
    case Scalar::Type::Float: return value.float_number;
    case Scalar::Type::String: return std::move(*value.text);
  }
  return nullptr;
}

// Uses the library's own number formatting, so messages show numbers the way it writes them.
std::string float_text(double value) { return Json(value).dump(); }

// Joins names as a readable list: {"x","y","z"} gives "x, y or z", two names give "x or y", one
// name gives just that name, and no names give an empty string.
std::string alternatives(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t index = 0; index < names.size(); ++index) {
    text += index == 0 ? "" : (index + 1 == names.size() ? " or " : ", ");
    text += names[index];
  }
  return text;
}

// For example: unknown kind "foo" (expected a or b).
std::string unknown_name(std::string_view noun, const std::string& text, std::span<const std::string_view> names) {
  return "unknown " + std::string(noun) + " " + in_quotes(text) + " (expected " + alternatives(names) + ")";
}

// Accepts any JSON number and narrows it to float; any other type fails and the message says what
// was found.
void read_f32(Reader& reader, float& target, const Scalar& value) {
  double number = 0;
  switch (value.type) {
    case Scalar::Type::Integer: number = static_cast<double>(value.integer); break;
    case Scalar::Type::Unsigned: number = static_cast<double>(value.unsigned_number); break;
    case Scalar::Type::Float: number = value.float_number; break;
    default: return reader.fail("expected a number, found " + describe(value));
  }
  // Magnitudes above the largest finite float are refused instead of becoming infinity, so 1e39
  // fails; values within range are rounded by the cast.
  if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
    return reader.fail(float_text(number) + " is outside the range of a 32-bit float");
  }
  target = static_cast<float>(number);
}

// With an empty choices.words any string is accepted; otherwise the text must equal one of the
// words.
void read_text(Reader& reader, std::string& target, Scalar& value, const Choices& choices) {
  if (value.type != Scalar::Type::String) return reader.fail("expected a string, found " + describe(value));
  if (!choices.words.empty()) {
    bool known = false;
    for (const std::string_view word : choices.words) known = known || *value.text == word;
    if (!known) return reader.fail(unknown_name(choices.noun, *value.text, choices.words));
  }
  // Moves the text out of the parser's string, so the Scalar must not be used after this.
  target = std::move(*value.text);
}

// Reads a tile number written in canonical decimal: one to five digits, no sign, no leading zero
// except "0" itself, and a value of at most 65535. "42" gives 42, while "042", "+1" and "65536"
// give nullopt.
std::optional<std::uint16_t> tile_key(std::string_view key) {
  const bool canonical = !key.empty() && key.size() <= 5 && (key == "0" || key.front() != '0') &&
                         key.find_first_not_of("0123456789") == std::string_view::npos;
  if (!canonical) return std::nullopt;
  // There are at most five digits, so the 32-bit sum stays at or below 99999 and cannot overflow
  // before the range check.
  std::uint32_t tile = 0;
  for (const char digit : key) tile = tile * 10 + static_cast<std::uint32_t>(digit - '0');
  if (tile > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(tile);
}

// Adds one object member to a dot-separated path: after "layers", the key "w" makes "layers.w".
// Keys are escaped by printable.
void member_step(const Frame& frame, std::string& path) {
  if (!path.empty()) path += '.';
  path += printable(frame.key);
}

// ---- Reader ----

Reader::Reader(const FrameOps& root, void* target) {
  // Entries of frames_ are reused by depth and never erased, so this reserve covers usual nesting
  // without reallocation.
  frames_.reserve(16);
  push(root, target);
}

bool Reader::null() {
  Scalar scalar_value;
  return scalar(scalar_value);
}

bool Reader::boolean(bool value) {
  Scalar scalar_value;
  scalar_value.type = Scalar::Type::Boolean;
  scalar_value.boolean = value;
  return scalar(scalar_value);
}

bool Reader::number_integer(Json::number_integer_t value) {
  Scalar scalar_value;
  scalar_value.type = Scalar::Type::Integer;
  scalar_value.integer = value;
  return scalar(scalar_value);
}

bool Reader::number_unsigned(Json::number_unsigned_t value) {
  Scalar scalar_value;
  scalar_value.type = Scalar::Type::Unsigned;
  scalar_value.unsigned_number = value;
  return scalar(scalar_value);
}

// The raw number text is ignored; only the parsed double is passed on.
bool Reader::number_float(Json::number_float_t value, const Json::string_t&) {
  Scalar scalar_value;
  scalar_value.type = Scalar::Type::Float;
  scalar_value.float_number = value;
  return scalar(scalar_value);
}

// The Scalar points at the parser's own string, so a frame can move it out without a copy.
bool Reader::string(Json::string_t& value) {
  Scalar scalar_value;
  scalar_value.type = Scalar::Type::String;
  scalar_value.text = &value;
  return scalar(scalar_value);
}

// Text input never holds binary values.
bool Reader::binary(Json::binary_t&) { return true; }

// open_containers_ counts every bracket, including skipped ones and those met after an error, so
// parse_error can tell when a member's value is whole.
bool Reader::start_object(std::size_t) {
  ++open_containers_;
  return open(Container::Object);
}

bool Reader::end_object() {
  --open_containers_;
  return close();
}

bool Reader::start_array(std::size_t) {
  ++open_containers_;
  return open(Container::Array);
}

bool Reader::end_array() {
  --open_containers_;
  return close();
}

// Keys are dropped while the reader is not active; otherwise the top frame receives the name and
// its unread flag is cleared.
bool Reader::key(Json::string_t& name) {
  if (!active()) return true;
  top().unread = false;
  top().ops->key(*this, top(), name);
  return true;
}

bool Reader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
  // A member's value opens with its first event, so once every container is
  // closed again it is whole, and this is the parser finding more text after
  // it; `position` is just past the first token that follows.
  if (reading_member_ && open_containers_ == 0) {
    member_end_ = position;
    return false;
  }
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  std::string_view message = error.what();
  if (const auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string_view::npos) {
    message.remove_prefix(end + 2);
  }
  // The token the parser last read is the file's own bytes.
  parse_error_ = printable(message);
  // Returning false stops the parser at the first syntax error.
  return false;
}

// Returns nullopt when the document was read with no error, a syntax error with an empty path, or
// the first error a frame reported.
std::optional<InputError> Reader::read(std::string_view text, Parser parser) {
  if (parser == Parser::Plain) {
    // Only spaces may follow the value; the library reports anything else.
    const std::optional<std::size_t> end = json_plain::read_value(text, *this);
    if (!end || json_plain::skip_space(text, *end) != text.size()) {
      // When the plain reader stops early or leaves other text after the value, no error is
      // returned; unsure_ is set instead, and the result alone cannot tell this apart from
      // success.
      unsure_ = true;
      return std::nullopt;
    }
  } else {
    Json::sax_parse(text, this);
  }
  // A syntax error is reported in place of any error the frames recorded before it.
  if (!parse_error_.empty()) return InputError{{}, "invalid JSON: " + parse_error_};
  return error_;
}

// Reads one member's value at the start of text that goes on with more of an enclosing object.
// Returns the first error together with the offset of the ',' or '}' that ends the value, or npos.
// For {"a":1} , the value ends at 6 and the ',' is at 8, so member_end_ is 9, token is 8, byte 6
// is '}', and 8 is returned.
Reader::MemberValue Reader::read_member(std::string_view text, Parser parser) {
  // Only a container can be ended this way, since the end is found by looking back for its closing
  // bracket.
  if (text.empty() || (text.front() != '{' && text.front() != '[')) {
    parse_error_ = "expected an object or an array";
    return {InputError{{}, "invalid JSON: " + parse_error_}, std::string_view::npos};
  }
  // Zero means no end was found, and the checks below then return npos.
  member_end_ = 0;
  if (parser == Parser::Plain) {
    // Where the library would stop: past a "," or "}" after the value, or at
    // the end of the text; it is left to read anything else that follows.
    const std::optional<std::size_t> end = json_plain::read_value(text, *this);
    const std::size_t next = end ? json_plain::skip_space(text, *end) : 0;
    if (end && next < text.size() && (text[next] == ',' || text[next] == '}')) {
      member_end_ = next + 1;
    } else if (!end || next < text.size()) {
      // Any other text after the value leaves a default MemberValue with unsure_ set, as in read.
      unsure_ = true;
      return {};
    }
  } else {
    // reading_member_ makes parse_error treat text after the closed value as its end rather than
    // as a syntax error.
    reading_member_ = true;
    Json::sax_parse(text, this);
    reading_member_ = false;
  }
  if (!parse_error_.empty()) return {InputError{{}, "invalid JSON: " + parse_error_}, std::string_view::npos};
  // The parser stopped past a lone "," or "}" when that byte follows the
  // value's closing bracket with only spaces between: a longer token that
  // ends in either has a letter, digit, sign or backslash before it.
  const std::size_t token = member_end_ - 1;
  // A member_end_ below 2 leaves no room for a bracket before the token; testing it first also
  // keeps token from wrapping round when member_end_ is 0.
  if (member_end_ < 2 || token >= text.size() || (text[token] != ',' && text[token] != '}')) {
    return {error_, std::string_view::npos};
  }
  // Looks back from just before the token, past spaces, tabs and line breaks.
  const std::size_t last = text.find_last_not_of(" \t\n\r", token - 1);
  if (last == std::string_view::npos || (text[last] != '}' && text[last] != ']')) {
    return {error_, std::string_view::npos};
  }
  return {error_, token};
}

// Scalars reach the top frame only while the reader is active; true is returned either way so the
// parse goes on.
bool Reader::scalar(Scalar& value) {
  if (active()) top().ops->scalar(*this, top(), value);
  return true;
}

bool Reader::open(Container container) {
  // After an error, no frame sees containers again and no frame is popped.
  if (error_) return true;
  // While skipping, only nesting is counted: skip sets the count to 1, nested opens raise it, and
  // the close matching the skipped container brings it back to 0.
  if (skipped_depth_ > 0) {
    ++skipped_depth_;
    return true;
  }
  // close lowers depth_ by one, so an open handler must either push exactly one frame or call
  // skip.
  top().ops->open(*this, top(), container);
  return true;
}

bool Reader::close() {
  if (error_) return true;
  if (skipped_depth_ > 0) {
    --skipped_depth_;
    return true;
  }
  top().ops->close(*this, top());
  // Pops by depth only; the vector entry stays for push to reuse.
  --depth_;
  return true;
}

// Builds the path from the first `frames` frames, each adding its own step; held frames add
// nothing.
std::string Reader::path(std::size_t frames) const {
  std::string text;
  for (std::size_t index = 0; index < frames; ++index) frames_[index].ops->step(frames_[index], text);
  return text;
}

void Reader::fail(std::string message) {
  // Only the first error is kept, and its path covers every open frame.
  if (!error_) error_ = InputError{path(depth_), std::move(message)};
}

// Same as fail, but the path stops before the top frame.
void Reader::fail_here(std::string message) {
  if (!error_) error_ = InputError{path(depth_ - 1), std::move(message)};
}

// Names a member of the frame below the top: with path "layers" and name "w" the result is
// "layers.w".
void Reader::fail_member(std::string_view name, std::string message) {
  if (error_) return;
  std::string at = path(depth_ - 1);
  if (!at.empty()) at += '.';
  at += name;
  error_ = InputError{std::move(at), std::move(message)};
}

void Reader::push(const FrameOps& ops, void* target, void* context) {
  // At 512 frames the push is refused; the error is kept and the container being opened is skipped
  // whole instead.
  if (depth_ >= deepest_nesting) {
    fail("nesting deeper than " + std::to_string(deepest_nesting) + " levels is not read");
    skip();
    return;
  }
  // A new entry is added only when the stack grows past every earlier depth; otherwise an old
  // frame is reset field by field.
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[depth_++];
  frame.ops = &ops;
  frame.target = target;
  frame.slot = 0;
  frame.present = 0;
  frame.key.clear();
  frame.held.reset();
  frame.context = context;
  frame.unread = false;
}

void Reader::skip() { skipped_depth_ = 1; }

// Pushes a frame that copies everything inside this container into target as a Json tree.
void Reader::hold(Json& target) { push(HeldFrame::ops, &target); }

// Feeds a held tree back into the current frames as parser events, so held members are read as if
// met in the file.
void Reader::replay(const Json& members) {
  // Iterative, so that no nesting in a file can exhaust the stack.
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  // Each entry holds a container being walked and its next element.
  std::vector<Open> open_containers{{&members, members.begin()}};
  while (!open_containers.empty() && !error_) {
    Open& at = open_containers.back();
    if (at.next == at.container->end()) {
      open_containers.pop_back();
      // The members' own object was opened by the parser, not here.
      if (!open_containers.empty()) close();
      continue;
    }
    const Json& value = *at.next;
    if (at.container->is_object()) {
      // key takes a mutable string, so the name is copied first.
      std::string name = at.next.key();
      key(name);
    }
    // The iterator moves on before any push_back, because push_back may reallocate and leave `at`
    // dangling.
    ++at.next;
    switch (value.type()) {
      case Json::value_t::object:
        open(Container::Object);
        open_containers.push_back({&value, value.begin()});
        break;
      case Json::value_t::array:
        open(Container::Array);
        open_containers.push_back({&value, value.begin()});
        break;
      case Json::value_t::string: {
        // Copied, because a frame may move the string out of what string() hands it.
        std::string text = value.get<std::string>();
        string(text);
        break;
      }
      case Json::value_t::boolean: boolean(value.get<bool>()); break;
      case Json::value_t::number_integer: number_integer(value.get<Json::number_integer_t>()); break;
      case Json::value_t::number_unsigned: number_unsigned(value.get<Json::number_unsigned_t>()); break;
      case Json::value_t::number_float: number_float(value.get<Json::number_float_t>(), {}); break;
      // Null, and any other type, reaches the frame as null.
      default: null(); break;
    }
  }
}

}  // namespace json_reading

}  // namespace tessal_json
