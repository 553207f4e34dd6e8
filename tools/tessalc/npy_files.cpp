/*
 * Reads and writes NumPy NPY arrays of little-endian float32. parse_npy checks the magic, the
 * version and the length field, hands the header text to HeaderParser, and then accepts only '<f4'
 * in C order whose data bytes exactly fill the shape; it copies those bytes straight into floats.
 * write_npy produces the version 1.0 form, with the header padded so the data begins on a 64-byte
 * boundary. npy_file_name maps tensor names to file names with a one-to-one %XX escape, and
 * shape_text renders shapes for messages.
 */
#include "tessalc/npy_files.hpp"

#include <bit>
#include <cctype>
#include <cstring>
#include <optional>

namespace tessalc {

namespace {

// Floats are copied into and out of the file's bytes without any byte swapping, which is right
// only on a little-endian host, so the build stops on any other.
static_assert(std::endian::native == std::endian::little, "NPY data is read and written as little-endian floats");

constexpr std::string_view magic = "\x93NUMPY";
constexpr std::string_view float32_descr = "<f4";
// write_npy pads its header so the data starts at a multiple of this many bytes; parse_npy does
// not require that alignment.
constexpr std::size_t header_alignment = 64;

// The header's dictionary, as NumPy writes it:
//   {'descr': '<f4', 'fortran_order': False, 'shape': (32, 64), }
class HeaderParser {
 public:
  // The parser only views `text`, so those bytes must outlive it; position_ moves forward as each
  // token is taken.
  explicit HeaderParser(std::string_view text) : text_(text) {}

  struct Header {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::uint64_t> shape;
  };

  // Reads a flat dict of the three keys in any order, with whitespace between tokens and an
  // optional trailing comma. A repeated key is accepted and its last value wins; an unknown key,
  // or a dict missing any of the three, fails, so "{}" is refused.
  [[nodiscard]] std::expected<Header, std::string> parse() {
    Header header;
    bool has_descr = false;
    bool has_order = false;
    bool has_shape = false;
    if (!take('{')) return fail("does not start with '{'");
    for (;;) {
      if (take('}')) break;
      const std::optional<std::string> key = string();
      if (!key) return fail("has a key that is not a quoted string");
      if (!take(':')) return fail("has no ':' after '" + *key + "'");
      if (*key == "descr") {
        const std::optional<std::string> descr = string();
        if (!descr) return fail("gives 'descr' as no simple type (structured data is not read)");
        header.descr = *descr;
        has_descr = true;
      } else if (*key == "fortran_order") {
        if (word("True")) {
          header.fortran_order = true;
        } else if (!word("False")) {
          return fail("gives 'fortran_order' as neither True nor False");
        }
        has_order = true;
      } else if (*key == "shape") {
        std::optional<std::vector<std::uint64_t>> shape = tuple();
        if (!shape) return fail("gives 'shape' as no tuple of whole numbers");
        header.shape = std::move(*shape);
        has_shape = true;
      } else {
        return fail("has the unknown key '" + *key + "'");
      }
      if (take(',')) continue;
      if (take('}')) break;
      return fail("has no ',' or '}' after '" + *key + "'");
    }
    skip_space();
    if (position_ != text_.size()) return fail("goes on after its closing '}'");
    if (!has_descr || !has_order || !has_shape) return fail("lacks one of 'descr', 'fortran_order' and 'shape'");
    return header;
  }

 private:
  // Every message begins "its header", so read_npy_file's "path: " prefix makes a sentence such as
  // "x.npy: its header lacks one of ...".
  [[nodiscard]] static std::unexpected<std::string> fail(const std::string& what) {
    return std::unexpected("its header " + what);
  }

