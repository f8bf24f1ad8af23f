// Construction and distribution rebuild of the multi-symbol model (the rare, non-inlined part).
#include "arithmetic_model.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace laz::detail {

namespace {

// The decoder tests a model's most frequent symbol before it searches the table when that
// symbol holds at least this share of the counts. Any share from 1/6 to 3/4 decodes the real
// format-1 and format-7 chunks of laz_bench within 2 % of the others: most symbols that miss
// the test are found by the table without a bisection step, so the search costs about as much
// as the mispredicted test it replaces.
constexpr uint32_t kLikelyShareNumerator = 1;
constexpr uint32_t kLikelyShareDenominator = 2;

// The 32-bit words of a model's block: the counts (one word each), then the distribution and
// the decoder's table (two 16-bit values a word).
size_t storage_words(uint32_t symbols, uint32_t table_cells) {
  return symbols + (size_t{symbols} + table_cells + 1) / 2;
}

// The counts and the distribution of a fresh model of `symbols` symbols, laid out as at the
// start of its block: every count 1 and the distribution they give (the first update of a
// reset). Made once per number of symbols and shared by all threads; a reset copies it.
const uint32_t* fresh_state(uint32_t symbols) {
  static std::array<std::atomic<const uint32_t*>, 2049> made{};
  std::atomic<const uint32_t*>& slot = made[symbols];
  if (const uint32_t* state = slot.load(std::memory_order_acquire)) return state;
  auto* state = new uint32_t[storage_words(symbols, 0)];
  std::fill(state, state + symbols, 1u);
  auto* distribution = reinterpret_cast<uint16_t*>(state + symbols);
  const uint32_t scale = 0x80000000u / symbols;  // the total count is `symbols`
  for (uint32_t k = 0; k < symbols; ++k) {
    distribution[k] = static_cast<uint16_t>((scale * k) >> (31 - kSymbolLengthShift));
  }
  const uint32_t* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    delete[] state;  // another thread made the same one first
    return expected;
  }
  return state;
}

}  // namespace

ArithmeticModel::ArithmeticModel(uint32_t symbols) : symbols_(symbols), last_symbol_(symbols - 1) {
  assert(symbols >= 2 && symbols <= 2048);
  // The decoder finds a symbol through a lookup table over the top bits of the cumulative
  // distribution, then bisects the few symbols a cell may hold. The table only speeds up
  // decoding, it never changes the coded bits, so it is sized for speed: four cells per
  // symbol, so that frequent symbols (which span many cells) need no bisection at all.
  uint32_t table_bits = 3;
  while ((1u << table_bits) < 4 * symbols_ && table_bits < 12) ++table_bits;
  full_table_size_ = 1u << table_bits;
  full_table_shift_ = kSymbolLengthShift - table_bits;
  // The tables are made at the first use: a codec holds hundreds of models, and a chunk of a
  // few points (or a description that is never used to code) needs few of them.
  init();
}

ArithmeticModel::ArithmeticModel(const ArithmeticModel& other)
    : symbols_(other.symbols_),
      last_symbol_(other.last_symbol_),
      full_table_size_(other.full_table_size_),
      full_table_shift_(other.full_table_shift_),
      table_size_(other.table_size_),
      table_shift_(other.table_shift_),
      table_fresh_(other.table_fresh_),
      pending_init_(other.pending_init_),
      updated_(other.updated_),
      total_count_(other.total_count_),
      update_cycle_(other.update_cycle_),
      symbols_until_update_(other.symbols_until_update_),
      likely_symbol_(other.likely_symbol_),
      likely_low_(other.likely_low_),
      likely_high_(other.likely_high_) {
  if (other.storage_) {
    allocate();
    std::memcpy(storage_.get(), other.storage_.get(),
                storage_words(symbols_, full_table_size_ + 2) * sizeof(uint32_t));
  }
}

ArithmeticModel& ArithmeticModel::operator=(const ArithmeticModel& other) {
  if (this != &other) *this = ArithmeticModel(other);
  return *this;
}

void ArithmeticModel::allocate() {
  const uint32_t cells = full_table_size_ + 2;
  storage_ = std::make_unique_for_overwrite<uint32_t[]>(storage_words(symbols_, cells));
  symbol_count_ = {storage_.get(), symbols_};
  distribution_ = {reinterpret_cast<uint16_t*>(storage_.get() + symbols_), symbols_};
  decoder_table_ = {distribution_.data() + symbols_, cells};
}

