// The running median of the last five coordinate differences that POINT10 and POINT14 predict
// x and y from.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace laz::detail {

// Median of the last five values, kept incrementally: the window is a sorted five-slot array
// that alternately drops its smallest or largest value, so it needs no history.
class StreamingMedian5 {
 public:
  void init() {
    values_ = {0, 0, 0, 0, 0};
    high_ = true;
  }
  int32_t get() const { return values_[2]; }
  // Alternately drops the largest value (when the window leans high) or the smallest, and
  // inserts v in order. The differences are noise, so the insertion is written with min and
  // max rather than compares that would mispredict about every other time.
  void add(int32_t v) {
    auto& s = values_;
    const bool was_high = high_;
    // The four values kept, in order: s[0..3] when dropping the largest, s[1..4] otherwise.
    // Read through an offset rather than selected value by value, which compiles to a branch.
    const int32_t* kept = s.data() + (was_high ? 0 : 1);
    const int32_t a0 = kept[0];
    const int32_t a1 = kept[1];
    const int32_t a2 = kept[2];
    const int32_t a3 = kept[3];
    // Leaning high, it turns low once v reaches the median; leaning low, high once v does not
    // exceed it. Integer operators rather than logical ones: no branch is wanted.
    high_ = (int{v < s[2]} | (int{!was_high} & int{v == s[2]})) != 0;
    s[0] = std::min(a0, v);
    s[1] = std::min(a1, std::max(a0, v));
    s[2] = std::min(a2, std::max(a1, v));
    s[3] = std::min(a3, std::max(a2, v));
    s[4] = std::max(a3, v);
  }

 private:
  std::array<int32_t, 5> values_{};
  bool high_ = true;
};

}  // namespace laz::detail
