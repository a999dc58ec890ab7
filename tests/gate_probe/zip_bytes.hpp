#pragma once
// Hand-built ZIP archives for the archive tests: members carry a name and a declared
// uncompressed size but no data, so a "bomb" of any declared size costs a few bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxlan::gate_probe::testing {

struct ZipMember {
  std::string name;
  std::uint32_t declared_size = 0;
  // The name in the member's local header, when it differs from the central directory's.
  std::optional<std::string> local_name = std::nullopt;
  std::string central_extra = {};
  std::string local_extra = {};
};

// An extra field: its id, its length, its data.
inline std::string extra_field(std::uint16_t id, const std::string& data) {
  std::string out;
  for (const std::uint64_t value : {std::uint64_t{id}, std::uint64_t{data.size()}}) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
  }
  return out + data;
}

inline void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An end-of-central-directory record: `members` entries in a directory of `size` bytes at
// `offset`, then `comment`.
inline std::string end_record_with(std::uint64_t members, std::uint64_t size, std::uint64_t offset,
                                   const std::string& comment) {
  std::string out("PK\x05\x06", 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, members, 2);
  put_le(out, members, 2);
  put_le(out, size, 4);
  put_le(out, offset, 4);
  put_le(out, comment.size(), 2);
  return out + comment;
}

// The same with a comment of `comment` blanks.
inline std::string end_record(std::uint64_t members, std::uint64_t size, std::uint64_t offset,
                              std::size_t comment = 0) {
  return end_record_with(members, size, offset, std::string(comment, ' '));
}

// A stored-method archive. `total_size`, when larger than the natural size, is reached by
// padding the archive comment, so the whole file has exactly that many bytes.
inline std::string zip_bytes(const std::vector<ZipMember>& members, std::size_t total_size = 0) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const auto& member : members) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += std::string("PK\x03\x04", 4);
    put_le(out, 20, 2);  // version needed
    put_le(out, 0, 2);   // flags
    put_le(out, 0, 2);   // stored
    put_le(out, 0, 4);   // time, date
    put_le(out, 0, 4);   // crc
    put_le(out, 0, 4);   // compressed size
    put_le(out, member.declared_size, 4);
    const std::string& local_name = member.local_name ? *member.local_name : member.name;
    put_le(out, local_name.size(), 2);
    put_le(out, member.local_extra.size(), 2);
    out += local_name;
    out += member.local_extra;
  }
  const std::size_t directory_start = out.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    out += std::string("PK\x01\x02", 4);
    put_le(out, 20, 2);  // made by
    put_le(out, 20, 2);  // needed
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, member.declared_size, 4);
    put_le(out, member.name.size(), 2);
    put_le(out, member.central_extra.size(), 2);
    put_le(out, 0, 2);  // comment
    put_le(out, 0, 2);  // disk
    put_le(out, 0, 2);  // internal attributes
    put_le(out, 0, 4);  // external attributes
    put_le(out, offsets[i], 4);
    out += member.name;
    out += member.central_extra;
  }
  const std::size_t directory_size = out.size() - directory_start;
  const std::size_t natural = out.size() + 22;
  const std::size_t comment = total_size > natural ? total_size - natural : 0;
  out += end_record(members.size() & 0xFFFF, directory_size, directory_start, comment);
  return out;
}

// ---- Pieces for archives laid out by hand, with real CRCs, as extractors check them ----

inline std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A stored member's local header followed by its data.
inline std::string local_member(const std::string& name, const std::string& data, const std::string& extra = {}) {
  std::string out("PK\x03\x04", 4);
  put_le(out, 20, 2);
  put_le(out, 0x0800, 2);  // names in UTF-8
  put_le(out, 0, 2);       // stored
  put_le(out, 0, 4);
  put_le(out, crc32_of(data), 4);
  put_le(out, data.size(), 4);
  put_le(out, data.size(), 4);
  put_le(out, name.size(), 2);
  put_le(out, extra.size(), 2);
  return out + name + extra + data;
}

// A central directory entry for a stored member with `data`, its local header at `offset`
// (0xFFFFFFFF: in a ZIP64 field of `extra`).
inline std::string central_entry(const std::string& name, const std::string& data, std::uint64_t offset,
                                 const std::string& extra = {}, const std::string& comment = {}) {
  std::string out("PK\x01\x02", 4);
  put_le(out, 0x031E, 2);  // made on Unix
  put_le(out, 20, 2);
  put_le(out, 0x0800, 2);
  put_le(out, 0, 2);
  put_le(out, 0, 4);
  put_le(out, crc32_of(data), 4);
  put_le(out, data.size(), 4);
  put_le(out, data.size(), 4);
  put_le(out, name.size(), 2);
  put_le(out, extra.size(), 2);
  put_le(out, comment.size(), 2);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, 0100644u << 16, 4);  // a plain file
  put_le(out, offset, 4);
  return out + name + extra + comment;
}

inline std::string zip64_end_record(std::uint64_t members, std::uint64_t size, std::uint64_t offset) {
  std::string out("PK\x06\x06", 4);
  put_le(out, 44, 8);
  put_le(out, 45, 2);
  put_le(out, 45, 2);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, members, 8);
  put_le(out, members, 8);
  put_le(out, size, 8);
  put_le(out, offset, 8);
  return out;
}

inline std::string zip64_locator(std::uint64_t record) {
  std::string out("PK\x06\x07", 4);
  put_le(out, 0, 4);
  put_le(out, record, 8);
  put_le(out, 1, 4);
  return out;
}

// Info-ZIP's Unicode path field for the entry stored as `stored`: a version byte, the stored
// name's CRC (`crc`, when a wrong one is wanted), the name.
inline std::string unicode_path_field(const std::string& name, const std::string& stored,
                                      std::optional<std::uint32_t> crc = std::nullopt) {
  std::string data(1, '\1');
  put_le(data, crc ? *crc : crc32_of(stored), 4);
  return extra_field(0x7075, data + name);
}

// A ZIP64 field holding only a local header's offset.
inline std::string zip64_offset_field(std::uint64_t offset) {
  std::string data;
  put_le(data, offset, 8);
  return extra_field(0x0001, data);
}

// Members named "fileN.txt" of `size` bytes each.
inline std::vector<ZipMember> plain_members(std::size_t count, std::uint32_t size = 0) {
  std::vector<ZipMember> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"file" + std::to_string(i) + ".txt", size});
  return out;
}

}  // namespace oxlan::gate_probe::testing
