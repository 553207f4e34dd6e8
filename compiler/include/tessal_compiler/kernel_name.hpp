#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tessal_compiler {

// The roles of a kernel command: every tile of a layout runs the body
// variant but the last, which runs the tail.
inline constexpr std::array<std::string_view, 2> kernel_roles{"body", "tail"};

// An immutable string in a kernel's specialization key: the operation's name
// or the kernel's role. A name the compiler gives itself (an operation name
// or a kernel role) refers to one static copy of its text, so that the
// hundreds of thousands of kernel commands and program steps carrying it
// copy a word each; any other text is held on the heap, by each copy its
// own. It reads as a std::string_view and is a pointer wide.
class KernelName {
 public:
  KernelName() noexcept = default;
  KernelName(std::string_view text);
  KernelName(const std::string& text) : KernelName(std::string_view(text)) {}
  KernelName(const char* text) : KernelName(std::string_view(text)) {}
  KernelName(const KernelName& other) : bits_(other.owned() ? own(other.view()) : other.bits_) {}
  KernelName(KernelName&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  KernelName& operator=(const KernelName& other) {
    if (this != &other) *this = KernelName(other);
    return *this;
  }
  KernelName& operator=(KernelName&& other) noexcept {
    if (this != &other) {
      release();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~KernelName() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    if (owned()) return *reinterpret_cast<const std::string*>(bits_ & ~owned_bit);
    // The empty name's text is "", as a std::string's: its data is never null.
    return bits_ == 0 ? std::string_view("", 0) : *reinterpret_cast<const std::string_view*>(bits_);
  }
  operator std::string_view() const noexcept { return view(); }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] const char* data() const noexcept { return view().data(); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] bool empty() const noexcept { return view().empty(); }

  // One overload for each kind of text, so that none needs a conversion
  // that another could make as well.
  friend bool operator==(const KernelName& left, const KernelName& right) noexcept {
    return left.bits_ == right.bits_ || left.view() == right.view();
  }
  friend bool operator==(const KernelName& left, std::string_view right) noexcept { return left.view() == right; }
  friend bool operator==(const KernelName& left, const std::string& right) noexcept { return left.view() == right; }
  friend bool operator==(const KernelName& left, const char* right) noexcept { return left.view() == right; }

  friend std::ostream& operator<<(std::ostream& out, const KernelName& name) { return out << name.view(); }

 private:
  // bits_ is 0 for the empty name, the address of a static std::string_view
  // for a known name, or the address of a heap std::string with this bit set.
  static constexpr std::uintptr_t owned_bit = 1;

  [[nodiscard]] bool owned() const noexcept { return (bits_ & owned_bit) != 0; }
  [[nodiscard]] static std::uintptr_t own(std::string_view text);
  void release() noexcept {
    if (owned()) delete reinterpret_cast<std::string*>(bits_ & ~owned_bit);
    bits_ = 0;
  }

  std::uintptr_t bits_ = 0;
};

}  // namespace tessal_compiler
