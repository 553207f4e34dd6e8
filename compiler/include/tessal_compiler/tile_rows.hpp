#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace tessal_compiler {

// The programs of the tiles taking part in one exchange launch: an ordered
// map from tile to its words, read as a std::map of spans is. A launch on a
// full board has thousands of short programs; they lie in one list of words,
// with the tiles and where each program ends beside it, so that a launch
// takes three blocks of memory instead of two for every tile.
class TileRows {
 public:
  using key_type = std::uint16_t;
  using mapped_type = std::span<const std::uint32_t>;
  using size_type = std::size_t;

  // One tile's entry, with the names a map's entries have.
  struct value_type {
    std::uint16_t first = 0;
    std::span<const std::uint32_t> second;
  };

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TileRows::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = TileRows::value_type;

    // What `->` reaches: the entry itself, held by value.
    struct pointer {
      TileRows::value_type entry;
      const TileRows::value_type* operator->() const noexcept { return &entry; }
    };

    const_iterator() = default;

    [[nodiscard]] value_type operator*() const noexcept {
      const std::uint32_t first = index_ == 0 ? 0 : rows_->ends_[index_ - 1];
      return {rows_->tiles_[index_],
              std::span<const std::uint32_t>(rows_->words_.data() + first, rows_->ends_[index_] - first)};
    }
    [[nodiscard]] pointer operator->() const noexcept { return {**this}; }
    [[nodiscard]] value_type operator[](difference_type offset) const noexcept { return *(*this + offset); }

    const_iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) noexcept { return std::exchange(*this, const_iterator(rows_, index_ + 1)); }
    const_iterator& operator--() noexcept {
      --index_;
      return *this;
    }
    const_iterator operator--(int) noexcept { return std::exchange(*this, const_iterator(rows_, index_ - 1)); }
    const_iterator& operator+=(difference_type offset) noexcept {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
      return *this;
    }
    const_iterator& operator-=(difference_type offset) noexcept { return *this += -offset; }
    [[nodiscard]] friend const_iterator operator+(const_iterator at, difference_type offset) noexcept {
      return at += offset;
    }
    [[nodiscard]] friend const_iterator operator+(difference_type offset, const_iterator at) noexcept {
      return at += offset;
    }
    [[nodiscard]] friend const_iterator operator-(const_iterator at, difference_type offset) noexcept {
      return at -= offset;
    }
    [[nodiscard]] friend difference_type operator-(const const_iterator& left, const const_iterator& right) noexcept {
      return static_cast<difference_type>(left.index_) - static_cast<difference_type>(right.index_);
    }
    [[nodiscard]] friend bool operator==(const const_iterator& left, const const_iterator& right) noexcept {
      return left.index_ == right.index_;
    }
    [[nodiscard]] friend auto operator<=>(const const_iterator& left, const const_iterator& right) noexcept {
      return left.index_ <=> right.index_;
    }

   private:
    friend class TileRows;
    const_iterator(const TileRows* rows, std::size_t index) : rows_(rows), index_(index) {}

    const TileRows* rows_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  TileRows() = default;
  // From entries in any order; a tile given twice keeps its last program.
  TileRows(std::initializer_list<std::pair<std::uint16_t, std::vector<std::uint32_t>>> rows) {
    std::map<std::uint16_t, std::vector<std::uint32_t>> ordered;
    for (const auto& [tile, words] : rows) ordered[tile] = words;
    *this = TileRows(ordered);
  }
  explicit TileRows(const std::map<std::uint16_t, std::vector<std::uint32_t>>& rows) {
    std::size_t words = 0;
    for (const auto& entry : rows) words += entry.second.size();
    reserve(rows.size(), words);
    // A map's tiles ascend, so every append is taken.
    for (const auto& [tile, program] : rows) static_cast<void>(append(tile, program));
  }

  // Room for `tiles` programs of `words` words in all.
  void reserve(std::size_t tiles, std::size_t words) {
    tiles_.reserve(tiles);
    ends_.reserve(tiles);
    words_.reserve(words);
  }

  // Adds the program of a tile above every tile held; false, and nothing
  // added, for any other tile.
  [[nodiscard]] bool append(std::uint16_t tile, std::span<const std::uint32_t> words) {
    if (!tiles_.empty() && tile <= tiles_.back()) return false;
    tiles_.push_back(tile);
    words_.insert(words_.end(), words.begin(), words.end());
    ends_.push_back(static_cast<std::uint32_t>(words_.size()));
    return true;
  }

  // Adds the program of a tile above every tile held, its words given one by
  // one to the function `write` is called with; false, and nothing added or
  // written, for any other tile.
  template <class Write>
  [[nodiscard]] bool append_written(std::uint16_t tile, Write&& write) {
    if (!tiles_.empty() && tile <= tiles_.back()) return false;
    tiles_.push_back(tile);
    write([this](std::uint32_t word) { words_.push_back(word); });
    ends_.push_back(static_cast<std::uint32_t>(words_.size()));
    return true;
  }

  [[nodiscard]] std::size_t size() const noexcept { return tiles_.size(); }
  [[nodiscard]] bool empty() const noexcept { return tiles_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, tiles_.size()}; }

  [[nodiscard]] const_iterator find(std::uint16_t tile) const noexcept {
    const auto found = std::ranges::lower_bound(tiles_, tile);
    if (found == tiles_.end() || *found != tile) return end();
    return {this, static_cast<std::size_t>(found - tiles_.begin())};
  }
  [[nodiscard]] bool contains(std::uint16_t tile) const noexcept { return find(tile) != end(); }

  // Programs in tile order, each closed by its end offset: two launches are
  // equal exactly when their tiles and programs are.
  friend bool operator==(const TileRows&, const TileRows&) = default;

 private:
  std::vector<std::uint16_t> tiles_;  // ascending
  std::vector<std::uint32_t> ends_;   // one past each tile's last word in words_
  std::vector<std::uint32_t> words_;  // the programs one after another
};

}  // namespace tessal_compiler
