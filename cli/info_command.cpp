// `quarrix info FILE...`: what the header of each LAS/LAZ file says (version, point format,
// counts, bounds, scale and offset, CRS, VLRs and EVLRs, compression), and what a GeoPackage tile
// index holds (tiles, points, CRS, chunk bounds and whether they are current), as text or JSON.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "geometry/float_text.hpp"
#include "index/chunks.hpp"
#include "index/reader.hpp"
#include "las/header.hpp"
#include "las/reader.hpp"
#include "laz/chunk.hpp"
#include "laz/error.hpp"
#include "laz/io.hpp"
#include "laz/vlr.hpp"
#include "pointcloud/crs.hpp"

namespace quarrix_cli {
namespace {

namespace crs = quarrix_core::pointcloud::crs;
using Json = nlohmann::ordered_json;
using quarrix_core::geometry::float_text;

// Filled by CLI11: the paths in the order given, and the --json flag.
struct InfoOptions {
  std::vector<std::string> paths;
  bool json = false;
};

// How the point data is compressed: the LASzip record's compressor, chunk size and the number of
// chunks.
struct Compression {
  std::uint16_t compressor = 0;
  std::uint32_t chunk_size = 0;
  // Left empty when the count cannot be found: an unreadable layout, variable-size chunks, or
  // point-wise data.
  std::optional<std::uint64_t> chunk_count;
};

// Reads length bytes as a little-endian number, up to 8. For example, bytes 0x78 0x56 0x34 0x12
// with length 4 give 0x12345678.
std::uint64_t le_at(const std::uint8_t* bytes, int length) {
  std::uint64_t value = 0;
  for (int i = length - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The codec's view of one file: random reads, size known up front.
class FileInput final : public laz::Input {
 public:
  // Opened at the end (ate), so tellg gives the file size. If the open fails, size_ stays 0.
  explicit FileInput(const std::string& path) : in_(path, std::ios::binary | std::ios::ate) {
    if (in_) size_ = static_cast<std::uint64_t>(in_.tellg());
  }
  laz::Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    // Clears a previous end-of-file or failure state, which would otherwise make the seek and the
    // next read fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    // A short read, such as past the end of the file, counts as a failure.
    if (!in_.read(reinterpret_cast<char*>(dst.data()), static_cast<std::streamsize>(dst.size()))) {
      return laz::io_error("failed to fill whole buffer");
    }
    return {};
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// The chunks the codec finds through the chunk table; when it has to walk chunks the table does
// not list, their count follows from a fixed chunk size, and is unknown for variable sizes.
std::optional<std::uint64_t> chunk_count(const std::string& path, const las::Header& header,
                                         const laz::LazVlr& vlr) {
  // Opens the file a second time, independently of the LAS reader that read the header.
  FileInput input(path);
  std::array<std::uint8_t, 4> offset_field{};
  // The offset to point data is at byte 96 of the header block in every LAS version.
  if (!input.read_at(96, offset_field)) return std::nullopt;
  // The last argument is the number of points from the header.
  const auto layout =
      laz::ChunkLayout::locate(vlr, input, le_at(offset_field.data(), 4), header.number_of_points);
  if (!layout) return std::nullopt;
  // If there is nothing to walk beyond the table, the table entries are all the chunks.
  if (layout->walk_begin == layout->walk_end) return layout->tabled.size();
  // Chunk size 0: all points in one chunk.
  if (vlr.chunk_size == 0) return header.number_of_points == 0 ? 0 : 1;
  if (vlr.chunk_size == laz::kVariableChunkSize) return std::nullopt;
  // Ceiling division. For example, 1000001 points in chunks of 50000 give (1000001 + 49999) /
  // 50000 = 21.
  return (header.number_of_points + vlr.chunk_size - 1) / vlr.chunk_size;
}

std::optional<Compression> compression_of(const std::string& path, const las::Header& header) {
  // Uncompressed files have no compression entry; the JSON then holds null.
  if (!header.point_format.compressed) return std::nullopt;
  // Only the first LASzip VLR is used. If it does not parse, the result is nullopt; with
  // "compressed" true, print_text then shows just "LASzip".
  for (const las::Vlr& vlr : header.vlrs) {
    if (!vlr.is_laszip()) continue;
    auto parsed = laz::LazVlr::parse(vlr.data);
    if (!parsed) return std::nullopt;
    Compression compression{parsed->compressor, parsed->chunk_size, std::nullopt};
    // Point-wise data (compressor 1) is not chunked.
    if (parsed->compressor != static_cast<std::uint16_t>(laz::CompressorType::PointWise)) {
      compression.chunk_count = chunk_count(path, header, *parsed);
    }
    return compression;
  }
  return std::nullopt;
}

// Per-return counts as the header fields hold them: the 5 legacy fields up to LAS 1.3; in 1.4 the
// 15 64-bit fields (at byte 255 of the header block), which the LAS layer's header model merges
// with the legacy ones. A 1.4 file whose fields cannot be read again gives the merged counts.
std::vector<std::uint64_t> points_by_return(const std::string& path, const las::Header& header) {
  // 15 counts for files with the large-file fields, 5 otherwise.
  const bool large = header.version.has_large_file_fields();
  std::vector<std::uint64_t> counts(large ? 15 : 5, 0);
  if (large) {
    std::ifstream in(path, std::ios::binary);
    std::uint8_t fields[15 * 8];
    in.seekg(255);
    // If the 120 bytes cannot be read, the loop below falls back to the header model's merged
    // counts.
    if (in.read(reinterpret_cast<char*>(fields), sizeof fields)) {
      for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = le_at(fields + 8 * i, 8);
      return counts;
    }
  }
  for (const auto& [return_number, count] : header.number_of_points_by_return) {
    // Return numbers outside 1 to counts.size() are dropped, so a bad map entry cannot index past
    // the vector.
    if (return_number >= 1 && return_number <= counts.size()) counts[return_number - 1] = count;
  }
  return counts;
}

// Data 1 is 4 bytes, data 2 and 3 are 2 bytes each, and the last 8 bytes are printed one by one.
std::string guid_text(const std::array<std::uint8_t, 16>& guid) {
  // GUID data 1-3 are little-endian numbers; data 4 is 8 bytes in order.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     le_at(guid.data(), 4), le_at(guid.data() + 4, 2), le_at(guid.data() + 6, 2),
                     guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

// Gives the names print_text compares against ("point-wise" in particular). Any other number is
// shown as "none".
const char* compressor_name(std::uint16_t compressor) {
  switch (compressor) {
    case 1:
      return "point-wise";
    case 2:
      return "point-wise chunked";
    case 3:
      return "layered chunked";
    default:
      return "none";
  }
}

// A text field up to its first zero byte: some writers leave bytes after it, which the LAS layer
// keeps so that it can write the field back unchanged.
std::string field_text(const std::string& text) { return text.substr(0, text.find('\0')); }

// "length" is the size of the record's payload in bytes, not of the whole record.
Json records_json(const std::vector<las::Vlr>& records) {
  Json out = Json::array();
  for (const las::Vlr& record : records) {
    out.push_back({{"user_id", field_text(record.user_id)},
                   {"record_id", record.record_id},
                   {"description", field_text(record.description)},
                   {"length", record.data.size()}});
  }
  return out;
}

// Both output forms come from this object: --json prints it, and print_text reads it back, so its
// keys and value types must match what print_text reads.
Json info_json(const std::string& path, const las::Header& header) {
  const auto& t = header.transforms;
  const auto& b = header.bounds;
  Json out;
  out["path"] = path;
  out["version"] = header.version.text();
  out["point_format"] = header.point_format.id;
  out["point_record_length"] = header.point_format.record_length();
  out["extra_bytes"] = header.point_format.extra_bytes;
  out["point_count"] = header.number_of_points;
  out["points_by_return"] = points_by_return(path, header);
  out["min"] = {b.min.x, b.min.y, b.min.z};
  out["max"] = {b.max.x, b.max.y, b.max.z};
  out["scale"] = {t.x.scale, t.y.scale, t.z.scale};
  out["offset"] = {t.x.offset, t.y.offset, t.z.offset};
  out["file_source_id"] = header.file_source_id;
  // Every value other than Standard is shown as "week".
  out["gps_time_type"] = header.gps_time_type == las::GpsTimeType::Standard ? "standard" : "week";
  out["wkt_flag"] = header.wkt;
  out["guid"] = guid_text(header.guid);
  out["system_identifier"] = field_text(header.system_identifier);
  out["generating_software"] = field_text(header.generating_software);
  if (header.creation_date) {
    out["creation_date"] = {{"day_of_year", header.creation_date->day_of_year},
                            {"year", header.creation_date->year}};
  } else {
    out["creation_date"] = nullptr;
  }
  // The WKT text is included only when the CRS came from a WKT record; from GeoTIFF keys it is
  // null. A missing EPSG code is also null.
  if (const auto found = crs::header_crs(header)) {
    out["crs"] = {
        {"source", found->source == crs::CrsSource::OgcWkt ? "wkt" : "geotiff"},
        {"epsg", found->epsg ? Json(*found->epsg) : Json(nullptr)},
        {"wkt", found->source == crs::CrsSource::OgcWkt ? Json(found->wkt) : Json(nullptr)}};
  } else {
    out["crs"] = nullptr;
  }
  out["vlrs"] = records_json(header.vlrs);
  out["evlrs"] = records_json(header.evlrs);
  out["compressed"] = header.point_format.compressed;
  if (const auto compression = compression_of(path, header)) {
    out["compression"] = {{"compressor", compressor_name(compression->compressor)},
                          {"chunk_size", compression->chunk_size == laz::kVariableChunkSize
                                             ? Json("variable")
                                             : Json(compression->chunk_size)},
                          {"chunk_count", compression->chunk_count ? Json(*compression->chunk_count)
                                                                   : Json(nullptr)}};
  } else {
    out["compression"] = nullptr;
  }
  return out;
}

std::string bounds_text(double min, double max) {
  return fmt::format("{} .. {}", float_text(min), float_text(max));
}

// Reads back the object from info_json. A key missing there, or of another type, makes get<>
// throw.
void print_text(const Json& info) {
  fmt::print("{}\n", info["path"].get<std::string>());
  auto line = [](const char* name, const std::string& value) {
    fmt::print("  {:<20} {}\n", name, value);
  };
  line("LAS version", info["version"].get<std::string>());
  line("point format",
       fmt::format("{} ({} bytes per point, {} extra)", info["point_format"].get<int>(),
                   info["point_record_length"].get<std::uint32_t>(),
                   info["extra_bytes"].get<int>()));
  line("points", std::to_string(info["point_count"].get<std::uint64_t>()));
  std::string returns;
  const auto counts = info["points_by_return"].get<std::vector<std::uint64_t>>();
  // Zero counts are left out, and all zeros give "none". For example, counts {5, 0, 2} print "1:
  // 5, 3: 2".
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != 0)
      returns += fmt::format("{}{}: {}", returns.empty() ? "" : ", ", i + 1, counts[i]);
  }
  line("points by return", returns.empty() ? "none" : returns);
  const char* axes[] = {"x", "y", "z"};
  for (int axis = 0; axis < 3; ++axis) {
    line(fmt::format("bounds {}", axes[axis]).c_str(),
         bounds_text(info["min"][axis].get<double>(), info["max"][axis].get<double>()));
  }
  auto triple = [&](const char* key) {
    return fmt::format("{} {} {}", float_text(info[key][0].get<double>()),
                       float_text(info[key][1].get<double>()),
                       float_text(info[key][2].get<double>()));
  };
  line("scale", triple("scale"));
  line("offset", triple("offset"));
  const Json& found = info["crs"];
  if (found.is_null()) {
    line("CRS", "none");
  } else {
    const std::string epsg =
        found["epsg"].is_null() ? "no EPSG code" : fmt::format("EPSG:{}", found["epsg"].get<int>());
    line("CRS", fmt::format("{} (from {})", epsg,
                            found["source"] == "wkt" ? "the WKT record" : "the GeoTIFF keys"));
  }
  line("system identifier", info["system_identifier"].get<std::string>());
  line("generating software", info["generating_software"].get<std::string>());
  const Json& date = info["creation_date"];
  line("creation date", date.is_null() ? "none"
                                       : fmt::format("day {} of {}", date["day_of_year"].get<int>(),
                                                     date["year"].get<int>()));
  line("file source id", std::to_string(info["file_source_id"].get<int>()));
  line("GUID", info["guid"].get<std::string>());
  line("GPS time", info["gps_time_type"].get<std::string>());
  for (const char* kind : {"vlrs", "evlrs"}) {
    const Json& records = info[kind];
    // The first letter tells the two keys apart: "vlrs" becomes VLRs and "evlrs" becomes EVLRs.
    line(kind[0] == 'v' ? "VLRs" : "EVLRs", std::to_string(records.size()));
    for (const Json& record : records) {
      fmt::print("    {:<16} {:>5}  {:>8} bytes  {}\n", record["user_id"].get<std::string>(),
                 record["record_id"].get<int>(), record["length"].get<std::uint64_t>(),
                 record["description"].get<std::string>());
    }
  }
  const Json& compression = info["compression"];
  if (compression.is_null()) {
    line("compression", info["compressed"].get<bool>() ? "LASzip" : "none");
  } else {
    const std::string chunks =
        compression["chunk_count"].is_null()
            ? std::string("unknown")
            : std::to_string(compression["chunk_count"].get<std::uint64_t>());
    // Point-wise data has no chunks, so neither the count nor the size is shown, and the function
    // ends here.
    if (compression["compressor"] == "point-wise") {
      line("compression", "LASzip point-wise (not chunked)");
      return;
    }
    const std::string size =
        compression["chunk_size"].is_string()
            ? std::string("variable size")
            : fmt::format("{} points each", compression["chunk_size"].get<std::uint32_t>());
    line("compression", fmt::format("LASzip {}, {} chunks ({})",
                                    compression["compressor"].get<std::string>(), chunks, size));
  }
}

// ---------------------------------------------------------------- tile indexes

// An SQLite database (a GeoPackage index) rather than a LAS/LAZ file.
bool is_sqlite_file(const std::string& path) {
  // A file shorter than 16 bytes fails the read, is not taken as SQLite, and goes on to the LAS
  // reader.
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  std::ifstream in(path, std::ios::binary);
  // Zero-filled, so the comparison never reads unset bytes.
  char head[sizeof kMagic] = {};
  return in.read(head, sizeof head) && std::equal(head, head + sizeof head, kMagic);
}

// Whether a tile's stored chunk bounds still describe the file on disk.
enum class ChunkState { Current, Stale, Missing };

ChunkState chunk_state(const std::string& location,
                       const quarrix_core::index::chunks::TileChunks& stored) {
  namespace chunks = quarrix_core::index::chunks;
  std::error_code ec;
  // A file known to be absent is Missing. If the check itself fails (ec is set), the code goes on
  // and lets identify decide.
  if (!std::filesystem::exists(location, ec) && !ec) return ChunkState::Missing;
  // The file's size and time first: a tile that changed is not opened.
  if (auto on_disk = chunks::identify(location, las::Header{});
      !on_disk || on_disk->file_size != stored.identity.file_size ||
      on_disk->mtime_ns != stored.identity.mtime_ns) {
    // If identify fails, the file is Missing; if it succeeds with a different size or time, the
    // stored bounds are Stale.
    return on_disk ? ChunkState::Stale : ChunkState::Missing;
  }
  // Size and time match, so the file is opened, and a file that cannot be read is Stale.
  auto reader = las::Reader::open(location);
  if (!reader) return ChunkState::Stale;
  auto identity = chunks::identify(location, reader->header());
  if (!identity) return ChunkState::Missing;
  if (*identity != stored.identity) return ChunkState::Stale;
  // Last, the stored parts are compared with the parts the reader computes now, using the same
  // block size the index uses.
  return chunks::same_parts(stored, reader->parts(chunks::kBlockPoints)) ? ChunkState::Current
                                                                         : ChunkState::Stale;
}

// Builds the JSON that print_index_text reads back, or returns the first error message from
// opening, describing or reading the index.
tl::expected<Json, std::string> index_json(const std::string& path) {
  namespace index = quarrix_core::index;
  auto reader = index::TileIndexReader::open(path);
  if (!reader) return tl::unexpected(reader.error().message());
  auto description = reader->describe();
  if (!description) return tl::unexpected(description.error().message());
  std::vector<std::int64_t> fids;
  fids.reserve(description->rows.size());
  for (const auto& row : description->rows) fids.push_back(row.fid);
  // Asks for the chunks of every row. The loop below reads stored->tiles[i] for row i, the order
  // in which fids was built.
  auto stored = reader->read_chunks(fids);
  if (!stored) return tl::unexpected(stored.error().message());

  Json out;
  out["path"] = path;
  out["kind"] = "tile index";
  out["table"] = description->table;
  out["tile_count"] = description->rows.size();
  // A single row without a point count makes the total null (printed as unknown), rather than a
  // partial sum.
  bool counted = true;
  std::uint64_t points = 0;
  for (const auto& row : description->rows) {
    counted = counted && row.point_count.has_value();
    if (row.point_count) points += *row.point_count;
  }
  out["point_count"] = counted ? Json(points) : Json(nullptr);
  out["crs"] = {{"srs_id", description->srs_id},
                {"name", description->srs_name},
                {"organization", description->srs_organization},
                {"code", description->srs_code}};
  // No chunk data at all gives null, which is printed as "absent".
  if (!stored->present) {
    out["chunk_bounds"] = nullptr;
    return out;
  }
  std::size_t tiles = 0, parts = 0, current = 0, stale = 0, missing = 0, unusable = 0;
  for (std::size_t i = 0; i < description->rows.size(); ++i) {
    const auto& entry = stored->tiles[i];
    // Unusable entries are counted separately from those with a tile, and are left out of the
    // state checks.
    if (!entry.unusable.empty()) ++unusable;
    if (!entry.tile) continue;
    ++tiles;
    parts += entry.tile->chunks.size();
    // Each stored tile is checked on disk, which may open and read the file. This can make info
    // slow on large indexes.
    switch (chunk_state(description->rows[i].location, *entry.tile)) {
      case ChunkState::Current:
        ++current;
        break;
      case ChunkState::Stale:
        ++stale;
        break;
      case ChunkState::Missing:
        ++missing;
        break;
    }
  }
  out["chunk_bounds"] = {{"tiles", tiles}, {"parts", parts},     {"current", current},
                         {"stale", stale}, {"missing", missing}, {"unusable", unusable}};
  return out;
}

void print_index_text(const Json& info) {
  fmt::print("{}\n", info["path"].get<std::string>());
  auto line = [](const char* name, const std::string& value) {
    fmt::print("  {:<20} {}\n", name, value);
  };
  line("GeoPackage table", info["table"].get<std::string>());
  const auto tile_count = info["tile_count"].get<std::uint64_t>();
  line("tiles", std::to_string(tile_count));
  line("points", info["point_count"].is_null()
                     ? std::string("unknown (no point_count column)")
                     : std::to_string(info["point_count"].get<std::uint64_t>()));
  const Json& crs_info = info["crs"];
  std::string crs_text = crs_info["name"].get<std::string>();
  // For EPSG, the code leads, with the name in parentheses unless the name is empty or the code
  // itself. For example, code 4326 named "WGS 84" gives "EPSG:4326 (WGS 84)".
  if (crs_info["organization"] == "EPSG") {
    const std::string code = fmt::format("EPSG:{}", crs_info["code"].get<std::int64_t>());
    crs_text = crs_text.empty() || crs_text == code ? code : fmt::format("{} ({})", code, crs_text);
  } else {
    // Other organizations are shown by the GeoPackage srs_id.
    const std::string id = fmt::format("srs_id {}", crs_info["srs_id"].get<std::int64_t>());
    crs_text = crs_text.empty() ? id : fmt::format("{} ({})", crs_text, id);
  }
  line("CRS", crs_text);
  const Json& chunk_bounds = info["chunk_bounds"];
  if (chunk_bounds.is_null()) {
    line("chunk bounds", "absent (every selected tile is read whole)");
    return;
  }
  const auto count = [&](const char* key) { return chunk_bounds[key].get<std::uint64_t>(); };
  std::string text = fmt::format("present for {} of {} tiles ({} parts)", count("tiles"),
                                 tile_count, count("parts"));
  // The breakdown by state is shown only when some tile has bounds.
  if (count("tiles") > 0) {
    text += fmt::format(": {} current, {} stale, {} missing files", count("current"),
                        count("stale"), count("missing"));
  }
  if (count("unusable") > 0) text += fmt::format("; {} unusable", count("unusable"));
  line("chunk bounds", text);
}

// Each path is handled on its own. A failure is reported on stderr and sets status 1, and the rest
// of the paths are still processed.
int run_info(const InfoOptions& options) {
  Json all = Json::array();
  int status = 0;
  bool first = true;
  for (const std::string& path : options.paths) {
    // Detected by the file's content, so an index is recognised whatever its extension.
    if (is_sqlite_file(path)) {
      auto info = index_json(path);
      if (!info) {
        fmt::print(stderr, "quarrix info: {}: {}\n", path, info.error());
        status = kExitFailure;
        continue;
      }
      if (options.json) {
        all.push_back(std::move(*info));
      } else {
        // Text entries are separated by a blank line. first tracks whether anything has been
        // printed yet, since failed paths print nothing on stdout.
        if (!first) fmt::print("\n");
        print_index_text(*info);
        first = false;
      }
      continue;
    }
    auto reader = las::Reader::open(path);
    if (!reader) {
      fmt::print(stderr, "quarrix info: {}: {}\n", path, reader.error().message());
      status = kExitFailure;
      continue;
    }
    Json info = info_json(path, reader->header());
    if (options.json) {
      all.push_back(std::move(info));
    } else {
      if (!first) fmt::print("\n");
      print_text(info);
      first = false;
    }
  }
  // Texts that are not UTF-8 (paths, header fields) are shown with U+FFFD in their place.
  if (options.json) {
    // Printed once, after all paths, as one array. It is an empty array if every path failed.
    fmt::print("{}\n", all.dump(2, ' ', false, Json::error_handler_t::replace));
  }
  return status;
}

}  // namespace

// Options are shared for the same reason as in the other subcommands: CLI11 fills them and the
// callback reads them after parsing.
void add_info_command(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand(
      "info",
      "Summarise the header of LAS/LAZ files: version, point format, counts, bounds, scale and\n"
      "offset, CRS, VLRs and EVLRs, compression. Given a GeoPackage tile index: its table, tiles,\n"
      "total points, CRS, and whether chunk bounds are present and current.\n\n"
      "Examples:\n"
      "  quarrix info tile.laz\n"
      "  quarrix info --json tiles/*.laz\n"
      "  quarrix info tiles.gpkg\n\n"
      "Files that cannot be read are reported on stderr and make the exit status 1.");
  command
      ->add_option("FILE", options->paths,
                   "LAS or LAZ files, or GeoPackage tile indexes (recognised by content)")
      ->required();
  command->add_flag("--json", options->json,
                    "Print one JSON array on stdout, one object per readable file");
  on_run(*command, [options] { return run_info(*options); });
}

}  // namespace quarrix_cli
