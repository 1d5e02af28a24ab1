#pragma once
// The head of a ranking without sorting the whole list: a listing that shows 50 of 100,000 rows
// pays for 50.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace olmex {

// Keeps, of the items offered one by one, the first `n` in the order that a stable sort by
// `before` (a strict weak order) of all of them, in the order offered, would give. Holds only
// those n: a scan offers each row as it reads it, without gathering the rows first.
template <typename T, typename Before>
class TopN {
 public:
  TopN(std::size_t n, Before before) : n_(n), before_(std::move(before)) {}
  TopN(const TopN&) = delete;  // the heap's order refers to this object's `before`
  TopN& operator=(const TopN&) = delete;

  void offer(T item) {
    const std::size_t order = offered_++;
    if (kept_.size() < n_) {
      kept_.push_back({std::move(item), order});
      std::push_heap(kept_.begin(), kept_.end(), ranks_before_);
      return;
    }
    // The heap's front is the last kept; an equal item offered later ranks after it.
    if (n_ == 0 || !before_(item, kept_.front().item)) return;
    std::pop_heap(kept_.begin(), kept_.end(), ranks_before_);
    kept_.back() = {std::move(item), order};
    std::push_heap(kept_.begin(), kept_.end(), ranks_before_);
  }

  // The items kept, first first; leaves the TopN empty.
  std::vector<T> take() {
    std::sort_heap(kept_.begin(), kept_.end(), ranks_before_);
    std::vector<T> out;
    out.reserve(kept_.size());
    for (Kept& kept : kept_) out.push_back(std::move(kept.item));
    kept_.clear();
    return out;
  }

 private:
  struct Kept {
    T item;
    std::size_t order;  // place among the items offered
  };
  struct RanksBefore {
    const Before* before;
    bool operator()(const Kept& a, const Kept& b) const {
      if ((*before)(a.item, b.item)) return true;
      if ((*before)(b.item, a.item)) return false;
      return a.order < b.order;
    }
  };

  std::size_t n_;
  Before before_;
  RanksBefore ranks_before_{&before_};
  std::size_t offered_ = 0;
  std::vector<Kept> kept_;
};

// The first `n` of `items` in the order that a stable sort by `before` (a strict weak order)
// would give them; items equal under `before` keep their order in `items`.
template <typename T, typename Before>
std::vector<T> first_n(const std::vector<T>& items, std::size_t n, Before before) {
  TopN<T, Before> top(n, before);
  for (const T& item : items) top.offer(item);
  return top.take();
}

}  // namespace olmex
