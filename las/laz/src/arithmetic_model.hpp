// The adaptive probability models of LASzip's arithmetic coder: a multi-symbol model and a
// binary model. Both coders must update them identically, so the update rules live here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace laz::detail {

template <class Source>
class ArithmeticDecoder;
enum class EncoderRoom;
template <class Sink, EncoderRoom>
class ArithmeticEncoder;

// Precision of the coder: the interval length stays in [kMinLength, 2^32).
inline constexpr uint32_t kMinLength = 0x01000000u;
inline constexpr uint32_t kMaxLength = 0xFFFFFFFFu;
// Multi-symbol models keep their cumulative distribution in 15 bits, binary models in 13.
inline constexpr uint32_t kSymbolLengthShift = 15;
inline constexpr uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
inline constexpr uint32_t kBitLengthShift = 13;
inline constexpr uint32_t kBitMaxCount = 1u << kBitLengthShift;

// Adaptive model over `symbols` symbols (2..2048). The counts are halved when they grow too
// large and the distribution is rebuilt on an update cycle that lengthens as the model settles.
class ArithmeticModel {
 public:
  explicit ArithmeticModel(uint32_t symbols);
  ArithmeticModel(const ArithmeticModel& other);
  ArithmeticModel(ArithmeticModel&&) noexcept = default;
  ArithmeticModel& operator=(const ArithmeticModel& other);
  ArithmeticModel& operator=(ArithmeticModel&&) noexcept = default;
  ~ArithmeticModel() = default;

  // Back to the state right after construction (what a new chunk starts from). Costs nothing
  // here: the counts are reset when the model is next used, so that a chunk pays only for the
  // models it uses (a chunk start resets hundreds of models, most of them never used).
  void init() {
    pending_init_ = true;
    table_fresh_ = false;
    disable_likely();
  }
  uint32_t symbols() const { return symbols_; }

 private:
  template <class Source>
  friend class ArithmeticDecoder;
  template <class Sink, EncoderRoom>
  friend class ArithmeticEncoder;

  // The reset init() put off.
  void reset_counts();
  void update();
  // Makes the decoder's lookup table current (only decoders need it), after the reset init()
  // put off. The decoder calls it before every use of a model whose table is not fresh, which
  // covers a pending reset at no extra cost. Until the model's first update after a reset the
  // table is a single cell: the decoder bisects all symbols, which finds the same symbol as a
  // full table does, and a model used only a few times in a chunk (most models of a chunk of
  // a few points, or of varied data) never pays for building its full table.
  void build_table();
  // Makes the block and points the spans into it.
  void allocate();
  // Chooses the likely symbol from the counts (with the table: the decoder's part).
  void set_likely();
  // No likely symbol: the decoder's test of it never succeeds.
  void disable_likely() {
    likely_symbol_ = 0;
    likely_low_ = 1;
    likely_high_ = 1;
  }

  uint32_t symbols_;
  uint32_t last_symbol_;
  uint32_t full_table_size_ = 0;
  uint32_t full_table_shift_ = 0;
  uint32_t table_size_ = 0;  // of the table in use: full, or 1 before the first update
  uint32_t table_shift_ = 0;
  bool table_fresh_ = false;
  bool pending_init_ = false;
  bool updated_ = false;  // updated since the last reset: the full table pays off
  uint32_t total_count_ = 0;
  uint32_t update_cycle_ = 0;
  uint32_t symbols_until_update_ = 0;
  // The most frequent symbol when it is frequent enough that the decoder tests it before
  // searching the table: its distribution value and the next one (0 for the last symbol, whose
  // interval ends at the coder's full length). Only a shortcut of the search, set with the
  // table; the symbol found is the same.
  uint32_t likely_symbol_ = 0;
  uint32_t likely_low_ = 1;
  uint32_t likely_high_ = 1;
  // One block per model, made at its first use: the counts, the distribution and the
  // decoder's table (an allocation each cost more than the reset of a fresh model).
  std::unique_ptr<uint32_t[]> storage_;
  std::span<uint32_t> symbol_count_;
  std::span<uint16_t> distribution_;  // 15-bit values
  // Symbols fit 16 bits; narrow cells keep the tables of the many hot models in L1.
  std::span<uint16_t> decoder_table_;  // full_table_size_ + 2 cells
};

// Adaptive model of one binary decision.
class BitModel {
 public:
  BitModel() { init(); }

  void init() {
    bit_0_count_ = 1;
    bit_count_ = 2;
    bit_0_prob_ = 1u << (kBitLengthShift - 1);
    update_cycle_ = 4;
    bits_until_update_ = 4;
  }

 private:
  template <class Source>
  friend class ArithmeticDecoder;
  template <class Sink, EncoderRoom>
  friend class ArithmeticEncoder;

  void update() {
    bit_count_ += update_cycle_;
    if (bit_count_ > kBitMaxCount) {
      bit_count_ = (bit_count_ + 1) >> 1;
      bit_0_count_ = (bit_0_count_ + 1) >> 1;
      if (bit_0_count_ == bit_count_) ++bit_count_;
    }
    const uint32_t scale = 0x80000000u / bit_count_;
    bit_0_prob_ = (bit_0_count_ * scale) >> (31 - kBitLengthShift);
    update_cycle_ = (5 * update_cycle_) >> 2;
    if (update_cycle_ > 64) update_cycle_ = 64;
    bits_until_update_ = update_cycle_;
  }

  uint32_t bit_0_count_ = 1;
  uint32_t bit_count_ = 2;
  uint32_t bit_0_prob_ = 0;
  uint32_t update_cycle_ = 4;
  uint32_t bits_until_update_ = 4;
};

}  // namespace laz::detail
