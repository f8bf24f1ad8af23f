// POINT14 layered item codec: the decoder and the encoder mirror each other step by step, so that
// the encoder's output is byte for byte the reference compressor's.
#include "field_point14.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

namespace laz::detail {
namespace {

// Layer order inside a chunk.
enum Layer : size_t {
  kLayerChannelReturnsXY = 0,
  kLayerZ,
  kLayerClassification,
  kLayerFlags,
  kLayerIntensity,
  kLayerScanAngle,
  kLayerUserData,
  kLayerPointSource,
  kLayerGpsTime,
};

// GPS time coding: the ratio ("multi") of the current to the last time difference is coded when it
// lies in [kGpsTimeMultiMinus, kGpsTimeMulti]; the symbols above those announce a full 64-bit time
// (kGpsTimeMultiCodeFull) or a switch to one of the other three time sequences.
constexpr int32_t kGpsTimeMulti = 500;
constexpr int32_t kGpsTimeMultiMinus = -10;
constexpr int32_t kGpsTimeMultiCodeFull = kGpsTimeMulti - kGpsTimeMultiMinus + 1;
constexpr uint32_t kGpsTimeMultiTotal = kGpsTimeMulti - kGpsTimeMultiMinus + 5;

// A valid stream switches time sequence at most once per point; more is corruption.
constexpr int kMaxSequenceSwitches = 4;

// Context for the X/Y differences from (number of returns, return number). LASzip folded its
// 16 x 16 grid of plausible and implausible combinations down to six classes; rows are the number
// of returns n, columns the return number r.
constexpr uint8_t kNumberReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5},
    {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3},
    {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// Context for Z: the penetration level |n - r|, capped at 7.
constexpr uint32_t return_level(uint32_t n, uint32_t r) {
  const uint32_t level = n > r ? n - r : r - n;
  return level < 7 ? level : 7;
}

// 0 intermediate, 1 first, 2 last, 3 single return.
constexpr uint32_t return_position(uint32_t n, uint32_t r) {
  return (r == 1 ? 1u : 0u) + (r >= n ? 2u : 0u);
}

// Bit 0 cleared: the k of the X (and Y) corrector picks a context pair.
constexpr uint32_t even_k_context(uint32_t k, uint32_t cap) { return k < cap ? (k & ~1u) : cap; }

constexpr int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrapping_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t wrapping_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// LASzip computes the ratio in float and rounds it with (I32)(f + 0.5) / (I32)(f - 0.5), the
// addition in double: a float ratio just below 0.5 rounds to 0, where a float addition would give 1
// (the reference files show it). On the x86 machines that wrote them an out-of-range conversion
// yields INT32_MIN.
int32_t quantize_ratio(float f) {
  const double g = f >= 0.0f ? static_cast<double>(f) + 0.5 : static_cast<double>(f) - 0.5;
  if (std::isnan(g) || g >= 2147483648.0 || g <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(g);
}

template <size_t N, size_t... I>
std::array<ArithmeticModel, N> make_models(uint32_t symbols, std::index_sequence<I...> /*unused*/) {
  return {{((void)I, ArithmeticModel(symbols))...}};
}
template <size_t N>
std::array<ArithmeticModel, N> make_models(uint32_t symbols) {
  return make_models<N>(symbols, std::make_index_sequence<N>{});
}

ArithmeticModel& lazy_model(std::optional<ArithmeticModel>& slot, uint32_t symbols) {
  if (!slot) slot.emplace(symbols);
  return *slot;
}

}  // namespace

Point14Fields Point14Fields::unpack(const uint8_t* record) {
  Point14Fields f;
  f.x = load_i32(record + 0);
  f.y = load_i32(record + 4);
  f.z = load_i32(record + 8);
  f.intensity = load_u16(record + 12);
  f.return_number = static_cast<uint8_t>(record[14] & 0x0F);
  f.number_of_returns = static_cast<uint8_t>(record[14] >> 4);
  const uint8_t bits = record[15];
  f.flags = static_cast<uint8_t>((bits & 0x0F) | ((bits >> 2) & 0x30));
  f.scanner_channel = static_cast<uint8_t>((bits >> 4) & 0x03);
  f.classification = record[16];
  f.user_data = record[17];
  f.scan_angle = static_cast<int16_t>(load_u16(record + 18));
  f.point_source_id = load_u16(record + 20);
  f.gps_time = load_u64(record + 22);
  return f;
}

void Point14Fields::pack(uint8_t* record) const {
  store_u32(record + 0, static_cast<uint32_t>(x));
  store_u32(record + 4, static_cast<uint32_t>(y));
  store_u32(record + 8, static_cast<uint32_t>(z));
  store_u16(record + 12, intensity);
  record[14] = static_cast<uint8_t>((return_number & 0x0F) | (number_of_returns << 4));
  record[15] = static_cast<uint8_t>((flags & 0x0F) | ((scanner_channel & 0x03) << 4) |
                                    ((flags & 0x30) << 2));
  record[16] = classification;
  record[17] = user_data;
  store_u16(record + 18, static_cast<uint16_t>(scan_angle));
  store_u16(record + 20, point_source_id);
  store_u64(record + 22, gps_time);
}

Point14Channel::Point14Channel()
    : changed_values(make_models<8>(128)),
      scanner_channel(3),
      return_number_gps_same(13),
      ic_dx(32, 2),
      ic_dy(32, 22),
      ic_z(32, 20),
      ic_intensity(16, 4),
      ic_scan_angle(16, 2),
      ic_point_source_id(16),
      gpstime_multi(kGpsTimeMultiTotal),
      gpstime_0diff(5),
      ic_gpstime(32, 9) {}

namespace {

template <class Models>
void init_models(Models& models) {
  for (auto& m : models) {
    if constexpr (requires { m.has_value(); }) {
      if (m) m->init();
    } else {
      m.init();
    }
  }
}

}  // namespace

void Point14Channel::start(const Point14Fields& seed) {
  start_coordinates(seed);
  start_attributes(seed);
}

void Point14Channel::start_coordinates(const Point14Fields& seed) {
  unused = false;
  init_models(changed_values);
  scanner_channel.init();
  init_models(number_of_returns);
  init_models(return_number);
  return_number_gps_same.init();
  ic_dx.init();
  ic_dy.init();
  last_x_diff = {};
  last_y_diff = {};

  ic_z.init();
  last_z.fill(seed.z);

  last_point.x = seed.x;
  last_point.y = seed.y;
  last_point.z = seed.z;
  last_point.return_number = seed.return_number;
  last_point.number_of_returns = seed.number_of_returns;
  last_point.scanner_channel = seed.scanner_channel;
  last_point.gps_time_change = false;
}

void Point14Channel::start_attributes(const Point14Fields& seed) {
  init_models(classification);
  init_models(flags);
  init_models(user_data);

  ic_intensity.init();
  last_intensity.fill(seed.intensity);
  ic_scan_angle.init();
  ic_point_source_id.init();

  gpstime_multi.init();
  gpstime_0diff.init();
  ic_gpstime.init();
  sequence = 0;
  next_sequence = 0;
  last_gpstime = {seed.gps_time, 0, 0, 0};
  last_gpstime_diff = {};
  multi_extreme_counter = {};

  last_point.intensity = seed.intensity;
  last_point.flags = seed.flags;
  last_point.classification = seed.classification;
  last_point.user_data = seed.user_data;
  last_point.scan_angle = seed.scan_angle;
  last_point.point_source_id = seed.point_source_id;
  last_point.gps_time = seed.gps_time;
}

// ---------------------------------------------------------------------------------------------------
// Decoder

Point14Decoder::Point14Decoder(uint16_t version)
    : dec_xy_(sources_[kLayerChannelReturnsXY]),
      dec_z_(sources_[kLayerZ]),
      dec_classification_(sources_[kLayerClassification]),
      dec_flags_(sources_[kLayerFlags]),
      dec_intensity_(sources_[kLayerIntensity]),
      dec_scan_angle_(sources_[kLayerScanAngle]),
      dec_user_data_(sources_[kLayerUserData]),
      dec_point_source_(sources_[kLayerPointSource]),
      dec_gps_time_(sources_[kLayerGpsTime]),
      publish_every_point_(version >= 4) {}

void Point14Decoder::set_layer(size_t layer, const uint8_t* data, uint32_t size) {
  sources_[layer].cur = data;
  sources_[layer].end = data + size;
  sources_[layer].overrun = false;
  present_[layer] = size != 0;
}

bool Point14Decoder::overrun() const {
  if (corrupt_) return true;
  for (const auto& source : sources_) {
    if (source.overrun) return true;
  }
  return false;
}

bool Point14Decoder::coordinates_overrun(bool with_z) const {
  return sources_[kLayerChannelReturnsXY].overrun || (with_z && sources_[kLayerZ].overrun);
}

uint32_t Point14Decoder::init(const uint8_t* first_item) {
  // The channel_returns_XY layer is always there; an empty one reads as an overrun.
  dec_xy_.init();
  if (present_[kLayerZ]) dec_z_.init();
  if (present_[kLayerClassification]) dec_classification_.init();
  if (present_[kLayerFlags]) dec_flags_.init();
  if (present_[kLayerIntensity]) dec_intensity_.init();
  if (present_[kLayerScanAngle]) dec_scan_angle_.init();
  if (present_[kLayerUserData]) dec_user_data_.init();
  if (present_[kLayerPointSource]) dec_point_source_.init();
  if (present_[kLayerGpsTime]) dec_gps_time_.init();
  corrupt_ = false;

  for (auto& ch : channels_) ch.unused = true;
  const Point14Fields first = Point14Fields::unpack(first_item);
  current_ = first.scanner_channel;
  attributes_current_ = current_;
  channels_[current_].start(first);
  return current_;
}

// The layer decoders of a run of points: copies of the decoders and their sources held in
// locals (see ArithmeticDecoder's continuing constructor), handed back at the end of the run.
struct Point14Decoder::Readers {
  using Dec = ArithmeticDecoder<MemorySource>;

  explicit Readers(const Point14Decoder& d)
      : src_xy(d.sources_[kLayerChannelReturnsXY]),
        src_z(d.sources_[kLayerZ]),
        src_classification(d.sources_[kLayerClassification]),
        src_flags(d.sources_[kLayerFlags]),
        src_intensity(d.sources_[kLayerIntensity]),
        src_scan_angle(d.sources_[kLayerScanAngle]),
        src_user_data(d.sources_[kLayerUserData]),
        src_point_source(d.sources_[kLayerPointSource]),
        src_gps_time(d.sources_[kLayerGpsTime]),
        xy(src_xy, d.dec_xy_),
        z(src_z, d.dec_z_),
        classification(src_classification, d.dec_classification_),
        flags(src_flags, d.dec_flags_),
        intensity(src_intensity, d.dec_intensity_),
        scan_angle(src_scan_angle, d.dec_scan_angle_),
        user_data(src_user_data, d.dec_user_data_),
        point_source(src_point_source, d.dec_point_source_),
        gps_time(src_gps_time, d.dec_gps_time_) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void hand_back(Point14Decoder& d) const {
    const auto back = [&d](size_t layer, const MemorySource& src, Dec& member, const Dec& copy) {
      d.sources_[layer] = src;
      member = Dec(d.sources_[layer], copy);
    };
    back(kLayerChannelReturnsXY, src_xy, d.dec_xy_, xy);
    back(kLayerZ, src_z, d.dec_z_, z);
    back(kLayerClassification, src_classification, d.dec_classification_, classification);
    back(kLayerFlags, src_flags, d.dec_flags_, flags);
    back(kLayerIntensity, src_intensity, d.dec_intensity_, intensity);
    back(kLayerScanAngle, src_scan_angle, d.dec_scan_angle_, scan_angle);
    back(kLayerUserData, src_user_data, d.dec_user_data_, user_data);
    back(kLayerPointSource, src_point_source, d.dec_point_source_, point_source);
    back(kLayerGpsTime, src_gps_time, d.dec_gps_time_, gps_time);
  }

  MemorySource src_xy;
  MemorySource src_z;
  MemorySource src_classification;
  MemorySource src_flags;
  MemorySource src_intensity;
  MemorySource src_scan_angle;
  MemorySource src_user_data;
  MemorySource src_point_source;
  MemorySource src_gps_time;
  Dec xy;
  Dec z;
  Dec classification;
  Dec flags;
  Dec intensity;
  Dec scan_angle;
  Dec user_data;
  Dec point_source;
  Dec gps_time;
};

// The change mask, a channel switch and the returns: the start of a point in the
// channel_returns_XY layer. A switch to a channel not used yet starts its coordinate state, and
// with kAttributes the state of the other layers too.
template <bool kAttributes>
[[gnu::always_inline]] inline Point14Step Point14Decoder::read_changes(Readers& rd) {
  Point14Channel* ch = &channels_[current_];
  Point14Fields* last = &ch->last_point;

  // The previous point's return position and time change select the model of the change mask.
  const uint32_t lpr = return_position(last->number_of_returns, last->return_number) +
                       (last->gps_time_change ? 4u : 0u);
  const uint32_t changed_values = rd.xy.decode_symbol(ch->changed_values[lpr]);
  uint32_t changes = changed_values & 0x78u;

  if (changed_values & (1u << 6)) {
    const uint32_t diff = rd.xy.decode_symbol(ch->scanner_channel);
    const uint32_t channel = (current_ + diff + 1) & 3u;
    Point14Channel& next = channels_[channel];
    if (next.unused) {
      next.start_coordinates(ch->last_point);
      if constexpr (kAttributes) next.start_attributes(ch->last_point);
      changes |= 1u << 7;
    }
    current_ = channel;
    ch = &next;
    last = &ch->last_point;
    last->scanner_channel = static_cast<uint8_t>(channel);
  }

  const uint32_t last_n = last->number_of_returns;
  const uint32_t last_r = last->return_number;

  uint32_t n = last_n;
  if (changed_values & (1u << 2)) {
    n = rd.xy.decode_symbol(lazy_model(ch->number_of_returns[last_n], 16));
    last->number_of_returns = static_cast<uint8_t>(n);
  }

  uint32_t r = last_r;
  switch (changed_values & 3u) {
    case 0:
      break;
    case 1:
      r = (last_r + 1) & 15u;
      break;
    case 2:
      r = (last_r + 15) & 15u;
      break;
    default:
      if (changed_values & (1u << 4)) {
        r = rd.xy.decode_symbol(lazy_model(ch->return_number[last_r], 16));
      } else {
        const uint32_t sym = rd.xy.decode_symbol(ch->return_number_gps_same);
        r = (last_r + sym + 2) & 15u;
      }
      break;
  }
  last->return_number = static_cast<uint8_t>(r);
  last->gps_time_change = (changed_values & (1u << 4)) != 0;
  return Point14Step{static_cast<uint8_t>(changes), static_cast<uint8_t>((n << 4) | r),
                     static_cast<uint8_t>(current_)};
}

// The layers other than channel_returns_XY and Z, into the channel's last point.
[[gnu::always_inline]] inline void Point14Decoder::read_attributes(Readers& rd, Point14Channel& ch,
                                                                   const Point14Step& step) {
  Point14Fields* last = &ch.last_point;
  const uint32_t n = step.returns >> 4;
  const uint32_t r = step.returns & 15u;
  const uint32_t cpr = return_position(n, r);
  const uint32_t gps_bit = (step.changes >> 4) & 1u;

  if (present_[kLayerClassification]) {
    const uint32_t ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u);
    last->classification = static_cast<uint8_t>(
        rd.classification.decode_symbol(lazy_model(ch.classification[ccc], 256)));
  }

  if (present_[kLayerFlags]) {
    last->flags =
        static_cast<uint8_t>(rd.flags.decode_symbol(lazy_model(ch.flags[last->flags], 64)));
  }

  if (present_[kLayerIntensity]) {
    const uint32_t slot = (cpr << 1) | gps_bit;
    const auto intensity = static_cast<uint16_t>(
        ch.ic_intensity.decompress(rd.intensity, ch.last_intensity[slot], cpr));
    ch.last_intensity[slot] = intensity;
    last->intensity = intensity;
  }

  if (present_[kLayerScanAngle] && (step.changes & (1u << 3))) {
    last->scan_angle =
        static_cast<int16_t>(ch.ic_scan_angle.decompress(rd.scan_angle, last->scan_angle, gps_bit));
  }

  if (present_[kLayerUserData]) {
    last->user_data = static_cast<uint8_t>(
        rd.user_data.decode_symbol(lazy_model(ch.user_data[last->user_data / 4], 256)));
  }

  if (present_[kLayerPointSource] && (step.changes & (1u << 5))) {
    last->point_source_id = static_cast<uint16_t>(
        ch.ic_point_source_id.decompress(rd.point_source, last->point_source_id));
  }

  if (present_[kLayerGpsTime] && gps_bit != 0) {
    read_gps_time(rd.gps_time, ch);
    last->gps_time = ch.last_gpstime[ch.sequence];
  }
}

namespace {

// One point's Z from the Z layer, predicted from the last Z of its return level; `kxy` is the
// context X and Y left.
[[gnu::always_inline]] inline int32_t read_z(ArithmeticDecoder<MemorySource>& dec,
                                             Point14Channel& ch, uint32_t returns, uint32_t kxy) {
  const uint32_t n = returns >> 4;
  const uint32_t l = return_level(n, returns & 15u);
  const uint32_t single = n == 1 ? 1u : 0u;
  const int32_t z = ch.ic_z.decompress(dec, ch.last_z[l], single + even_k_context(kxy, 18));
  ch.last_z[l] = z;
  return z;
}

}  // namespace

// X and Y (the rest of the channel_returns_XY layer) and, with kZ, Z, into the channel's last
// point. Without kZ the step keeps the Z model's context for decode_attributes().
template <bool kZ>
[[gnu::always_inline]] inline void Point14Decoder::read_xyz(Readers& rd, Point14Channel& ch,
                                                            Point14Step& step) {
  Point14Fields* last = &ch.last_point;
  const uint32_t n = step.returns >> 4;
  const uint32_t r = step.returns & 15u;
  const uint32_t single = n == 1 ? 1u : 0u;
  const uint32_t xy_slot = (uint32_t{kNumberReturnMap6[n][r]} << 1) | ((step.changes >> 4) & 1u);

  int32_t diff = ch.ic_dx.decompress(rd.xy, ch.last_x_diff[xy_slot].get(), single);
  last->x = wrapping_add(last->x, diff);
  ch.last_x_diff[xy_slot].add(diff);

  const uint32_t kx = ch.ic_dx.k();
  diff = ch.ic_dy.decompress(rd.xy, ch.last_y_diff[xy_slot].get(), single + even_k_context(kx, 20));
  last->y = wrapping_add(last->y, diff);
  ch.last_y_diff[xy_slot].add(diff);

  const uint32_t kxy = (ch.ic_dx.k() + ch.ic_dy.k()) / 2;
  if constexpr (kZ) {
    if (present_[kLayerZ]) last->z = read_z(rd.z, ch, step.returns, kxy);
  } else {
    step.kxy = static_cast<uint8_t>(kxy);
  }
}

uint32_t Point14Decoder::decode(uint8_t* item) {
  uint32_t context = 0;
  decode_many(item, 1, 0, &context);
  return context;
}

// Every layer is decoded on its local copy; all of a point's decoding inlines here, so that
// nothing takes the copies' addresses and their state stays in registers.
[[gnu::flatten]] void Point14Decoder::decode_many(uint8_t* items, size_t count, size_t stride,
                                                  uint32_t* contexts) {
  Readers rd(*this);
  for (size_t i = 0; i < count; ++i) {
    Point14Step step = read_changes<true>(rd);
    Point14Channel& ch = channels_[current_];
    // X, Y and Z come last: their chain of dependent symbols is the longest, and the other layers
    // (independent streams) can then run alongside it.
    read_attributes(rd, ch, step);
    read_xyz<true>(rd, ch, step);
    ch.last_point.pack(items + i * stride);
    contexts[i] = publish_every_point_ || (step.changes & (1u << 6)) ? current_ : 0u;
  }
  rd.hand_back(*this);
}

template <bool kZ>
[[gnu::always_inline]] inline void Point14Decoder::decode_coordinates(size_t count, int32_t* x,
                                                                      int32_t* y, int32_t* z,
                                                                      Point14Step* steps) {
  Readers rd(*this);
  for (size_t i = 0; i < count; ++i) {
    Point14Step step = read_changes<false>(rd);
    Point14Channel& ch = channels_[current_];
    read_xyz<kZ>(rd, ch, step);
    x[i] = ch.last_point.x;
    y[i] = ch.last_point.y;
    if constexpr (kZ) z[i] = ch.last_point.z;
    steps[i] = step;
  }
  rd.hand_back(*this);
}

[[gnu::flatten]] void Point14Decoder::decode_coordinates(size_t count, int32_t* x, int32_t* y,
                                                         int32_t* z, Point14Step* steps,
                                                         bool with_z) {
  if (with_z) {
    decode_coordinates<true>(count, x, y, z, steps);
  } else {
    decode_coordinates<false>(count, x, y, z, steps);
  }
}

void Point14Decoder::begin_z(int32_t previous_z) {
  // Only the channel of the point before the first one is in use yet.
  z_of_channel_.fill(previous_z);
  z_previous_ = previous_z;
}

// With kZ, the Z layer runs in the same loop: its chain of dependent symbols then overlaps those
// of the other layers. A channel's Z state starts, as in read_changes(), from the point before
// the channel's first one.
template <bool kZ>
[[gnu::always_inline]] inline void Point14Decoder::decode_attributes(
    uint8_t* items, size_t count, size_t stride, const Point14Step* steps, const int32_t* x,
    const int32_t* y, int32_t* z, uint32_t* contexts) {
  Readers rd(*this);
  const bool z_present = present_[kLayerZ];
  std::array<int32_t, 4> channel_z = z_of_channel_;
  int32_t previous_z = z_previous_;
  for (size_t i = 0; i < count; ++i) {
    const Point14Step& step = steps[i];
    Point14Channel& ch = channels_[step.channel];
    if constexpr (kZ) {
      if (step.changes & (1u << 7)) {
        ch.ic_z.init();
        ch.last_z.fill(previous_z);
        channel_z[step.channel] = previous_z;
      }
      if (z_present) channel_z[step.channel] = read_z(rd.z, ch, step.returns, step.kxy);
      previous_z = channel_z[step.channel];
      z[i] = previous_z;
    }
    if (step.changes & (1u << 7)) ch.start_attributes(channels_[attributes_current_].last_point);
    attributes_current_ = step.channel;
    read_attributes(rd, ch, step);
    // The coordinate fields of the channel's last point are those of a later point by now.
    Point14Fields point = ch.last_point;
    point.x = x[i];
    point.y = y[i];
    point.z = z[i];
    point.number_of_returns = static_cast<uint8_t>(step.returns >> 4);
    point.return_number = static_cast<uint8_t>(step.returns & 15u);
    point.scanner_channel = step.channel;
    point.pack(items + i * stride);
    contexts[i] = publish_every_point_ || (step.changes & (1u << 6)) ? uint32_t{step.channel} : 0u;
  }
  if constexpr (kZ) {
    z_of_channel_ = channel_z;
    z_previous_ = previous_z;
  }
  rd.hand_back(*this);
}

[[gnu::flatten]] void Point14Decoder::decode_attributes(uint8_t* items, size_t count, size_t stride,
                                                        const Point14Step* steps, const int32_t* x,
                                                        const int32_t* y, int32_t* z, bool decode_z,
                                                        uint32_t* contexts) {
  if (decode_z) {
    decode_attributes<true>(items, count, stride, steps, x, y, z, contexts);
  } else {
    decode_attributes<false>(items, count, stride, steps, x, y, z, contexts);
  }
}

// A time too far from every sequence: stored whole (high half predicted from the current
// sequence, low half raw) and starting the next sequence.
void Point14Decoder::read_full_gps_time(ArithmeticDecoder<MemorySource>& dec, Point14Channel& ch) {
  const uint32_t seq = ch.sequence;
  ch.next_sequence = (ch.next_sequence + 1) & 3u;
  const auto high = static_cast<uint32_t>(
      ch.ic_gpstime.decompress(dec, static_cast<int32_t>(ch.last_gpstime[seq] >> 32), 8));
  const uint32_t low = dec.read_int();
  ch.last_gpstime[ch.next_sequence] = (static_cast<uint64_t>(high) << 32) | low;
  ch.sequence = ch.next_sequence;
  ch.last_gpstime_diff[ch.sequence] = 0;
  ch.multi_extreme_counter[ch.sequence] = 0;
}

[[gnu::always_inline]] inline void Point14Decoder::read_gps_time(
    ArithmeticDecoder<MemorySource>& dec, Point14Channel& ch) {
  for (int attempt = 0; attempt < kMaxSequenceSwitches; ++attempt) {
    uint32_t& seq = ch.sequence;
    if (ch.last_gpstime_diff[seq] == 0) {
      const uint32_t multi = dec.decode_symbol(ch.gpstime_0diff);
      if (multi == 0) {
        const int32_t diff = ch.ic_gpstime.decompress(dec, 0, 0);
        ch.last_gpstime_diff[seq] = diff;
        ch.last_gpstime[seq] += static_cast<uint64_t>(static_cast<int64_t>(diff));
        ch.multi_extreme_counter[seq] = 0;
        return;
      }
      if (multi == 1) {
        read_full_gps_time(dec, ch);
        return;
      }
      seq = (seq + multi - 1) & 3u;
      continue;
    }

    const auto multi = static_cast<int32_t>(dec.decode_symbol(ch.gpstime_multi));
    const int32_t last_diff = ch.last_gpstime_diff[seq];
    if (multi == 1) {
      const int32_t diff = ch.ic_gpstime.decompress(dec, last_diff, 1);
      ch.last_gpstime[seq] += static_cast<uint64_t>(static_cast<int64_t>(diff));
      ch.multi_extreme_counter[seq] = 0;
      return;
    }
    if (multi < kGpsTimeMultiCodeFull) {
      int32_t diff = 0;
      bool extreme = false;
      if (multi == 0) {
        diff = ch.ic_gpstime.decompress(dec, 0, 7);
        extreme = true;
      } else if (multi < kGpsTimeMulti) {
        diff = ch.ic_gpstime.decompress(dec, wrapping_mul(multi, last_diff), multi < 10 ? 2u : 3u);
      } else if (multi == kGpsTimeMulti) {
        diff = ch.ic_gpstime.decompress(dec, wrapping_mul(kGpsTimeMulti, last_diff), 4);
        extreme = true;
      } else {
        const int32_t negative = kGpsTimeMulti - multi;
        if (negative > kGpsTimeMultiMinus) {
          diff = ch.ic_gpstime.decompress(dec, wrapping_mul(negative, last_diff), 5);
        } else {
          diff = ch.ic_gpstime.decompress(dec, wrapping_mul(kGpsTimeMultiMinus, last_diff), 6);
          extreme = true;
        }
      }
      if (extreme && ++ch.multi_extreme_counter[seq] > 3) {
        // Several outliers in a row: the new spacing is the rule now.
        ch.last_gpstime_diff[seq] = diff;
        ch.multi_extreme_counter[seq] = 0;
      }
      ch.last_gpstime[seq] += static_cast<uint64_t>(static_cast<int64_t>(diff));
      return;
    }
    if (multi == kGpsTimeMultiCodeFull) {
      read_full_gps_time(dec, ch);
      return;
    }
    seq = (seq + static_cast<uint32_t>(multi - kGpsTimeMultiCodeFull)) & 3u;
  }
  corrupt_ = true;
}

// ---------------------------------------------------------------------------------------------------
// Encoder

Point14Encoder::Point14Encoder(uint16_t version) : publish_every_point_(version >= 4) {
  for (size_t layer = 0; layer < kPoint14Layers; ++layer) {
    sinks_[layer].out = &buffers_[layer];
    encoders_[layer].emplace(sinks_[layer]);
  }
}

uint32_t Point14Encoder::init(const uint8_t* first_item) {
  // The coders are fresh: the previous chunk's finish() ended them.
  for (auto& buffer : buffers_) buffer.clear();
  changed_.fill(false);
  // These two layers are always kept.
  changed_[kLayerChannelReturnsXY] = true;
  changed_[kLayerZ] = true;

  for (auto& ch : channels_) ch.unused = true;
  const Point14Fields first = Point14Fields::unpack(first_item);
  current_ = first.scanner_channel;
  channels_[current_].start(first);
  return current_;
}

// The layer coders of a run of points: copies of the encoders held in locals (see
// ArithmeticEncoder's Continue), which make room for a point's bytes once per point.
struct Point14Encoder::LocalCoders {
  using Enc = ArithmeticEncoder<VectorSink, EncoderRoom::kPerRecord>;
  using Layers = std::array<std::optional<ArithmeticEncoder<VectorSink>>, kPoint14Layers>;

