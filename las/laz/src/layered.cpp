// Layered chunk decoder and encoder: split a chunk into the items' layers (or gather them), and
// run the item codecs point by point in a loop compiled for the record's item combination.
#include "layered.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "byte_streams.hpp"
#include "field_byte14.hpp"
#include "field_point14.hpp"
#include "field_rgb14.hpp"
#include "field_wavepacket14.hpp"

namespace laz::detail {
namespace {

// The chunk head is the first record stored whole, then this 4-byte point count, then one 4-byte
// size per layer; head_size() adds these up.
constexpr size_t kCountBytes = 4;
constexpr size_t kLayerSizeBytes = 4;

// Which optional items follow POINT14: a compile-time choice of the per-point loop.
enum class Colour { kNone, kRgb, kRgbNir };

// Where each item sits in the record, and which items there are.
struct ItemPlan {
  // Filled by plan_items: record_length is the sum of the item sizes, each offset is where that
  // item starts within a record, and a version keeps its default of 3 when its item is absent.
  uint16_t record_length = 0;
  uint16_t point_version = 3;
  Colour colour = Colour::kNone;
  uint16_t colour_version = 3;
  size_t colour_offset = 0;
  bool wave = false;
  uint16_t wave_version = 3;
  size_t wave_offset = 0;
  bool bytes = false;
  // The BYTE14 item's declared size; plan_items refuses a size of 0, so a planned BYTE14 item has
  // at least one byte.
  uint16_t byte_count = 0;
  uint16_t bytes_version = 3;
  size_t bytes_offset = 0;
  // The items in record (and layer) order; POINT14 first.
  std::vector<LazItem> order;
};

// The point format an item list stands for, for messages: 6, plus colour (7), NIR (8), wave packets
// (9, 10).
int point_format_of(std::span<const LazItem> items) {
  // Example: POINT14, RGBNIR14 and WAVEPACKET14 give 10; POINT14 with RGB14 gives 7; an empty list
  // gives 6.
  bool rgb = false;
  bool nir = false;
  bool wave = false;
  for (const LazItem& item : items) {
    rgb = rgb || item.type == kItemRgb14;
    nir = nir || item.type == kItemRgbNir14;
    wave = wave || item.type == kItemWavePacket14;
  }
  if (wave) return nir ? 10 : 9;
  return nir ? 8 : (rgb ? 7 : 6);
}

// Walks the items in record order, adding up their sizes into offsets. It refuses a list that does
// not start with POINT14, any version other than 3 or 4, an unknown type, a second item of a kind,
// a size other than the fixed one, or a record longer than 65535 bytes. Example: POINT14 then
// RGB14 gives colour_offset == kPoint14Size and record_length == kPoint14Size + 6.
Result<ItemPlan> plan_items(std::span<const LazItem> items) {
  ItemPlan plan;
  const auto refuse = [&items] {
    return laszip_error(fmt::format("Point format {} is not supported", point_format_of(items)));
  };
  // An empty list is refused here, so items.front() is only read when there is one.
  if (items.empty() || items.front().type != kItemPoint14) return refuse();
  size_t offset = 0;
  bool point_seen = false;
  for (const LazItem& item : items) {
    // The version is checked before the type, so an unknown item with a bad version gets the
    // version message.
    if (item.version != 3 && item.version != 4) {
      return laszip_error(fmt::format("Item {} with compression version: {} is not supported",
                                      item_type_name(item.type), item.version));
    }
    // Set from the plan as it was before this item, so a second item of the same kind is caught.
    bool duplicate = false;
    // Defaults to the declared size; every accepted type below replaces it with the size that type
    // must have.
    uint16_t expected_size = item.size;
    switch (item.type) {
      case kItemPoint14:
        duplicate = point_seen;
        point_seen = true;
        plan.point_version = item.version;
        expected_size = kPoint14Size;
        break;
      case kItemRgb14:
      case kItemRgbNir14:
        // RGB14 and RGBNIR14 share one colour slot, so having both counts as a duplicate.
        duplicate = plan.colour != Colour::kNone;
        plan.colour = item.type == kItemRgb14 ? Colour::kRgb : Colour::kRgbNir;
        plan.colour_version = item.version;
        plan.colour_offset = offset;
        expected_size = item.type == kItemRgb14 ? 6 : 8;
        break;
      case kItemWavePacket14:
        duplicate = plan.wave;
        plan.wave = true;
        plan.wave_version = item.version;
        plan.wave_offset = offset;
        expected_size = 29;
        break;
      case kItemByte14:
        duplicate = plan.bytes;
        plan.bytes = true;
        plan.byte_count = item.size;
        plan.bytes_version = item.version;
        plan.bytes_offset = offset;
        // A declared size of 0 is mapped to 1, so it fails the size check below.
        expected_size = item.size == 0 ? 1 : item.size;
        break;
      default:
        return laszip_error(fmt::format("Item {} with compression version: {} is not supported",
                                        item_type_name(item.type), item.version));
    }
    // The message names the point format, not the item that failed.
    if (duplicate || item.size != expected_size) return refuse();
    offset += item.size;
    plan.order.push_back(item);
  }
  // offset is a size_t, so a sum past 65535 is caught here before it is narrowed.
  if (offset > UINT16_MAX) return refuse();
  plan.record_length = static_cast<uint16_t>(offset);
  return plan;
}

// The one error used for every short or inconsistent input: too few bytes, a wrong layer count, or
// more points asked for than remain.
Error truncated() { return Error{Error::Kind::Io, "failed to fill whole buffer"}; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Decoder

struct LayeredChunkDecoder::State {
  // Only the decoders of present items are built. `sources` then gets one MemorySource pointer per
  // layer in file order, and the per-layer vectors are sized to match. These pointers point into
  // this State, which stays on the heap.
  explicit State(const ItemPlan& p) : plan(p), point(p.point_version) {
    if (plan.colour == Colour::kRgb) rgb.emplace(plan.colour_version);
    if (plan.colour == Colour::kRgbNir) rgbnir.emplace(plan.colour_version);
    if (plan.wave) wave.emplace(plan.wave_version);
    if (plan.bytes) bytes.emplace(plan.byte_count, plan.bytes_version);
    for_each_layer(
        [&](auto& decoder, size_t layer) { sources.push_back(&decoder.layer_source(layer)); });
    layer_sizes.resize(sources.size());
    window_offset.resize(sources.size());
    window_begin.resize(sources.size());
  }

  // Calls f(item decoder, its layer) for every layer, in file order.
  template <class F>
  void for_each_layer(F&& f) {
    // Visits layers 0 to layer_count() - 1 of one item decoder.
    const auto each = [&](auto& decoder) {
      for (size_t layer = 0; layer < decoder.layer_count(); ++layer) f(decoder, layer);
    };
    // plan.order holds only the types plan_items accepted, so the default case never runs, and
    // each optional dereferenced here is engaged.
    for (const LazItem& item : plan.order) {
      switch (item.type) {
        case kItemPoint14:
          each(point);
          break;
        case kItemRgb14:
          each(*rgb);
          break;
        case kItemRgbNir14:
          each(*rgbnir);
          break;
        case kItemWavePacket14:
          each(*wave);
          break;
        case kItemByte14:
          each(*bytes);
          break;
        default:
          break;
      }
    }
  }

  // Hands the layers to the item decoders: `where(k)` is the span of layer k's bytes there are
  // (all of them, or a window's; it may end past the layer). The sizes were checked against the
  // chunk.
  template <class Where>
  void set_layers(const Where& where) {
    // k is the layer's index across all items; it indexes layer_sizes, sources and the window
    // vectors.
    size_t k = 0;
    for_each_layer([&](auto& decoder, size_t layer) {
      const std::span<const uint8_t> there = where(k);
      // The decoder is told the layer's full size, while its source ends at whichever comes first,
      // the bytes present or the layer's end; a window shorter than the layer is extended later by
      // continue_layer.
      decoder.set_layer(layer, there.data(), layer_sizes[k]);
      sources[k]->end = there.data() + std::min<uint64_t>(there.size(), layer_sizes[k]);
      // A new window starts at the layer's first byte.
      window_offset[k] = 0;
      window_begin[k] = there.data();
      ++k;
    });
  }

  // Example: a 34-byte record with 3 layers gives a head of 34 + 4 + 3 * 4 = 50 bytes.
  size_t head_size() const {
    return plan.record_length + kCountBytes + layer_total() * kLayerSizeBytes;
  }

  // Reads the point count and the layer sizes (into `sizes`) of a head (head_size() bytes);
  // returns the count and the bytes of all layers.
  Result<std::pair<uint32_t, uint64_t>> read_head(const uint8_t* head,
                                                  std::vector<uint32_t>& sizes) const {
    // The count sits right after the first record.
    const uint32_t count = load_u32(head + plan.record_length);
    // The head always carries the first record, so a chunk declaring no points is malformed.
    if (count == 0) {
      return tl::unexpected(Error{Error::Kind::Io, "layered chunk declares no points"});
    }
    const uint8_t* stored = head + plan.record_length + kCountBytes;
    sizes.resize(sources.size());
    uint64_t data_size = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      sizes[k] = load_u32(stored + k * kLayerSizeBytes);
      // Summed in 64 bits, so the 32-bit sizes cannot overflow the total.
      data_size += sizes[k];
    }
    return std::pair{count, data_size};
  }

  // Clears the per-chunk bookkeeping, so a failed begin leaves no points to decode and no
  // coordinate state from an earlier chunk.
  void reset_chunk() {
    remaining = 0;
    first_pending = false;
    chunk_bytes = 0;
    coordinates_known = false;
    z_known = false;
    known = 0;
    cursor = 0;
  }

  // Starts a chunk from its head (`head` holds at least that) in a chunk of at most
  // `chunk_limit` bytes; `where(k)` gives the span of layer k's bytes there are, once the sizes
  // are read.
  template <class Where>
  Result<uint32_t> begin(std::span<const uint8_t> head, uint64_t chunk_limit, const Where& where) {
    // Reset first, so that every early return below leaves remaining at 0.
    reset_chunk();
    const size_t data_at = head_size();
    // Checking chunk_limit >= data_at first keeps the subtraction below from wrapping.
    if (head.size() < data_at || chunk_limit < data_at) return tl::unexpected(truncated());
    auto read = read_head(head.data(), layer_sizes);
    if (!read) return tl::unexpected(read.error());
    const auto [count, data_size] = *read;
    // Compared as a difference, so data_at + data_size cannot overflow.
    if (data_size > chunk_limit - data_at) return tl::unexpected(truncated());
    // The layers are handed to the decoders before the items are started from the first record.
    set_layers(where);
    init_items(head.data());
    // The first record is not decoded; it is delivered verbatim by the first decode() call, so the
    // caller's head must stay valid until then.
    first_record = head.data();
    first_pending = true;
    remaining = count;
    // Example: a 50-byte head and layers totalling 1000 bytes give a 1050-byte chunk.
    chunk_bytes = data_at + static_cast<size_t>(data_size);
    return count;
  }

  // This depends only on which item decoders exist, so it is fixed once State is built.
  size_t layer_total() const {
    size_t total = point.layer_count();
    if (rgb) total += rgb->layer_count();
    if (rgbnir) total += rgbnir->layer_count();
    if (wave) total += wave->layer_count();
    if (bytes) total += bytes->layer_count();
    return total;
  }

  void init_items(const uint8_t* first) {
    // POINT14 reads the first record and returns the context that the other items start their
    // channel state from.
    const uint32_t context = point.init(first);
    if (rgb) rgb->init(first + plan.colour_offset, context);
    if (rgbnir) rgbnir->init(first + plan.colour_offset, context);
    if (wave) wave->init(first + plan.wave_offset, context);
    if (bytes) bytes->init(first + plan.bytes_offset, context);
  }

  // An overrun in any item fails the whole batch.
  bool overrun() const {
    return point.overrun() || (rgb && rgb->overrun()) || (rgbnir && rgbnir->overrun()) ||
           (wave && wave->overrun()) || (bytes && bytes->overrun());
  }

  // kKnown: the coordinates and steps of these points were decoded first. Item after item over
  // all the points: each item decodes layers of its own, and the only thing it takes from another
  // is the context POINT14 hands on for each point.
  template <bool kKnown, Colour kColour, bool kWave, bool kBytes>
  void decode_points(uint8_t* out, size_t count) {
    // POINT14 runs first over all count points, writing each point's context. Then each other item
    // runs its own tight loop over the same points, writing its bytes at its offset within each
    // record of `out`.
    const size_t length = plan.record_length;
    contexts.resize(count);
    uint32_t* context = contexts.data();
    if constexpr (kKnown) {
      // cursor already counts the first record, and index 0 of xs, ys, zs and steps holds that
      // record, so index `at` lines up with the first point decoded here.
      const size_t at = cursor;
      // The Z left out so far is decoded along with the other layers.
      point.decode_attributes(out, count, length, steps.data() + at, xs.data() + at, ys.data() + at,
                              zs.data() + at, !z_known, context);
      cursor += count;
    } else {
      point.decode_many(out, count, length, context);
    }
    const auto each = [&](auto& decoder, size_t offset) {
      for (size_t i = 0; i < count; ++i) decoder.decode(out + i * length + offset, context[i]);
    };
    if constexpr (kColour == Colour::kRgb) each(*rgb, plan.colour_offset);
    if constexpr (kColour == Colour::kRgbNir) each(*rgbnir, plan.colour_offset);
    if constexpr (kWave) each(*wave, plan.wave_offset);
    if constexpr (kBytes) each(*bytes, plan.bytes_offset);
  }

  // Turns the run-time wave and byte flags into template arguments; with kKnown and the colour
  // this gives 24 loop instantiations.
  template <bool kKnown, Colour kColour>
  void decode_with_colour(uint8_t* out, size_t count) {
    if (plan.wave) {
      if (plan.bytes) {
        decode_points<kKnown, kColour, true, true>(out, count);
      } else {
        decode_points<kKnown, kColour, true, false>(out, count);
      }
    } else if (plan.bytes) {
      decode_points<kKnown, kColour, false, true>(out, count);
    } else {
      decode_points<kKnown, kColour, false, false>(out, count);
    }
  }

  template <bool kKnown>
  void decode_any(uint8_t* out, size_t count) {
    switch (plan.colour) {
      case Colour::kNone:
        decode_with_colour<kKnown, Colour::kNone>(out, count);
        break;
      case Colour::kRgb:
        decode_with_colour<kKnown, Colour::kRgb>(out, count);
        break;
      case Colour::kRgbNir:
        decode_with_colour<kKnown, Colour::kRgbNir>(out, count);
        break;
    }
  }

  // Each optional is engaged exactly when the plan has that item.
  ItemPlan plan;
  Point14Decoder point;
  std::optional<Rgb14Decoder> rgb;
  std::optional<RgbNir14Decoder> rgbnir;
  std::optional<WavePacket14Decoder> wave;
  std::optional<Byte14Decoder> bytes;

  // Points into the head given to begin(); it is read on the first decode() and by
  // decode_coordinates().
  const uint8_t* first_record = nullptr;
  bool first_pending = false;
  // Points of the chunk not yet delivered, the first record included.
  uint32_t remaining = 0;
  // Head plus all layer bytes of the current chunk; 0 between chunks.
  size_t chunk_bytes = 0;

  // Coordinates decoded first: X, Y, Z and the POINT14 step of the chunk's first `known` points;
  // `cursor` is the next point decode() delivers. Without `z_known` decode() decodes each point's
  // Z along with its other layers, into `zs`.
  bool coordinates_known = false;
  // When false, decode() decodes Z along with the other layers, into zs.
  bool z_known = false;
  size_t known = 0;
  size_t cursor = 0;
  std::vector<int32_t> xs;
  std::vector<int32_t> ys;
  std::vector<int32_t> zs;
  std::vector<Point14Step> steps;
  std::vector<uint32_t> contexts;  // per point of decode_points(): the context POINT14 hands on

  // Per layer, in file order: its source, its size in the current chunk, and the window it is
  // read through: the layer's bytes from window_offset on start at window_begin.
  std::vector<MemorySource*> sources;
  std::vector<uint32_t> layer_sizes;
  // The offset within the layer at which the current window starts.
  std::vector<uint64_t> window_offset;
  // Where the current window's bytes start in memory; the source's cursor minus this is how far
  // reading has got in the window.
  std::vector<const uint8_t*> window_begin;
};

// State lives on the heap, so the layer pointers held in sources stay valid when the decoder is
// moved.
LayeredChunkDecoder::LayeredChunkDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
LayeredChunkDecoder::LayeredChunkDecoder(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder& LayeredChunkDecoder::operator=(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder::~LayeredChunkDecoder() = default;

Result<LayeredChunkDecoder> LayeredChunkDecoder::create(std::span<const LazItem> items) {
  auto plan = plan_items(items);
  if (!plan) return tl::unexpected(plan.error());
  return LayeredChunkDecoder(std::make_unique<State>(*plan));
}

uint16_t LayeredChunkDecoder::record_length() const { return state_->plan.record_length; }
size_t LayeredChunkDecoder::chunk_size_in_bytes() const { return state_->chunk_bytes; }
uint32_t LayeredChunkDecoder::remaining() const { return state_->remaining; }

size_t LayeredChunkDecoder::head_size() const { return state_->head_size(); }

// Reads only the head and leaves the decoder's state unchanged, so a caller can learn each layer's
// size before fetching the layers.
Result<std::vector<uint32_t>> LayeredChunkDecoder::layer_sizes(
    std::span<const uint8_t> head) const {
  const State& s = *state_;
  if (head.size() < s.head_size()) return tl::unexpected(truncated());
  std::vector<uint32_t> sizes;
  if (auto r = s.read_head(head.data(), sizes); !r) return tl::unexpected(r.error());
  return sizes;
}

// The whole chunk is in one span, with the layers back to back after the head. begin() checks
// their total against chunk.size() before calling the lambda, so each span lies within the chunk.
// The min keeps `next` from pointing past a chunk shorter than its head.
Result<uint32_t> LayeredChunkDecoder::begin_chunk(std::span<const uint8_t> chunk) {
  State& s = *state_;
  // The layers follow the head, one after another.
  const uint8_t* next = chunk.data() + std::min(chunk.size(), s.head_size());
  return s.begin(chunk, chunk.size(), [&](size_t k) {
    const std::span<const uint8_t> layer(next, s.layer_sizes[k]);
    next += s.layer_sizes[k];
    return layer;
  });
}

// The layers come as separate spans, in file order; one may be shorter than its size in the head,
// and continue_layer supplies the rest later.
Result<uint32_t> LayeredChunkDecoder::begin_chunk_layers(
    std::span<const uint8_t> head, std::span<const std::span<const uint8_t>> layers,
    uint64_t chunk_limit) {
  State& s = *state_;
  if (layers.size() != s.sources.size()) {
    s.reset_chunk();
    return tl::unexpected(truncated());
  }
  return s.begin(head, chunk_limit, [&](size_t k) { return layers[k]; });
}

// Bytes of the layer consumed so far. Example: a window that started at offset 100, with the
// cursor 20 bytes into it, gives 120.
uint64_t LayeredChunkDecoder::layer_read(size_t layer) const {
  const State& s = *state_;
  return s.window_offset[layer] +
         static_cast<uint64_t>(s.sources[layer]->cur - s.window_begin[layer]);
}

// Opens a new window on the layer: `rest` must start at the layer's byte at offset
// layer_read(layer). Example: a 500-byte layer read up to 120, with a 1000-byte `rest`, gets its
// end set 380 bytes in. Once the whole layer has been read, `left` is 0 and the window is empty.
void LayeredChunkDecoder::continue_layer(size_t layer, std::span<const uint8_t> rest) {
  State& s = *state_;
  const uint64_t at = layer_read(layer);
  const uint64_t left = s.layer_sizes[layer] > at ? s.layer_sizes[layer] - at : 0;
  s.window_offset[layer] = at;
  s.window_begin[layer] = rest.data();
  s.sources[layer]->cur = rest.data();
  s.sources[layer]->end = rest.data() + std::min<uint64_t>(rest.size(), left);
}

// Delivers the next `count` records of the chunk into `out`, record_length bytes apart.
Result<void> LayeredChunkDecoder::decode(uint8_t* out, size_t count) {
  State& s = *state_;
  if (count > s.remaining) return tl::unexpected(truncated());
  if (count == 0) return {};
  // After decode_coordinates, points can only be delivered up to the number whose coordinates were
  // decoded.
  if (s.coordinates_known && count > s.known - s.cursor) return tl::unexpected(truncated());
  const size_t length = s.plan.record_length;
  // The first record is copied as stored; cursor moves past it so that the coordinate arrays stay
  // aligned.
  if (s.first_pending) {
    std::memcpy(out, s.first_record, length);
    s.first_pending = false;
    out += length;
    --count;
    --s.remaining;
    ++s.cursor;
  }
  if (s.coordinates_known) {
    s.decode_any<true>(out, count);
  } else {
    s.decode_any<false>(out, count);
  }
  s.remaining -= static_cast<uint32_t>(count);
  // Overrun is checked after the batch; remaining is zeroed so that no further decode() goes on
  // from bad input.
  if (s.overrun()) {
    s.remaining = 0;
    return tl::unexpected(truncated());
  }
  return {};
}

// Decodes the X and Y (and, with with_z, the Z) of the chunk's first `count` points ahead of the
// rest of their fields. It is only allowed once per chunk, before any decode() call; `count`
// includes the first point.
Result<ChunkCoordinates> LayeredChunkDecoder::decode_coordinates(size_t count, bool with_z) {
  State& s = *state_;
  if (!s.first_pending || s.coordinates_known || count > s.remaining) {
    return tl::unexpected(truncated());
  }
  s.xs.resize(count);
  s.ys.resize(count);
  s.zs.resize(count);
  s.steps.resize(count);
  if (count > 0) {
    // The first point is stored whole.
    const Point14Fields first = Point14Fields::unpack(s.first_record);
    s.xs[0] = first.x;
    s.ys[0] = first.y;
    s.zs[0] = first.z;
    s.point.decode_coordinates(count - 1, s.xs.data() + 1, s.ys.data() + 1, s.zs.data() + 1,
                               s.steps.data() + 1, with_z);
    // Without Z, Z coding later starts from the first point's Z.
    if (!with_z) s.point.begin_z(first.z);
  }
  // On failure the chunk is closed: nothing remains, and the first record will not be delivered.
  if (s.point.coordinates_overrun(with_z)) {
    s.remaining = 0;
    s.first_pending = false;
    return tl::unexpected(truncated());
  }
  s.coordinates_known = true;
  s.z_known = with_z;
  s.known = count;
  // The spans view this decoder's own vectors, which are resized by the next chunk's
  // decode_coordinates.
  return ChunkCoordinates{s.xs, s.ys,
                          with_z ? std::span<const int32_t>(s.zs) : std::span<const int32_t>()};
}

// ---------------------------------------------------------------------------------------------------
// Encoder

struct LayeredChunkEncoder::State {
  // Built like the decoder's State. first_record is sized once, since every chunk's first record
  // has record_length bytes.
  explicit State(const ItemPlan& p) : plan(p), point(p.point_version) {
    if (plan.colour == Colour::kRgb) rgb.emplace(plan.colour_version);
    if (plan.colour == Colour::kRgbNir) rgbnir.emplace(plan.colour_version);
    if (plan.wave) wave.emplace(plan.wave_version);
    if (plan.bytes) bytes.emplace(plan.byte_count, plan.bytes_version);
    first_record.resize(plan.record_length);
  }

  // Visits the present item encoders in record order, which is also the order their layers are
  // written.
  template <class F>
  void for_each_item(F&& f) {
    for (const LazItem& item : plan.order) {
      switch (item.type) {
        case kItemPoint14:
          f(point);
          break;
        case kItemRgb14:
          f(*rgb);
          break;
        case kItemRgbNir14:
          f(*rgbnir);
          break;
        case kItemWavePacket14:
          f(*wave);
          break;
        case kItemByte14:
          f(*bytes);
          break;
        default:
          break;
      }
    }
  }

  ItemPlan plan;
  Point14Encoder point;
  std::optional<Rgb14Encoder> rgb;
  std::optional<RgbNir14Encoder> rgbnir;
  std::optional<WavePacket14Encoder> wave;
  std::optional<Byte14Encoder> bytes;

  std::vector<uint8_t> first_record;
  // Records taken into the current chunk; 0 means the next record starts a chunk.
  uint32_t count = 0;
  std::vector<uint32_t> contexts;  // per point of encode_many(): the context POINT14 hands on
};

// State stays on the heap, so moving the encoder leaves the item encoders where they are.
LayeredChunkEncoder::LayeredChunkEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
LayeredChunkEncoder::LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder& LayeredChunkEncoder::operator=(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder::~LayeredChunkEncoder() = default;

Result<LayeredChunkEncoder> LayeredChunkEncoder::create(std::span<const LazItem> items) {
  auto plan = plan_items(items);
  if (!plan) return tl::unexpected(plan.error());
  return LayeredChunkEncoder(std::make_unique<State>(*plan));
}

uint16_t LayeredChunkEncoder::record_length() const { return state_->plan.record_length; }
uint32_t LayeredChunkEncoder::point_count() const { return state_->count; }

// The chunk's first record is kept whole and only seeds the items; each later record is coded,
// with POINT14 coded first because it returns the context the other items take.
void LayeredChunkEncoder::encode(const uint8_t* record) {
  State& s = *state_;
  const ItemPlan& plan = s.plan;
  if (s.count == 0) {
    std::memcpy(s.first_record.data(), record, plan.record_length);
    const uint32_t context = s.point.init(record);
    if (s.rgb) s.rgb->init(record + plan.colour_offset, context);
    if (s.rgbnir) s.rgbnir->init(record + plan.colour_offset, context);
    if (s.wave) s.wave->init(record + plan.wave_offset, context);
    if (s.bytes) s.bytes->init(record + plan.bytes_offset, context);
  } else {
    const uint32_t context = s.point.encode(record);
    if (s.rgb) s.rgb->encode(record + plan.colour_offset, context);
    if (s.rgbnir) s.rgbnir->encode(record + plan.colour_offset, context);
    if (s.wave) s.wave->encode(record + plan.wave_offset, context);
    if (s.bytes) s.bytes->encode(record + plan.bytes_offset, context);
  }
  ++s.count;
}

// The first record of a chunk goes through encode() to seed the items. The rest are coded item
// after item over the whole batch, so each item sees the points in the same order as with
// encode(), and the decoder's decode_points reads them back in that order.
void LayeredChunkEncoder::encode_many(const uint8_t* records, size_t count) {
  State& s = *state_;
  const ItemPlan& plan = s.plan;
  const size_t length = plan.record_length;
  if (count != 0 && s.count == 0) {
    encode(records);
    records += length;
    --count;
  }
  if (count == 0) return;
  // Item after item over all the records: each item codes into layers of its own, and the only
  // thing it takes from another is the context POINT14 hands on for each point.
  s.contexts.resize(count);
  const uint32_t* contexts = s.contexts.data();
  s.point.encode_many(records, count, length, s.contexts.data());
  const auto each = [&](auto& encoder, size_t offset) {
    for (size_t i = 0; i < count; ++i) encoder.encode(records + i * length + offset, contexts[i]);
  };
  if (s.rgb) each(*s.rgb, plan.colour_offset);
  if (s.rgbnir) each(*s.rgbnir, plan.colour_offset);
  if (s.wave) each(*s.wave, plan.wave_offset);
  if (s.bytes) each(*s.bytes, plan.bytes_offset);
  s.count += static_cast<uint32_t>(count);
}

// Writes the chunk in the layout that begin_chunk reads: the first record, the point count, the
// layer sizes, then the layer bytes, with the items in record order. It returns the bytes
// appended, or 0 with `out` untouched when there are no points. The items are finished before any
// size is read.
size_t LayeredChunkEncoder::finish_chunk(std::vector<uint8_t>& out) {
  State& s = *state_;
  if (s.count == 0) return 0;
  const size_t start = out.size();
  s.for_each_item([](auto& encoder) { encoder.finish(); });

  out.insert(out.end(), s.first_record.begin(), s.first_record.end());
  uint8_t word[4];
  store_u32(word, s.count);
  out.insert(out.end(), word, word + 4);
  s.for_each_item([&](auto& encoder) {
    for (size_t layer = 0; layer < encoder.layer_count(); ++layer) {
      store_u32(word, encoder.layer_size(layer));
      out.insert(out.end(), word, word + 4);
    }
  });
  s.for_each_item([&](auto& encoder) {
    for (size_t layer = 0; layer < encoder.layer_count(); ++layer) {
      const uint8_t* data = encoder.layer_data(layer);
      out.insert(out.end(), data, data + encoder.layer_size(layer));
    }
  });
  // The next record starts a new chunk.
  s.count = 0;
  // Example: a 34-byte record and layers of 10, 20 and 30 bytes give 34 + 4 + 12 + 60 = 110 bytes.
  return out.size() - start;
}

}  // namespace laz::detail
