// LASzip's arithmetic encoder, a template on its byte sink. Its output, including the bytes
// `done` appends, is bit-exact with the reference compressor.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "arithmetic_model.hpp"

namespace laz::detail {

// How an encoder makes sure a coding step has room for the bytes it writes.
enum class EncoderRoom : int {
  kEveryStep,  // checked before every step
  // Made by the caller before each record (make_room()): for loops whose records are known to
  // take at most kRecordRoom bytes, so that the steps need no check of their own.
  kPerRecord,
};

// The bytes not yet handed to the sink (the last ones may still take a carry). Held apart from
// the coder so that the rare paths that flush or grow it never need the coder's address.
template <class Sink>
struct EncoderStore {
  Sink* sink = nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
};

template <class Sink, EncoderRoom kRoom = EncoderRoom::kEveryStep>
class ArithmeticEncoder {
 public:
  // The room make_room() leaves: a coding step writes at most 3 bytes (the interval it leaves
  // is at least 2^5 long) and stores 4; a record of POINT10, GPSTIME11 and RGB12 v2 items takes
  // at most 41 steps, and a point at most 12 steps in any one POINT14 layer. Four times the
  // larger bound.
  static constexpr size_t kRecordRoom = 512;

  explicit ArithmeticEncoder(Sink& sink) : owned_(std::make_unique<EncoderStore<Sink>>()) {
    store_ = owned_.get();
    store_->sink = &sink;
    store_->size = kBufferSize;
    store_->buffer = std::make_unique<uint8_t[]>(kBufferSize);
    out_ = store_->buffer.get();
    end_ = out_ + kBufferSize;
  }

  // Continues the stream of `from` (which must not code until `from.resume(*this)`). Hot loops
  // code with such a copy held in locals: nothing else can point at it, so the coder state
  // stays in registers instead of being reloaded after every byte written.
  struct Continue {};
  template <EncoderRoom kFrom>
  ArithmeticEncoder(Continue, const ArithmeticEncoder<Sink, kFrom>& from)
      : store_(from.store_),
        out_(from.out_),
        end_(from.end_),
        base_(from.base_),
        length_(from.length_) {}
  // Takes the stream back from a copy made with Continue.
  template <EncoderRoom kFrom>
  void resume(const ArithmeticEncoder<Sink, kFrom>& copy) {
    out_ = copy.out_;
    end_ = copy.end_;
    base_ = copy.base_;
    length_ = copy.length_;
  }

  // Room for the steps of one record (see kRecordRoom).
  [[gnu::always_inline]] void make_room() {
    if (static_cast<size_t>(end_ - out_) < kRecordRoom) [[unlikely]] {
      const Span span = flush(*store_, out_, kRecordRoom);
      out_ = span.out;
      end_ = span.end;
    }
  }

  [[gnu::always_inline]] void encode_bit(BitModel& m, uint32_t bit) {
    const uint32_t x = m.bit_0_prob_ * (length_ >> kBitLengthShift);
    const uint32_t init_base = base_;
    // Selects rather than branches: the bit is as unpredictable as the model is good.
    base_ += bit != 0 ? x : 0u;
    length_ = bit != 0 ? length_ - x : x;
    m.bit_0_count_ += bit == 0 ? 1u : 0u;
    if (init_base > base_) [[unlikely]]
      propagate_carry(out_);
    renormalize_if_needed();
    if (--m.bits_until_update_ == 0) m.update();
  }

  [[gnu::always_inline]] void encode_symbol(ArithmeticModel& m, uint32_t sym) {
    if (m.pending_init_) [[unlikely]]
      m.reset_counts();
    const uint32_t init_base = base_;
    const uint16_t* dist = m.distribution_.data();
    if (sym == m.last_symbol_) {
      const uint32_t x = dist[sym] * (length_ >> kSymbolLengthShift);
      base_ += x;
      length_ -= x;
    } else {
      length_ >>= kSymbolLengthShift;
      const uint32_t x = dist[sym] * length_;
      base_ += x;
      length_ = dist[sym + 1] * length_ - x;
    }
    if (init_base > base_) [[unlikely]]
      propagate_carry(out_);
    renormalize_if_needed();
    ++m.symbol_count_[sym];
    if (--m.symbols_until_update_ == 0) m.update();
  }

  // The low `bits` (1..32) of `value`, coded with a flat distribution.
  [[gnu::always_inline]] void write_bits(uint32_t bits, uint32_t value) {
    if (bits > 19) {
      write_short(static_cast<uint16_t>(value & 0xFFFFu));
      value >>= 16;
      bits -= 16;
    }
    const uint32_t init_base = base_;
    length_ >>= bits;
    base_ += value * length_;
    if (init_base > base_) [[unlikely]]
      propagate_carry(out_);
    renormalize_if_needed();
  }

  [[gnu::always_inline]] void write_short(uint16_t v) {
    const uint32_t init_base = base_;
    length_ >>= 16;
    base_ += static_cast<uint32_t>(v) * length_;
    if (init_base > base_) [[unlikely]]
      propagate_carry(out_);
    renormalize_if_needed();
  }