  explicit LocalCoders(const Layers& from)
      : xy(Enc::Continue{}, *from[kLayerChannelReturnsXY]),
        z(Enc::Continue{}, *from[kLayerZ]),
        classification(Enc::Continue{}, *from[kLayerClassification]),
        flags(Enc::Continue{}, *from[kLayerFlags]),
        intensity(Enc::Continue{}, *from[kLayerIntensity]),
        scan_angle(Enc::Continue{}, *from[kLayerScanAngle]),
        user_data(Enc::Continue{}, *from[kLayerUserData]),
        point_source(Enc::Continue{}, *from[kLayerPointSource]),
        gps_time(Enc::Continue{}, *from[kLayerGpsTime]) {}

  [[gnu::always_inline]] void make_room() {
    xy.make_room();
    z.make_room();
    classification.make_room();
    flags.make_room();
    intensity.make_room();
    scan_angle.make_room();
    user_data.make_room();
    point_source.make_room();
    gps_time.make_room();
  }

  void hand_back(Layers& to) const {
    to[kLayerChannelReturnsXY]->resume(xy);
    to[kLayerZ]->resume(z);
    to[kLayerClassification]->resume(classification);
    to[kLayerFlags]->resume(flags);
    to[kLayerIntensity]->resume(intensity);
    to[kLayerScanAngle]->resume(scan_angle);
    to[kLayerUserData]->resume(user_data);
    to[kLayerPointSource]->resume(point_source);
    to[kLayerGpsTime]->resume(gps_time);
  }