  void skip_space() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                        text_[position_] == '\n' || text_[position_] == '\r')) {
      ++position_;
    }
  }

  // Whitespace is skipped even when the character does not match, so a failed take leaves the next
  // attempt looking at that same character.
  [[nodiscard]] bool take(char c) {
    skip_space();
    if (position_ >= text_.size() || text_[position_] != c) return false;
    ++position_;
    return true;
  }

  // Matches a bare literal prefix and checks nothing after it, so "Falsey" takes "False" and
  // leaves "y" to fail the later ',' or '}' test.
  [[nodiscard]] bool word(std::string_view expected) {
    skip_space();
    if (text_.substr(position_, expected.size()) != expected) return false;
    position_ += expected.size();
    return true;
  }

  // Either quote may open a string; the value runs to the next quote of the same kind, and no
  // escape sequences are taken, so 'a"b' yields a"b.
  [[nodiscard]] std::optional<std::string> string() {
    skip_space();
    if (position_ >= text_.size() || (text_[position_] != '\'' && text_[position_] != '"')) return std::nullopt;
    const char quote = text_[position_++];
    const std::size_t end = text_.find(quote, position_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(position_, end - position_));
    position_ = end + 1;
    return value;
  }

  // Accumulates decimal digits with overflow checks, so a value above 2^64 - 1 fails instead of
  // wrapping; a sign, or no digit at all, fails too.
  [[nodiscard]] std::optional<std::uint64_t> number() {
    skip_space();
    const std::size_t start = position_;
    std::uint64_t value = 0;
    while (position_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[position_])) != 0) {
      const auto digit = static_cast<std::uint64_t>(text_[position_] - '0');
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) {
        return std::nullopt;
      }
      ++position_;
    }
    if (position_ == start) return std::nullopt;
    if (position_ < text_.size() && text_[position_] == 'L') ++position_;  // written by Python 2
    return value;
  }

  // "()", "(5,)", "(2, 3)" or "(2, 3,)".
  [[nodiscard]] std::optional<std::vector<std::uint64_t>> tuple() {
    // For "(5,)": '(' is taken, number gives 5, ',' is taken, and the next pass finds ')' and
    // returns {5}. "(,)" fails because number finds no digit.
    if (!take('(')) return std::nullopt;
    std::vector<std::uint64_t> shape;
    for (;;) {
      if (take(')')) return shape;
      const std::optional<std::uint64_t> extent = number();
      if (!extent) return std::nullopt;
      shape.push_back(*extent);
      if (take(',')) continue;
      if (take(')')) return shape;
      return std::nullopt;
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// Builds the value from the last byte to the first, so the bytes 0x76 0x00 give 118; here it only
// ever sees the two or four bytes of the length field.
[[nodiscard]] std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// For example, '<i8' gives "holds '<i8' data; only little-endian float32 ('<f4') is read".
[[nodiscard]] std::string descr_refusal(const std::string& descr) {
  std::string what = "holds '" + descr + "' data";
  if (descr == ">f4") what = "holds big-endian float32 ('>f4')";
  if (descr == "<f8" || descr == "f8") what = "holds float64 ('" + descr + "')";
  return what + "; only little-endian float32 ('<f4') is read";
}

}  // namespace

std::expected<NpyArray, std::string> parse_npy(std::string_view bytes) {
  // The magic is checked first; the size test then makes sure both version bytes are present.
  if (!bytes.starts_with(magic) || bytes.size() < magic.size() + 2) return std::unexpected("is not an NPY file");
  const auto major = static_cast<unsigned char>(bytes[magic.size()]);
  const auto minor = static_cast<unsigned char>(bytes[magic.size() + 1]);
  if (major < 1 || major > 3 || minor != 0) {
    return std::unexpected("is NPY version " + std::to_string(major) + "." + std::to_string(minor) +
                           ", which is not read (versions 1.0, 2.0 and 3.0 are)");
  }
  // Version 1.0 stores the header length in 2 bytes, 2.0 and 3.0 in 4, so the header starts at
  // byte 10 or 12.
  const std::size_t length_bytes = major == 1 ? 2 : 4;
  const std::size_t length_at = magic.size() + 2;
  if (bytes.size() < length_at + length_bytes) return std::unexpected("ends inside its header");
  const std::size_t header_at = length_at + length_bytes;
  const std::uint32_t header_length = little_endian(bytes.substr(length_at, length_bytes));
  // After the check above, bytes.size() is at least header_at, so this subtraction cannot wrap.
  if (bytes.size() - header_at < header_length) return std::unexpected("ends inside its header");

  auto header = HeaderParser(bytes.substr(header_at, header_length)).parse();
  if (!header) return std::unexpected(header.error());
  if (header->descr != float32_descr) return std::unexpected(descr_refusal(header->descr));
  if (header->fortran_order) return std::unexpected("is in Fortran order; only C order is read");

  // count starts at 1, so an empty shape (a scalar) holds one float, and any zero extent gives
  // zero floats.
  std::uint64_t count = 1;
  for (const std::uint64_t extent : header->shape) {
    if (__builtin_mul_overflow(count, extent, &count)) return std::unexpected("has a shape too large to hold");
  }
  const std::string_view data = bytes.substr(header_at + header_length);
  // The division test comes first, so count * sizeof(float) is only reached when it cannot
  // overflow. For shape (2, 3), exactly 24 data bytes are needed; 20 or 25 are refused.
  if (count > data.size() / sizeof(float) || data.size() != count * sizeof(float)) {
    return std::unexpected("holds " + std::to_string(data.size()) + " data bytes where its shape " +
                           shape_text(header->shape) + " needs " + std::to_string(count) + " floats of 4 bytes");
  }
  NpyArray array{std::move(header->shape), std::vector<float>(static_cast<std::size_t>(count))};
  // An empty vector may have no storage for data() to point to, so the copy is skipped for zero
  // floats.
  if (count != 0) std::memcpy(array.values.data(), data.data(), data.size());
  return array;
}

// read_file's error is passed on as it is; a parse error gets the path put in front.
Checked<NpyArray> read_npy_file(const std::string& path) {
  const Checked<std::string> bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto array = parse_npy(*bytes);
  if (!array) return std::unexpected(UsageError{path + ": " + array.error()});
  return std::move(*array);
}

void write_npy(std::ostream& out, std::span<const std::uint64_t> shape, std::span<const float> values) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    header += axis == 0 ? "" : ", ";
    header += std::to_string(shape[axis]);
  }
  // Python reads "(5)" as a plain number, so a one-element tuple needs the comma; an empty shape
  // writes "()".
  if (shape.size() == 1) header += ',';  // a tuple of one
  header += "), }";
  // Padded with spaces and ended by a newline so that the data starts 64-byte aligned.
  const std::size_t prefix = magic.size() + 2 + 2;
  // For shape (32, 64) the dict text is 62 bytes: 10 + 62 = 72, and 72 % 64 = 8, so 55 spaces are
  // added. With the newline the header is 118 bytes, and the data starts at 128.
  header.append(header_alignment - 1 - (prefix + header.size()) % header_alignment, ' ');
  header += '\n';
  out.write(magic.data(), static_cast<std::streamsize>(magic.size()));
  const char version[2] = {1, 0};
  out.write(version, 2);
  // The header length goes in two little-endian bytes, the low byte first.
  const char length[2] = {static_cast<char>(header.size() & 0xff), static_cast<char>(header.size() >> 8)};
  out.write(length, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

// Escaping '%' itself, as "%25", keeps distinct names apart. Every '%' that is written is followed
// by two hex digits, so no non-empty name can produce "%.npy". Only a '.' in the first position is
// escaped: ".a.b" becomes "%2Ea.b.npy".
std::string npy_file_name(std::string_view tensor_name) {
  if (tensor_name.empty()) return "%.npy";
  std::string name;
  for (std::size_t i = 0; i < tensor_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(tensor_name[i]);
    // Bytes from 0x80 up are copied through unchanged, so UTF-8 names keep their characters.
    if (c == '%' || c == '/' || c == '\\' || c < 0x20 || c == 0x7f || (i == 0 && c == '.')) {
      constexpr char digits[] = "0123456789ABCDEF";
      name += '%';
      name += digits[c >> 4];
      name += digits[c & 0xf];
    } else {
      name += static_cast<char>(c);
    }
  }
  return name + ".npy";
}

// An empty shape gives "[]".
std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace tessalc
