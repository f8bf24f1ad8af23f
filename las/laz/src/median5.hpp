// The running median of the last five coordinate differences that POINT10 and POINT14 predict
// x and y from.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // inserts v in order: with a0..a3 the four values kept, the window becomes
  // min(a0, v), min(a1, max(a0, v)), min(a2, max(a1, v)), min(a3, max(a2, v)), max(a3, v).
  // The differences are noise, so nothing here branches on them; with SSE2 the first four
  // are computed at once.
  void add(int32_t v) {
    auto& s = values_;
    const bool was_high = high_;
    // The four values kept, in order: s[0..3] when dropping the largest, s[1..4] otherwise.
    // Read through an offset rather than selected value by value, which compiles to a branch.
    const int32_t* kept = s.data() + (was_high ? 0 : 1);
    const int32_t a3 = kept[3];
    // Leaning high, it turns low once v reaches the median; leaning low, high once v does not
    // exceed it. Integer operators rather than logical ones: no branch is wanted.
    high_ = (int{v < s[2]} | (int{!was_high} & int{v == s[2]})) != 0;
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept));
    const __m128i value = _mm_set1_epi32(v);
    // (INT32_MIN, a0, a1, a2): the value below each kept one, none below a0.
    const __m128i below = _mm_or_si128(_mm_slli_si128(a, 4), _mm_cvtsi32_si128(INT32_MIN));
    // x ^ ((x ^ y) & mask) selects y where the mask is set.
    const __m128i raised = _mm_xor_si128(
        value, _mm_and_si128(_mm_xor_si128(below, value), _mm_cmpgt_epi32(below, value)));
    const __m128i low =
        _mm_xor_si128(a, _mm_and_si128(_mm_xor_si128(a, raised), _mm_cmpgt_epi32(a, raised)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data()), low);
#else
    const int32_t a0 = kept[0];
    const int32_t a1 = kept[1];
    const int32_t a2 = kept[2];
    s[0] = std::min(a0, v);
    s[1] = std::min(a1, std::max(a0, v));
    s[2] = std::min(a2, std::max(a1, v));
    s[3] = std::min(a3, std::max(a2, v));
#endif
    s[4] = std::max(a3, v);
  }

 private:
  std::array<int32_t, 5> values_{};
  bool high_ = true;
};

}  // namespace laz::detail