  Enc xy;
  Enc z;
  Enc classification;
  Enc flags;
  Enc intensity;
  Enc scan_angle;
  Enc user_data;
  Enc point_source;
  Enc gps_time;
};

// The layer encoders themselves, for a single point: each coding step makes its own room.
struct Point14Encoder::MemberCoders {
  using Enc = ArithmeticEncoder<VectorSink>;
  using Layers = std::array<std::optional<Enc>, kPoint14Layers>;

  explicit MemberCoders(Layers& from)
      : xy(*from[kLayerChannelReturnsXY]),
        z(*from[kLayerZ]),
        classification(*from[kLayerClassification]),
        flags(*from[kLayerFlags]),
        intensity(*from[kLayerIntensity]),
        scan_angle(*from[kLayerScanAngle]),
        user_data(*from[kLayerUserData]),
        point_source(*from[kLayerPointSource]),
        gps_time(*from[kLayerGpsTime]) {}

  Enc& xy;
  Enc& z;
  Enc& classification;
  Enc& flags;
  Enc& intensity;
  Enc& scan_angle;
  Enc& user_data;
  Enc& point_source;
  Enc& gps_time;
};

namespace {

// The GPS time layer of one point whose time changed.
template <class Enc>
[[gnu::always_inline]] inline void write_gps_time(Enc& enc, Point14Channel& ch, uint64_t gps_time) {
  // Each pass either codes the time or moves to another sequence it fits (then the next pass
  // codes).
  for (;;) {
    uint32_t& seq = ch.sequence;
    const int64_t diff_64 = static_cast<int64_t>(gps_time - ch.last_gpstime[seq]);
    const auto diff = static_cast<int32_t>(diff_64);
    const bool fits = diff_64 == static_cast<int64_t>(diff);

    if (!fits) {
      // Maybe the time belongs to one of the other sequences.
      uint32_t other = 1;
      for (; other < 4; ++other) {
        const int64_t other_64 =
            static_cast<int64_t>(gps_time - ch.last_gpstime[(seq + other) & 3u]);
        if (other_64 == static_cast<int64_t>(static_cast<int32_t>(other_64))) break;
      }
      if (other < 4) {
        if (ch.last_gpstime_diff[seq] == 0) {
          enc.encode_symbol(ch.gpstime_0diff, other + 1);
        } else {
          enc.encode_symbol(ch.gpstime_multi, static_cast<uint32_t>(kGpsTimeMultiCodeFull) + other);
        }
        seq = (seq + other) & 3u;
        continue;
      }
      // A new sequence: the full 64 bits.
      if (ch.last_gpstime_diff[seq] == 0) {
        enc.encode_symbol(ch.gpstime_0diff, 1);
      } else {
        enc.encode_symbol(ch.gpstime_multi, static_cast<uint32_t>(kGpsTimeMultiCodeFull));
      }
      ch.ic_gpstime.compress(enc, static_cast<int32_t>(ch.last_gpstime[seq] >> 32),
                             static_cast<int32_t>(gps_time >> 32), 8);
      enc.write_int(static_cast<uint32_t>(gps_time));
      ch.next_sequence = (ch.next_sequence + 1) & 3u;
      seq = ch.next_sequence;
      ch.last_gpstime_diff[seq] = 0;
      ch.multi_extreme_counter[seq] = 0;
      ch.last_gpstime[seq] = gps_time;
      return;
    }

    if (ch.last_gpstime_diff[seq] == 0) {
      enc.encode_symbol(ch.gpstime_0diff, 0);
      ch.ic_gpstime.compress(enc, 0, diff, 0);
      ch.last_gpstime_diff[seq] = diff;
      ch.multi_extreme_counter[seq] = 0;
      ch.last_gpstime[seq] = gps_time;
      return;
    }

    const int32_t last_diff = ch.last_gpstime_diff[seq];
    const int32_t multi = quantize_ratio(static_cast<float>(diff) / static_cast<float>(last_diff));
    bool extreme = false;
    if (multi == 1) {
      enc.encode_symbol(ch.gpstime_multi, 1);
      ch.ic_gpstime.compress(enc, last_diff, diff, 1);
      ch.multi_extreme_counter[seq] = 0;
    } else if (multi > 0) {
      if (multi < kGpsTimeMulti) {
        enc.encode_symbol(ch.gpstime_multi, static_cast<uint32_t>(multi));
        ch.ic_gpstime.compress(enc, wrapping_mul(multi, last_diff), diff, multi < 10 ? 2u : 3u);
      } else {
        enc.encode_symbol(ch.gpstime_multi, static_cast<uint32_t>(kGpsTimeMulti));
        ch.ic_gpstime.compress(enc, wrapping_mul(kGpsTimeMulti, last_diff), diff, 4);
        extreme = true;
      }
    } else if (multi < 0) {
      if (multi > kGpsTimeMultiMinus) {
        enc.encode_symbol(ch.gpstime_multi, static_cast<uint32_t>(kGpsTimeMulti - multi));
        ch.ic_gpstime.compress(enc, wrapping_mul(multi, last_diff), diff, 5);
      } else {
        enc.encode_symbol(ch.gpstime_multi,
                          static_cast<uint32_t>(kGpsTimeMulti - kGpsTimeMultiMinus));
        ch.ic_gpstime.compress(enc, wrapping_mul(kGpsTimeMultiMinus, last_diff), diff, 6);
        extreme = true;
      }
    } else {
      enc.encode_symbol(ch.gpstime_multi, 0);
      ch.ic_gpstime.compress(enc, 0, diff, 7);
      extreme = true;
    }
    if (extreme && ++ch.multi_extreme_counter[seq] > 3) {
      ch.last_gpstime_diff[seq] = diff;
      ch.multi_extreme_counter[seq] = 0;
    }
    ch.last_gpstime[seq] = gps_time;
    return;
  }
}

}  // namespace

template <class Coders>
[[gnu::always_inline]] inline uint32_t Point14Encoder::encode_point(Coders& coders,
                                                                    const uint8_t* item) {
  const Point14Fields cur = Point14Fields::unpack(item);
  auto& enc_xy = coders.xy;

  Point14Channel* ch = &channels_[current_];
  Point14Fields* last = &ch->last_point;
  const uint32_t lpr = return_position(last->number_of_returns, last->return_number) +
                       (last->gps_time_change ? 4u : 0u);

  const uint32_t channel = cur.scanner_channel;
  // Against an already used channel the changes are counted from that channel's last point.
  if (channel != current_ && !channels_[channel].unused) last = &channels_[channel].last_point;

  const bool point_source_change = cur.point_source_id != last->point_source_id;
  // LASzip compares the times as doubles only, so a NaN differs from itself (kept: that codes
  // as a change of zero) and -0.0 equals 0.0, so a time that only flips its sign bit is not
  // coded and decodes as the previous one. Differing bits count as a change too; every other
  // time codes exactly as LASzip does.
  const bool gps_time_change =
      std::bit_cast<double>(cur.gps_time) != std::bit_cast<double>(last->gps_time) ||
      cur.gps_time != last->gps_time;
  const bool scan_angle_change = cur.scan_angle != last->scan_angle;

  const uint32_t last_n = last->number_of_returns;
  const uint32_t last_r = last->return_number;
  const uint32_t n = cur.number_of_returns;
  const uint32_t r = cur.return_number;

  uint32_t changed_values = ((channel != current_ ? 1u : 0u) << 6) |
                            ((point_source_change ? 1u : 0u) << 5) |
                            ((gps_time_change ? 1u : 0u) << 4) |
                            ((scan_angle_change ? 1u : 0u) << 3) | ((n != last_n ? 1u : 0u) << 2);
  if (r != last_r) {
    if (r == ((last_r + 1) & 15u)) {
      changed_values |= 1;
    } else if (r == ((last_r + 15) & 15u)) {
      changed_values |= 2;
    } else {
      changed_values |= 3;
    }
  }
  enc_xy.encode_symbol(ch->changed_values[lpr], changed_values);

  const bool switched = (changed_values & (1u << 6)) != 0;
  if (switched) {
    // The new channel is coded as last + (symbol + 1), modulo 4.
    const uint32_t sym = (channel + 4 - current_ - 1) & 3u;
    enc_xy.encode_symbol(ch->scanner_channel, sym);
    if (channels_[channel].unused) {
      channels_[channel].start(ch->last_point);
      last = &channels_[channel].last_point;
    }
    current_ = channel;
    ch = &channels_[channel];
  }

  if (changed_values & (1u << 2)) {
    enc_xy.encode_symbol(lazy_model(ch->number_of_returns[last_n], 16), n);
  }

  if ((changed_values & 3u) == 3u) {
    if (gps_time_change) {
      enc_xy.encode_symbol(lazy_model(ch->return_number[last_r], 16), r);
    } else {
      // r = (last_r + symbol + 2) modulo 16
      enc_xy.encode_symbol(ch->return_number_gps_same, (r + 16 - last_r - 2) & 15u);
    }
  }

  const uint32_t m = kNumberReturnMap6[n][r];
  const uint32_t l = return_level(n, r);
  const uint32_t cpr = return_position(n, r);
  const uint32_t single = n == 1 ? 1u : 0u;
  const uint32_t gps_bit = gps_time_change ? 1u : 0u;
  const uint32_t xy_slot = (m << 1) | gps_bit;

  int32_t diff = wrapping_sub(cur.x, last->x);
  ch->ic_dx.compress(enc_xy, ch->last_x_diff[xy_slot].get(), diff, single);
  ch->last_x_diff[xy_slot].add(diff);

  const uint32_t kx = ch->ic_dx.k();
  diff = wrapping_sub(cur.y, last->y);
  ch->ic_dy.compress(enc_xy, ch->last_y_diff[xy_slot].get(), diff, single + even_k_context(kx, 20));
  ch->last_y_diff[xy_slot].add(diff);

  const uint32_t kxy = (ch->ic_dx.k() + ch->ic_dy.k()) / 2;
  ch->ic_z.compress(coders.z, ch->last_z[l], cur.z, single + even_k_context(kxy, 18));
  ch->last_z[l] = cur.z;

  if (cur.classification != last->classification) changed_[kLayerClassification] = true;
  const uint32_t ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u);
  coders.classification.encode_symbol(lazy_model(ch->classification[ccc], 256), cur.classification);

