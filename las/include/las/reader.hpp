// Opens one LAS or LAZ file (recognised by content), reads and validates its whole header,
// VLRs and EVLRs, and reads its point records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "las/copc.hpp"
#include "las/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace las {

// A run of a tile's points that reads on its own: one chunk of a LAZ chunk table, or a block of
// records of an uncompressed tile.
struct PointPart {
  uint64_t first_point = 0;  // index in the tile of the part's first point
  uint64_t count = 0;
  uint64_t offset = 0;  // the part's bytes in the file
  uint64_t bytes = 0;
  // A chunk that another one follows must end exactly where the chunk table says.
  bool exact_size = false;

  friend bool operator==(const PointPart&, const PointPart&) = default;
};

// The stored (integer) X, Y and Z of the points of a part, in point order.
struct PartCoordinates {
  std::span<const int32_t> x;
  std::span<const int32_t> y;
  std::span<const int32_t> z;
};

// A node of a COPC file's octree that holds points: its chunk as a part (from copc_parts(), the
// part of parts() with the same first point, count, offset and bytes) and a box its points lie
// in: the node's cube of the octree widened by one step of the coordinate grid on each side.
struct CopcPart {
  copc::Key key;
  copc::Cube cube;
  PointPart part;
};

// What one thread needs to read parts (the chunk decoder and its bytes): one per thread, for
// the parts of any tile.
class PartScratch {
 public:
  PartScratch();
  PartScratch(PartScratch&&) noexcept;
  PartScratch& operator=(PartScratch&&) noexcept;
  ~PartScratch();

  struct State;  // defined where parts are read

 private:
  friend class Reader;
  std::unique_ptr<State> state_;
};

// Reader::read_part() holds all of a part's compressed bytes at once; Reader::read_points() reads
// through a window of the file. A tile with a part of more bytes than this is best read in order.
inline constexpr uint64_t kLargestPartBytes = uint64_t{8} << 20;

// Owns the open file. Movable, not copyable; one thread at a time.
class Reader {
 public:
  // Opens the file at `path` (used unchanged) and reads its header: signature, header block,
  // VLRs, paddings, EVLRs; raises the version when the content needs it (with a warning record
  // to the "las::reader" target); validates and normalises; prepares the point decoder.
  [[nodiscard]] static Result<Reader> open(const std::string& path);
  // The same header as open() reads and validates (the LASzip record must be there), without
  // preparing the point decoder: for tools that need the header alone.
  [[nodiscard]] static Result<Header> read_header(const std::string& path);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  [[nodiscard]] const Header& header() const;
  // Number of points handed out so far.
  [[nodiscard]] uint64_t points_read() const;

  // Reads every remaining point; on failure nothing is returned but the error. A second call
  // finds no points left and returns an empty buffer.
  [[nodiscard]] Result<PointBuffer> read_all();
  // Appends up to `max_points` of the next points to `out` (which must have this file's
  // layout); returns how many were appended, 0 at the end.
  [[nodiscard]] Result<size_t> read_points(PointBuffer& out, size_t max_points);

  // Every point of the tile cut into parts that read independently, in file order: the chunks of
  // a LAZ chunk table, or blocks of `block_points` records of an uncompressed tile. Empty when
  // the points can only be read in order with read_points (a LAZ tile without a usable chunk
  // table, or whose table does not cover its points; a file shorter than its records). For a
  // reader that has not read points yet.
  [[nodiscard]] std::vector<PointPart> parts(uint64_t block_points) const;
  // For a COPC file (one with the "copc" info record), every node of its hierarchy that holds
  // points, in file order, with its chunk's place (the first point counted in that order);
  // empty for any other file. A hierarchy that cannot be read or is inconsistent (nodes outside
  // the octree, chunks outside the file or overlapping, counts that do not add up to the
  // header's) is an error; the file can still be read whole.
  [[nodiscard]] Result<std::vector<CopcPart>> copc_nodes() const;
  // The nodes of copc_nodes() as parts of parts() to read one by one: each node must be the
  // chunk of the chunk table in its place, one node per chunk; otherwise an error.
  [[nodiscard]] Result<std::vector<CopcPart>> copc_parts() const;
  // Appends the points of one part of parts() to `out` (this file's layout): all of them, or for a
  // part too large to decode at once (see kLargestPartBytes for one too large to read at once),
  // `count` of them from the part's point `first` on (at most to the part's end). The pieces of a
  // part are read in order with one scratch: the piece at point 0 begins the part, each next one
  // starts where the last ended. Reading a part fails exactly where reading the points in order
  // would fail inside it, with the same error. Changes nothing in the reader: several threads may
  // read parts at once, each with its own scratch.
  [[nodiscard]] Result<void> read_part(const PointPart& part, PartScratch& scratch,
                                       PointBuffer& out, uint64_t first = 0,
                                       uint64_t count = UINT64_MAX) const;

  // Parts of layered LAZ tiles (point formats 6 to 10) read in two steps, so that the other
  // fields of a part are decoded only when one of its points is wanted. Whether this tile's parts
  // can (the steps refuse parts of other tiles):
  [[nodiscard]] bool reads_coordinates_first() const;
  // Step one: decodes the stored X, Y and, with `with_z` (else z is empty), Z of the part's points
  // from their own layers. They stay valid until `scratch` reads another part. Fails where
  // read_part() would fail in the coordinates, with the same error; a part left after this step is
  // never decoded further, so damage confined to its other fields (and, without `with_z`, to Z)
  // goes unnoticed.
  [[nodiscard]] Result<PartCoordinates> read_part_coordinates(const PointPart& part,
                                                              PartScratch& scratch,
                                                              bool with_z = true) const;
  // Step two, right after step one of the same part with the same scratch: decodes the part's
  // other fields and appends to `out` (this file's layout), in order, the points whose `keep`
  // entry (one per point of the part) is not 0. Fails where read_part() would fail in the other
  // fields, with the same error, and then appends nothing.
  [[nodiscard]] Result<void> read_part_kept(const PointPart& part, PartScratch& scratch,
                                            std::span<const uint8_t> keep, PointBuffer& out) const;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  [[nodiscard]] static Result<Reader> open_with(const std::string& path, bool prepare_decoder);
  std::unique_ptr<State> state_;
};

}  // namespace las
