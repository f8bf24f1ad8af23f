// Round trips of random symbols, bits, raw bits and integers through the arithmetic encoder
// and decoder, plus the exact bytes the encoder ends a stream with.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "byte_streams.hpp"
#include "integer_compressor.hpp"

namespace laz::detail {
namespace {

enum class Op : uint8_t { Symbol, Bit, RawBits, Short, Int, Int64, Integer };

struct Step {
  Op op;
  uint32_t model;  // which model (or raw bit count, or context)
  uint64_t value;
  int32_t pred;
};

// Mixed streams exercise the interaction of the coding operations and carries.
std::vector<Step> make_steps(uint32_t seed, size_t n, uint32_t skew) {
  std::mt19937 engine(seed);
  auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  std::vector<Step> steps;
  steps.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t which = rng() % 7;
    Step s{static_cast<Op>(which), 0, 0, 0};
    switch (s.op) {
      case Op::Symbol: {
        s.model = rng() % 4;
        const uint32_t symbols = std::array<uint32_t, 4>{2, 16, 256, 2048}[s.model];
        // Skewed distributions make the models adapt, uniform ones stress the carries.
        s.value = skew != 0 && rng() % skew != 0 ? rng() % 3 : rng() % symbols;
        s.value %= symbols;
        break;
      }
      case Op::Bit:
        s.model = rng() % 2;
        s.value = skew != 0 ? (rng() % skew == 0) : (rng() & 1u);
        break;
      case Op::RawBits:
        s.model = 1 + rng() % 32;
        s.value = s.model == 32 ? rng() : rng() & ((1u << s.model) - 1u);
        break;
      case Op::Short:
        s.value = rng() & 0xFFFFu;
        break;
      case Op::Int:
        s.value = rng();
        break;
      case Op::Int64:
        s.value = (static_cast<uint64_t>(rng()) << 32) | rng();
        break;
      case Op::Integer: {
        s.model = rng() % 3;
        s.pred = static_cast<int32_t>(rng());
        const uint32_t spread = rng() % 4;
        const int32_t delta = spread == 0   ? static_cast<int32_t>(rng() % 3) - 1
                              : spread == 1 ? static_cast<int32_t>(rng() % 2001) - 1000
                              : spread == 2 ? static_cast<int32_t>(rng() % 2000001) - 1000000
                                            : static_cast<int32_t>(rng());
        s.value = static_cast<uint32_t>(s.pred) + static_cast<uint32_t>(delta);
        if (s.model == 1) {
          // The 16-bit compressor codes values in [0, 2^16).
          s.pred &= 0xFFFF;
          s.value &= 0xFFFFu;
        }
        break;
      }
    }
    steps.push_back(s);
  }
  return steps;
}

struct Models {
  std::vector<ArithmeticModel> symbols{ArithmeticModel(2), ArithmeticModel(16),
                                       ArithmeticModel(256), ArithmeticModel(2048)};
  std::vector<BitModel> bits{BitModel(), BitModel()};
  std::vector<IntegerCompressor> integers{IntegerCompressor(32, 3), IntegerCompressor(16, 3),
                                          IntegerCompressor(32, 3, 8, 0)};
};

std::vector<uint8_t> encode(const std::vector<Step>& steps) {
  std::vector<uint8_t> out;
  VectorSink sink{&out};
  ArithmeticEncoder<VectorSink> enc(sink);
  Models m;
  for (const Step& s : steps) {
    switch (s.op) {
      case Op::Symbol:
        enc.encode_symbol(m.symbols[s.model], static_cast<uint32_t>(s.value));
        break;
      case Op::Bit:
        enc.encode_bit(m.bits[s.model], static_cast<uint32_t>(s.value));
        break;
      case Op::RawBits:
        enc.write_bits(s.model, static_cast<uint32_t>(s.value));
        break;
      case Op::Short:
        enc.write_short(static_cast<uint16_t>(s.value));
        break;
      case Op::Int:
        enc.write_int(static_cast<uint32_t>(s.value));
        break;
      case Op::Int64:
        enc.write_int64(s.value);
        break;
      case Op::Integer: {
        // 16-bit compressors code values modulo 2^16.
        auto& ic = m.integers[s.model];
        ic.compress(enc, s.pred, static_cast<int32_t>(static_cast<uint32_t>(s.value)), 1);
        break;
      }
    }
  }
  enc.done();
  return out;
}

void decode_and_check(const std::vector<Step>& steps, const std::vector<uint8_t>& bytes) {
  MemorySource src{bytes.data(), bytes.data() + bytes.size()};
  ArithmeticDecoder<MemorySource> dec(src);
  dec.init();
  Models m;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    uint64_t got = 0;
    const uint64_t want = s.value;
    switch (s.op) {
      case Op::Symbol:
        got = dec.decode_symbol(m.symbols[s.model]);
        break;
      case Op::Bit:
        got = dec.decode_bit(m.bits[s.model]);
        break;
      case Op::RawBits:
        got = dec.read_bits(s.model);
        break;
      case Op::Short:
        got = dec.read_short();
        break;
      case Op::Int:
        got = dec.read_int();
        break;
      case Op::Int64:
        got = dec.read_int64();
        break;
      case Op::Integer: {
        auto& ic = m.integers[s.model];
        got = static_cast<uint32_t>(ic.decompress(dec, s.pred, 1));
        break;
      }
    }
    ASSERT_EQ(got, want) << "step " << i << " op " << static_cast<int>(s.op);
  }
  // The decoder reads exactly the bytes the encoder wrote, no more.
  EXPECT_FALSE(src.overrun);
}

