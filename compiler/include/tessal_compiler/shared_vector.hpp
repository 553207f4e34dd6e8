#pragma once

#include <ext/atomicity.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace tessal_compiler {

// An immutable list whose copies share one block: every tile's kernel
// command of an operation names the same output shape, held once however
// many commands and program steps carry it. Reads like a std::vector; a list
// that is still being filled (by a reader, say) is copied on its first write
// only when it is shared.
//
// A pointer wide: the block carries its own count of the lists that share
// it. The count is kept as std::shared_ptr keeps its own, atomically once
// the process has started a second thread and with plain arithmetic before,
// so copies may be made and dropped on any thread as a shared_ptr's may. The
// count and the values sit in one block, and copying or dropping a list
// reads and writes the count alone, in one word: a compile copies and drops
// one for every kernel command.
template <class T>
class SharedVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;
  using iterator = typename std::vector<T>::const_iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedVector() = default;
  SharedVector(std::vector<T> values) : block_(values.empty() ? nullptr : new Block{1, std::move(values)}) {}
  SharedVector(std::initializer_list<T> values)
      : block_(values.size() == 0 ? nullptr : new Block{1, std::vector<T>(values)}) {}
  template <std::input_iterator Iterator>
  SharedVector(Iterator first, Iterator last) : SharedVector(std::vector<T>(first, last)) {}

  SharedVector(const SharedVector& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) __gnu_cxx::__atomic_add_dispatch(&block_->count, 1);
  }
  SharedVector(SharedVector&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedVector& operator=(const SharedVector& other) noexcept {
    SharedVector(other).swap(*this);
    return *this;
  }
  SharedVector& operator=(SharedVector&& other) noexcept {
    SharedVector(std::move(other)).swap(*this);
    return *this;
  }
  // Writes nothing to the list itself: the storage of a list being destroyed
  // is left as it is, since lists in long records are dropped by the thousand.
  ~SharedVector() { unref(block_); }

  [[nodiscard]] const std::vector<T>& vector() const noexcept {
    return block_ != nullptr ? block_->values : empty_values();
  }
  operator const std::vector<T>&() const noexcept { return vector(); }

  [[nodiscard]] const T* data() const noexcept { return vector().data(); }
  [[nodiscard]] std::size_t size() const noexcept { return vector().size(); }
  [[nodiscard]] bool empty() const noexcept { return vector().empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return vector().begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return vector().end(); }
  [[nodiscard]] const T& operator[](std::size_t index) const noexcept { return vector()[index]; }
  [[nodiscard]] const T& front() const noexcept { return vector().front(); }
  [[nodiscard]] const T& back() const noexcept { return vector().back(); }

  void push_back(const T& value) { owned().push_back(value); }
  T& emplace_back() { return owned().emplace_back(); }
  void reserve(std::size_t count) { owned().reserve(count); }
  void clear() noexcept { release(); }

  void swap(SharedVector& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const SharedVector& left, const SharedVector& right) {
    return left.block_ == right.block_ || left.vector() == right.vector();
  }

 private:
  struct Block {
    _Atomic_word count;  // the lists that share the block
    std::vector<T> values;
  };

  static const std::vector<T>& empty_values() noexcept {
    static const std::vector<T> none;
    return none;
  }
  // Drops one list's share of `block`, deleting it with the last.
  static void unref(Block* block) noexcept {
    if (block != nullptr && __gnu_cxx::__exchange_and_add_dispatch(&block->count, -1) == 1) delete block;
  }
  void release() noexcept { unref(std::exchange(block_, nullptr)); }
  // The block this list alone holds, copied first when others share it.
  std::vector<T>& owned() {
    if (block_ == nullptr) {
      block_ = new Block{1, {}};
    } else if (__atomic_load_n(&block_->count, __ATOMIC_ACQUIRE) > 1) {
      Block* const copy = new Block{1, block_->values};
      release();
      block_ = copy;
    }
    return block_->values;
  }

  Block* block_ = nullptr;
};

}  // namespace tessal_compiler