  [[gnu::always_inline]] void write_int(uint32_t v) {
    write_short(static_cast<uint16_t>(v & 0xFFFFu));
    write_short(static_cast<uint16_t>(v >> 16));
  }

  [[gnu::always_inline]] void write_int64(uint64_t v) {
    write_int(static_cast<uint32_t>(v));
    write_int(static_cast<uint32_t>(v >> 32));
  }

  // Ends the stream: settles the interval, flushes, and appends the two or three zero bytes
  // the decoder reads ahead, exactly as the reference does.
  void done() {
    const uint32_t init_base = base_;
    bool another_byte = true;
    if (length_ > 2 * kMinLength) {
      base_ += kMinLength;
      length_ = kMinLength >> 1;
    } else {
      base_ += kMinLength >> 1;
      length_ = kMinLength >> 9;
      another_byte = false;
    }
    if (init_base > base_) propagate_carry(out_);
    // length_ is below kMinLength here, so this writes one or two bytes.
    renormalize_if_needed();
    uint8_t* buffer = store_->buffer.get();
    const size_t n = static_cast<size_t>(out_ - buffer);
    Sink& sink = *store_->sink;
    if (n != 0) sink.put_bytes(buffer, n);
    sink.put_byte(0);
    sink.put_byte(0);
    if (another_byte) sink.put_byte(0);
    out_ = buffer;
    base_ = 0;
    length_ = kMaxLength;
  }

  Sink& sink() { return *store_->sink; }

 private:
  static constexpr size_t kBufferSize = 1u << 16;
  // Bytes written at once by a renormalization (of which it keeps 0-3).
  static constexpr size_t kWriteAhead = 4;

  // Rare (a carry out of the 32-bit base): kept out of the inlined coding steps. A carry stops
  // at the first byte before `out` that is not 0xFF; flush() always keeps such a byte.
  [[gnu::noinline]] static void propagate_carry(uint8_t* out) {
    uint8_t* p = out - 1;
    while (*p == 0xFF) {
      *p = 0;
      --p;
    }
    ++*p;
  }

  // After a coding step: writes the top bytes of base_ that leave the interval, as many (0-3)
  // as bring length_ back to at least kMinLength. All four bytes are stored and the pointer
  // advanced by the count, so nothing branches on the count, which the coder makes
  // unpredictable. (A valid step never leaves length_ at zero, so the count is at most 3.)
  [[gnu::always_inline]] void renormalize_if_needed() {
    if constexpr (kRoom == EncoderRoom::kEveryStep) {
      if (static_cast<size_t>(end_ - out_) < kWriteAhead) [[unlikely]] {
        const Span span = flush(*store_, out_, kWriteAhead);
        out_ = span.out;
        end_ = span.end;
      }
    }
    // (| 1: length_ is never zero, and this spares the zero case of counting leading zeros.)
    const uint32_t bytes = static_cast<uint32_t>(std::countl_zero(length_ | 1u)) >> 3;
    uint32_t top = base_;
    if constexpr (std::endian::native == std::endian::little) top = __builtin_bswap32(top);
    std::memcpy(out_, &top, 4);
    out_ += bytes;
    base_ = static_cast<uint32_t>(static_cast<uint64_t>(base_) << (8 * bytes));
    length_ <<= 8 * bytes;
  }

  struct Span {
    uint8_t* out;
    uint8_t* end;
  };

  // Hands everything before the last byte that can still absorb a carry to the sink, and
  // returns where coding continues and the end of the room for it (at least `needed` bytes).
  [[gnu::noinline]] static Span flush(EncoderStore<Sink>& store, uint8_t* out, size_t needed) {
    uint8_t* buffer = store.buffer.get();
    uint8_t* keep = out - 1;
    while (keep > buffer && *keep == 0xFF) --keep;
    const size_t n = static_cast<size_t>(keep - buffer);
    if (n != 0) {
      store.sink->put_bytes(buffer, n);
      std::memmove(buffer, keep, static_cast<size_t>(out - keep));
      out -= n;
    }
    // Too few bytes could be handed on (a long run of 0xFF bytes): grow instead of dropping
    // a carry target.
    const size_t used = static_cast<size_t>(out - buffer);
    if (store.size - used < needed) {
      size_t size = store.size * 2;
      while (size - used < needed) size *= 2;
      auto bigger = std::make_unique<uint8_t[]>(size);
      std::memcpy(bigger.get(), buffer, used);
      store.buffer = std::move(bigger);
      store.size = size;
    }
    return Span{store.buffer.get() + used, store.buffer.get() + store.size};
  }

  template <class, EncoderRoom>
  friend class ArithmeticEncoder;

  std::unique_ptr<EncoderStore<Sink>> owned_;  // empty in a copy made with Continue
  EncoderStore<Sink>* store_ = nullptr;
  uint8_t* out_ = nullptr;
  uint8_t* end_ = nullptr;
  uint32_t base_ = 0;
  uint32_t length_ = kMaxLength;
};

}  // namespace laz::detail
