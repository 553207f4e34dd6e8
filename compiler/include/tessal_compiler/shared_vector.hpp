#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tessal_compiler {

// An immutable list whose copies share one block: every tile's kernel
// command of an operation names the same output shape, held once however
// many commands and program steps carry it. Reads like a std::vector; a list
// that is still being filled (by a reader, say) is copied on its first write
// only when it is shared.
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
  SharedVector(std::vector<T> values)
      : values_(values.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(values))) {}
  SharedVector(std::initializer_list<T> values) : SharedVector(std::vector<T>(values)) {}
  template <std::input_iterator Iterator>
  SharedVector(Iterator first, Iterator last) : SharedVector(std::vector<T>(first, last)) {}

  [[nodiscard]] const std::vector<T>& vector() const noexcept { return values_ ? *values_ : empty_values(); }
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
  void clear() noexcept { values_.reset(); }

  friend bool operator==(const SharedVector& left, const SharedVector& right) {
    return left.values_ == right.values_ || left.vector() == right.vector();
  }

 private:
  static const std::vector<T>& empty_values() noexcept {
    static const std::vector<T> none;
    return none;
  }
  // The block this list alone holds, copied first when others share it.
  std::vector<T>& owned() {
    if (!values_) {
      values_ = std::make_shared<std::vector<T>>();
    } else if (values_.use_count() > 1) {
      values_ = std::make_shared<std::vector<T>>(*values_);
    }
    return *values_;
  }

  std::shared_ptr<std::vector<T>> values_;
};

}  // namespace tessal_compiler