  if (cur.flags != last->flags) changed_[kLayerFlags] = true;
  coders.flags.encode_symbol(lazy_model(ch->flags[last->flags], 64), cur.flags);

  if (cur.intensity != last->intensity) changed_[kLayerIntensity] = true;
  const uint32_t intensity_slot = (cpr << 1) | gps_bit;
  ch->ic_intensity.compress(coders.intensity, ch->last_intensity[intensity_slot], cur.intensity,
                            cpr);
  ch->last_intensity[intensity_slot] = cur.intensity;

  if (scan_angle_change) {
    changed_[kLayerScanAngle] = true;
    ch->ic_scan_angle.compress(coders.scan_angle, last->scan_angle, cur.scan_angle, gps_bit);
  }

  if (cur.user_data != last->user_data) changed_[kLayerUserData] = true;
  coders.user_data.encode_symbol(lazy_model(ch->user_data[last->user_data / 4], 256),
                                 cur.user_data);

  if (point_source_change) {
    changed_[kLayerPointSource] = true;
    ch->ic_point_source_id.compress(coders.point_source, last->point_source_id,
                                    cur.point_source_id);
  }

  if (gps_time_change) {
    changed_[kLayerGpsTime] = true;
    write_gps_time(coders.gps_time, *ch, cur.gps_time);
  }