void ArithmeticModel::reset_counts() {
  pending_init_ = false;
  if (!storage_) allocate();
  // Every count 1, then the update that makes the distribution of those counts.
  std::memcpy(storage_.get(), fresh_state(symbols_),
              symbols_ * sizeof(uint32_t) + symbols_ * sizeof(uint16_t));
  total_count_ = symbols_;
  table_fresh_ = false;
  update_cycle_ = (symbols_ + 6) >> 1;
  symbols_until_update_ = update_cycle_;
  updated_ = false;
}

void ArithmeticModel::update() {
  total_count_ += update_cycle_;
  if (total_count_ > kSymbolMaxCount) {
    total_count_ = 0;
    for (auto& c : symbol_count_) {
      c = (c + 1) >> 1;
      total_count_ += c;
    }
  }
  const uint32_t scale = 0x80000000u / total_count_;
  uint32_t sum = 0;
  for (uint32_t k = 0; k < symbols_; ++k) {
    distribution_[k] = static_cast<uint16_t>((scale * sum) >> (31 - kSymbolLengthShift));
    sum += symbol_count_[k];
  }
  table_fresh_ = false;
  update_cycle_ = (5 * update_cycle_) >> 2;
  const uint32_t max_cycle = (symbols_ + 6) << 3;
  if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
  symbols_until_update_ = update_cycle_;
  updated_ = true;
}

void ArithmeticModel::set_likely() {
  const uint32_t* counts = symbol_count_.data();
  uint32_t best = 0;
  for (uint32_t k = 1; k < symbols_; ++k) {
    if (counts[k] > counts[best]) best = k;
  }
  // The test costs a multiply and a compare, a miss a mispredicted branch on top of the
  // search: it pays only for a symbol that comes most of the time.
  if (uint64_t{counts[best]} * kLikelyShareDenominator <
      uint64_t{total_count_} * kLikelyShareNumerator) {
    disable_likely();
    return;
  }
  likely_symbol_ = best;
  likely_low_ = distribution_[best];
  likely_high_ = best == last_symbol_ ? 0u : distribution_[best + 1];
}

void ArithmeticModel::build_table() {
  if (pending_init_) reset_counts();
  if (!updated_) {
    // One cell over the whole distribution: cell 0 brackets every symbol, cell 1 (a corrupt
    // stream's value beyond the distribution) the last one, as the full table's last cells do.
    decoder_table_[0] = 0;
    decoder_table_[1] = static_cast<uint16_t>(last_symbol_);
    decoder_table_[2] = static_cast<uint16_t>(last_symbol_);
    table_size_ = 1;
    table_shift_ = kSymbolLengthShift;
    table_fresh_ = true;
    disable_likely();
    return;
  }
  table_size_ = full_table_size_;
  table_shift_ = full_table_shift_;
  // Cell t holds the last symbol whose distribution value (shifted to cell resolution) lies
  // below t, i.e. the count of such symbols minus one. Counting through a histogram and a
  // prefix sum avoids the data-dependent branches of a fill loop.
  // The members are read into locals first: the table stores could otherwise alias them.
  uint16_t* table = decoder_table_.data();
  const uint16_t* dist = distribution_.data();
  const uint32_t symbols = symbols_;
  const uint32_t shift = table_shift_;
  const uint32_t cells = table_size_ + 2;
  std::fill(table, table + cells, uint16_t{0});
  for (uint32_t k = 0; k < symbols; ++k) ++table[(dist[k] >> shift) + 1];
  // Prefix sum of the histogram, minus one. It is most of the rebuild's time, so with SSE2 it
  // runs eight cells at a time; `carry` holds the count so far, minus one, in every lane.
  uint32_t t = 1;
  uint32_t below = 0;
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi16(-1);
  for (; t + 8 <= cells; t += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + t));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi16(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(table + t), v);
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);
  }
  below = (static_cast<uint32_t>(_mm_cvtsi128_si32(carry)) + 1u) & 0xFFFFu;
#endif
  for (; t < cells; ++t) {
    below += table[t];
    table[t] = static_cast<uint16_t>(below - 1);
  }
  table[0] = 0;
  table_fresh_ = true;
  set_likely();
}

}  // namespace laz::detail
