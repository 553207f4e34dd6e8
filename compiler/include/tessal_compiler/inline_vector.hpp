#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tessal_compiler {

// A list of plain values that keeps up to N of them inside the record and
// only goes to the heap beyond that. Tile programs hold one such list per
// step (operand addresses, an exchange row); with the common sizes inline, a
// program is one flat array and copying it allocates nothing per step.
// Reads like a std::vector.
template <class T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "values are copied as bytes");
  static_assert(N > 0 && N <= UINT32_MAX);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() noexcept : local_{} {}
  InlineVector(std::initializer_list<T> values) : InlineVector() { append(values.begin(), values.size()); }
  InlineVector(const std::vector<T>& values) : InlineVector() { append(values.data(), values.size()); }
  template <std::input_iterator Iterator>
  InlineVector(Iterator first, Iterator last) : InlineVector() {
    for (; first != last; ++first) push_back(*first);
  }
  InlineVector(const InlineVector& other) : InlineVector() { assign(other); }
  InlineVector(InlineVector&& other) noexcept : InlineVector() { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) assign(other);
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  [[nodiscard]] const T* data() const noexcept { return on_heap() ? heap_ : local_; }
  [[nodiscard]] T* data() noexcept { return on_heap() ? heap_ : local_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] const T* begin() const noexcept { return data(); }
  [[nodiscard]] const T* end() const noexcept { return data() + size_; }
  [[nodiscard]] T* begin() noexcept { return data(); }
  [[nodiscard]] T* end() noexcept { return data() + size_; }
  [[nodiscard]] const T& operator[](std::size_t index) const noexcept { return data()[index]; }
  [[nodiscard]] T& operator[](std::size_t index) noexcept { return data()[index]; }
  [[nodiscard]] const T& front() const noexcept { return data()[0]; }
  [[nodiscard]] const T& back() const noexcept { return data()[size_ - 1]; }

  void reserve(std::size_t count) {
    if (count > capacity_) grow(count);
  }
  void clear() noexcept { size_ = 0; }
  void push_back(const T& value) {
    const T copy = value;  // `value` may live in this list
    emplace_back() = copy;
  }
  T& emplace_back() {
    if (size_ == capacity_) grow(std::size_t{capacity_} * 2);
    T* slot = data() + size_++;
    *slot = T{};
    return *slot;
  }

  [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const InlineVector& left, const InlineVector& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
  }

 private:
  [[nodiscard]] bool on_heap() const noexcept { return capacity_ > N; }

  // Inline values are copied as the whole fixed-size block: a copy of known
  // size compiles to a few moves, where one of `size_` values is a call.
  void assign(const InlineVector& other) {
    if (other.on_heap() || on_heap()) {
      size_ = 0;
      append(other.data(), other.size());
      return;
    }
    std::memcpy(local_, other.local_, sizeof(local_));
    size_ = other.size_;
  }
  void append(const T* values, std::size_t count) {
    reserve(std::size_t{size_} + count);
    if (count != 0) std::memcpy(data() + size_, values, count * sizeof(T));
    size_ += static_cast<std::uint32_t>(count);
  }
  void grow(std::size_t count) {
    if (count > UINT32_MAX) throw std::length_error("InlineVector is too long");
    T* values = new T[count];
    if (size_ != 0) std::memcpy(values, data(), std::size_t{size_} * sizeof(T));
    release();
    heap_ = values;
    capacity_ = static_cast<std::uint32_t>(count);
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_;
    capacity_ = N;
  }
  // Leaves `other` empty; this list holds no heap block.
  void take(InlineVector& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(local_, other.local_, sizeof(local_));
    }
    other.size_ = 0;
    other.capacity_ = N;
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
  union {
    T local_[N];
    T* heap_;
  };
};

}  // namespace tessal_compiler
