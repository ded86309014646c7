// A small writer of MTF data sets for the analyser tests, after the published
// Microsoft Tape Format: descriptor blocks with their word-wise XOR header
// checksums, strings in the block's string storage, stream headers with their
// checksums, 4-byte stream alignment and SPAD padding up to the next logical
// block boundary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mtfw {

using Bytes = std::vector<uint8_t>;

struct Date {
    int year = 2024, month = 5, day = 17, hour = 10, minute = 20, second = 30;
};

// The 5-byte packed MTF date.
void pack_date(const Date& d, uint8_t out[5]);

// UTF-8 text to UTF-16LE bytes (surrogate pairs beyond the BMP); '/' in a
// path becomes the NUL separator when `path` is set.
Bytes utf16(const std::string& utf8, bool path = false);

// One data stream behind a descriptor block.
struct Stream {
    std::string id;  // 4 characters
    Bytes data;
    bool bad_checksum = false;
    // When set, the header announces this length instead of data.size() (the
    // data written is still `data`).
    bool override_length = false;
    uint64_t length = 0;
};

// Per-block options.
struct Opts {
    bool bad_checksum = false;
    int string_type = -1;     // -1: the writer's
    int64_t control_id = -1;  // -1: the writer's running id
    int offset_to_data = -1;  // -1: computed
    bool no_spad = false;     // leave the block unpadded (the next block follows the last stream)
};

class Writer {
public:
    // string_type 2 writes names in UTF-16, 1 in single bytes.
    explicit Writer(int string_type = 2) : string_type_(string_type) {}

    // Each call appends one descriptor block with its streams, padded with a
    // SPAD stream up to the next logical block boundary, and returns the
    // block's stream offset.
    size_t tape(uint16_t logical_block_size, const std::string& name = "Tape 1", Opts o = {});
    size_t sset(const std::string& name, uint32_t sset_attribs = 0, uint8_t sw_major = 1, Opts o = {});
    size_t volb(const std::string& device, const std::string& volume, const std::string& machine, Opts o = {});
    // path "dir/sub/" ('/' separated); "" is the root. With name_in_stream
    // the block has attribute 0x20000 and the path goes into a PNAM stream.
    size_t dirb(const std::string& path, uint32_t attribs = 0, bool name_in_stream = false,
                std::vector<Stream> streams = {}, Opts o = {});
    // With name_in_stream the name goes into an FNAM stream placed before the
    // given streams.
    size_t file(const std::string& name, uint32_t attribs = 0, std::vector<Stream> streams = {},
                bool name_in_stream = false, Opts o = {});
    size_t eset(uint32_t eset_attribs = 0, Opts o = {});
    // Any block: type, the type-specific bytes from offset 52 on, strings
    // (field offset of their size/offset pair, bytes) and streams.
    size_t block(const std::string& type, Bytes fixed, const std::vector<std::pair<size_t, Bytes>>& strings,
                 const std::vector<Stream>& streams, Opts o = {});
    // Raw bytes (e.g. a zero logical block).
    void raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

    const Bytes& bytes() const { return out_; }
    uint32_t logical_block_size() const { return lbs_; }
    Date mod_date;     // last modification date of DIRB and FILE blocks
    Date create_date;  // creation date

    // The text the analyser prints for a date.
    static std::string date_text(const Date& d);

private:
    Bytes name_bytes(const std::string& s, bool path = false) const;

    Bytes out_;
    int string_type_;
    uint32_t lbs_ = 1024;
    uint32_t tape_lbs_ = 0;  // logical block size of the TAPE being written
    uint32_t cbid_ = 0;
    bool in_set_ = false;
};

// A stream of `n` bytes of data with the given id.
Stream stream(const std::string& id, size_t n, uint8_t fill = 0xA5);

// An MQCI stream naming an SQL Server instance and database.
Stream mqci(const std::string& instance, const std::string& database);

}  // namespace mtfw