TEST(Arithmetic, RoundTripsMixedStreams) {
  const struct {
    uint32_t seed;
    size_t steps;
    uint32_t skew;
  } kCases[] = {
      {1, 1, 0}, {2, 10, 0}, {3, 1000, 0}, {4, 100000, 0}, {5, 100000, 8}, {6, 300000, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << " steps " << c.steps);
    const auto steps = make_steps(c.seed, c.steps, c.skew);
    const auto bytes = encode(steps);
    decode_and_check(steps, bytes);
  }
}

TEST(Arithmetic, CorrectionsOfEveryBitLengthRoundTrip) {
  // Corrections at both ends of every bit length k (the largest, 2^k, and the smallest,
  // -(2^k - 1), of each), through compressors that code k <= bits_high with one model and
  // larger k partly raw; INT32_MIN is the one 32-bit correction.
  std::vector<int32_t> corrections{0, 1, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1};
  for (uint32_t k = 1; k < 32; ++k) {
    const uint32_t top = 1u << k;
    for (uint32_t c : {top, top - 1, top + 1, 0u - top, 0u - top + 1, 0u - top + 2}) {
      corrections.push_back(static_cast<int32_t>(c));
    }
  }
  for (const int32_t pred : {0, 12345, -7, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(testing::Message() << "prediction " << pred);
    std::vector<uint8_t> out;
    {
      VectorSink sink{&out};
      ArithmeticEncoder<VectorSink> enc(sink);
      IntegerCompressor high8(32, 2);
      IntegerCompressor high11(32, 1, 11);
      for (const int32_t c : corrections) {
        const auto real =
            static_cast<int32_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(c));
        high8.compress(enc, pred, real, 1);
        high11.compress(enc, pred, real);
      }
      enc.done();
    }
    MemorySource src{out.data(), out.data() + out.size()};
    ArithmeticDecoder<MemorySource> dec(src);
    dec.init();
    IntegerCompressor high8(32, 2);
    IntegerCompressor high11(32, 1, 11);
    for (const int32_t c : corrections) {
      const auto real =
          static_cast<int32_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(c));
      ASSERT_EQ(high8.decompress(dec, pred, 1), real) << "correction " << c;
      ASSERT_EQ(high11.decompress(dec, pred), real) << "correction " << c;
    }
    EXPECT_FALSE(src.overrun);
  }
}

TEST(Arithmetic, EmptyStreamIsFourBytes) {
  // Nothing coded: the interval is wide, so the end writes one byte plus three zeros.
  std::vector<uint8_t> out;
  VectorSink sink{&out};
  ArithmeticEncoder<VectorSink> enc(sink);
  enc.done();
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
}