  *last = cur;
  last->gps_time_change = gps_time_change;
  return publish_every_point_ || switched ? current_ : 0u;
}

[[gnu::flatten]] uint32_t Point14Encoder::encode(const uint8_t* item) {
  MemberCoders coders(encoders_);
  return encode_point(coders, item);
}

// Every layer is coded on its local copy; all of a point's coding inlines here, so that nothing
// takes the copies' addresses and their state stays in registers.
[[gnu::flatten]] void Point14Encoder::encode_many(const uint8_t* items, size_t count, size_t stride,
                                                  uint32_t* contexts) {
  LocalCoders coders(encoders_);
  for (size_t i = 0; i < count; ++i) {
    coders.make_room();
    contexts[i] = encode_point(coders, items + i * stride);
  }
  coders.hand_back(encoders_);
}

void Point14Encoder::finish() {
  // Dropped layers are ended too: done() also readies a coder for the next chunk.
  for (auto& encoder : encoders_) encoder->done();
}

uint32_t Point14Encoder::layer_size(size_t layer) const {
  return changed_[layer] ? static_cast<uint32_t>(buffers_[layer].size()) : 0u;
}

const uint8_t* Point14Encoder::layer_data(size_t layer) const { return buffers_[layer].data(); }

}  // namespace laz::detail