TEST(Arithmetic, LongRunsOfCertainBitsRoundTrip) {
  // A model driven to near-certainty makes long runs without output, then a rare symbol:
  // the carry path and the buffer flushing get exercised.
  std::vector<uint32_t> bits(2'000'000, 1);
  for (size_t i = 0; i < bits.size(); i += 99'991) bits[i] = 0;
  std::vector<uint8_t> out;
  {
    VectorSink sink{&out};
    ArithmeticEncoder<VectorSink> enc(sink);
    BitModel m;
    for (uint32_t b : bits) enc.encode_bit(m, b);
    enc.done();
  }
  MemorySource src{out.data(), out.data() + out.size()};
  ArithmeticDecoder<MemorySource> dec(src);
  dec.init();
  BitModel m;
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(dec.decode_bit(m), bits[i]) << i;
  EXPECT_FALSE(src.overrun);
}

TEST(Arithmetic, CopiedModelCodesOnLikeItsOriginal) {
  // A copy carries the counts, the distribution and the update state: swapping a model for a
  // copy of itself midway (also through an assignment over a model of another size) changes
  // no coded byte.
  std::mt19937 engine(11);
  std::vector<uint32_t> symbols(20000);
  for (auto& s : symbols) s = static_cast<uint32_t>((engine() % 256) / (1 + engine() % 8));
  const auto encode_with = [&](bool copy_midway) {
    std::vector<uint8_t> out;
    VectorSink sink{&out};
    ArithmeticEncoder<VectorSink> enc(sink);
    ArithmeticModel m(256);
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (copy_midway && i == symbols.size() / 2) {
        const ArithmeticModel copy(m);
        m = ArithmeticModel(300);
        m = copy;
      }
      enc.encode_symbol(m, symbols[i]);
    }
    enc.done();
    return out;
  };
  EXPECT_EQ(encode_with(true), encode_with(false));
}

TEST(Arithmetic, DominantSymbolsRoundTripWhereverTheyLie) {
  // The decoder tests a model's dominant symbol before searching its table: the first, a
  // middle and the last symbol (whose interval ends at the full length) each dominate for a
  // while, then another one takes over, with rare other symbols in between.
  const struct {
    uint32_t symbols;
    uint32_t first;   // dominant in the first half
    uint32_t second;  // dominant in the second half
    uint32_t rare;    // one symbol in `rare` is another one
  } kCases[] = {
      {2, 1, 0, 7},     {2, 0, 1, 3},     {5, 4, 2, 2},     {33, 32, 0, 20},     {33, 16, 32, 5},
      {64, 0, 63, 100}, {256, 255, 1, 9}, {516, 515, 1, 4}, {2048, 7, 2047, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "symbols " << c.symbols << " dominant " << c.first << " then " << c.second);
    std::mt19937 engine(c.symbols + c.first);
    std::vector<uint32_t> symbols(40000);
    for (size_t i = 0; i < symbols.size(); ++i) {
      const uint32_t dominant = i < symbols.size() / 2 ? c.first : c.second;
      symbols[i] = engine() % c.rare == 0 ? static_cast<uint32_t>(engine() % c.symbols) : dominant;
    }
    std::vector<uint8_t> out;
    {
      VectorSink sink{&out};
      ArithmeticEncoder<VectorSink> enc(sink);
      ArithmeticModel m(c.symbols);
      for (size_t i = 0; i < symbols.size(); ++i) {
        if (i == symbols.size() / 4) m.init();  // a reset while the likely symbol is set
        enc.encode_symbol(m, symbols[i]);
      }
      enc.done();
    }
    MemorySource src{out.data(), out.data() + out.size()};
    ArithmeticDecoder<MemorySource> dec(src);
    dec.init();
    ArithmeticModel m(c.symbols);
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (i == symbols.size() / 4) m.init();
      if (i == symbols.size() * 3 / 4) {
        const ArithmeticModel copy(m);  // a copy decodes on like its original
        m = copy;
      }
      ASSERT_EQ(dec.decode_symbol(m), symbols[i]) << "symbol " << i;
    }
    EXPECT_FALSE(src.overrun);
  }
}

TEST(Arithmetic, CorruptStreamStaysInBounds) {
  // Garbage decodes to garbage, but symbols stay within their alphabets.
  std::mt19937 engine(7);
  std::vector<uint8_t> junk(4096);
  for (auto& b : junk) b = static_cast<uint8_t>(engine());
  for (uint32_t fill : {0x00u, 0xFFu}) {
    std::vector<uint8_t> bytes = junk;
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(fill);
    MemorySource src{bytes.data(), bytes.data() + bytes.size()};
    ArithmeticDecoder<MemorySource> dec(src);
    dec.init();
    ArithmeticModel big(300);
    ArithmeticModel small(5);
    IntegerCompressor ic(32, 1);
    for (int i = 0; i < 20000; ++i) {
      ASSERT_LT(dec.decode_symbol(big), 300u);
      ASSERT_LT(dec.decode_symbol(small), 5u);
      (void)ic.decompress(dec, 0);
    }
    // Garbage can also make a model's last symbol dominant, whose interval the decoder then
    // tests first; a value past the interval's end still decodes to some symbol in bounds.
    ArithmeticModel last(4);
    for (int i = 0; i < 20000; ++i) ASSERT_LT(dec.decode_symbol(last), 4u);
  }
}

}  // namespace
}  // namespace laz::detail
