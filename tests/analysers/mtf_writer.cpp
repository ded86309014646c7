/*
 * Builds MTF byte images in memory for tests. Each descriptor method fills the type-specific bytes
 * that follow the 52-byte common header and hands them to block(), which appends the header,
 * string storage, checksum, streams and SPAD padding to out_. Names go through name_bytes as
 * UTF-16LE or as single bytes, according to the string type. State carries across calls: the
 * control block id counts blocks from SSET to ESET, and a TAPE block raises the padding boundary
 * to its announced logical block size for itself and every later block.
 */
#include "mtf_writer.h"

#include <cstdio>
#include <cstring>

namespace mtfw {

namespace {

// Little-endian stores; b must already be large enough.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// XOR of `words` little-endian 16-bit words starting at byte `at`.
uint16_t xor_words(const Bytes& b, size_t at, size_t words) {
    uint16_t x = 0;
    for (size_t i = 0; i < words; ++i) x ^= static_cast<uint16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    return x;
}

// A 22-byte header: the id at 0 (zero-filled when shorter than four characters), the length at 8,
// and the XOR of the first 10 words at 20. The data is then followed by zeros until its end lies a
// multiple of 4 bytes from the block start blk.
void put_stream(Bytes& out, size_t blk, const Stream& s) {
    size_t h = out.size();
    out.resize(h + 22, 0);
    std::memcpy(&out[h], s.id.data(), s.id.size() < 4 ? s.id.size() : 4);
    put64(out, h + 8, s.override_length ? s.length : s.data.size());
    uint16_t sum = xor_words(out, h, 10);
    put16(out, h + 20, s.bad_checksum ? static_cast<uint16_t>(sum ^ 0x5A5A) : sum);
    out.insert(out.end(), s.data.begin(), s.data.end());
    while ((out.size() - blk) % 4) out.push_back(0);
}

}  // namespace

// The fields are packed into 40 bits, from the top: year 14 bits, month 4, day 5, hour 5, minute 6
// and second 6. The result is written most significant byte first.
void pack_date(const Date& d, uint8_t o[5]) {
    uint64_t v = (static_cast<uint64_t>(d.year) << 26) | (static_cast<uint64_t>(d.month) << 22) |
                 (static_cast<uint64_t>(d.day) << 17) | (static_cast<uint64_t>(d.hour) << 12) |
                 (static_cast<uint64_t>(d.minute) << 6) | static_cast<uint64_t>(d.second);
    for (int i = 0; i < 5; ++i) o[i] = static_cast<uint8_t>(v >> (8 * (4 - i)));
}

std::string Writer::date_text(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
    return buf;
}

// The lead byte alone decides the sequence length, and a sequence cut short at the end uses the
// bytes that are there. Example: U+1F600 gives 0x1F600 − 0x10000 = 0xF600, which becomes units
// D83D and DE00.
Bytes utf16(const std::string& s, bool path) {
    Bytes out;
    auto unit = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += n;
        if (path && cp == '/') cp = 0;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

Bytes Writer::name_bytes(const std::string& s, bool path) const {
    if (string_type_ == 2) return utf16(s, path);
    Bytes b(s.begin(), s.end());
    if (path)
        for (auto& c : b)
            if (c == '/') c = 0;
    return b;
}

// Each string pair writes its size and its offset from the block start into the header field it
// names, so that field must lie inside the 52 bytes plus the fixed bytes. The string storage is
// padded to 4 bytes.
size_t Writer::block(const std::string& type, Bytes fixed, const std::vector<std::pair<size_t, Bytes>>& strings,
                     const std::vector<Stream>& streams, Opts o) {
    size_t blk = out_.size();
    Bytes b(52, 0);
    std::memcpy(b.data(), type.data(), type.size() < 4 ? type.size() : 4);
    b.insert(b.end(), fixed.begin(), fixed.end());
    for (const auto& [field, bytes] : strings) {
        put16(b, field, static_cast<uint16_t>(bytes.size()));
        put16(b, field + 2, static_cast<uint16_t>(b.size()));
        b.insert(b.end(), bytes.begin(), bytes.end());
    }
    while (b.size() % 4) b.push_back(0);

    // SSET resets the id and gets 0 itself. Each later block up to and including ESET gets the
    // next number, and blocks outside a set get 0.
    uint32_t cbid = 0;
    if (type == "SSET") {
        in_set_ = true;
        cbid_ = 0;
    } else if (in_set_) {
        cbid = ++cbid_;
    }
    if (type == "ESET") in_set_ = false;

    // By default the data starts right after the header and strings, which is where the first
    // stream is written.
    put16(b, 8, static_cast<uint16_t>(o.offset_to_data >= 0 ? o.offset_to_data : static_cast<int>(b.size())));
    b[10] = 14;  // Windows NT
    put32(b, 36, o.control_id >= 0 ? static_cast<uint32_t>(o.control_id) : cbid);
    b[48] = static_cast<uint8_t>(o.string_type >= 0 ? o.string_type : string_type_);
    // The checksum covers words 0 to 24 (bytes 0 to 49), so every header field must be set before
    // this point.
    uint16_t sum = xor_words(b, 0, 25);
    put16(b, 50, o.bad_checksum ? static_cast<uint16_t>(sum ^ 0x1234) : sum);

    out_.insert(out_.end(), b.begin(), b.end());
    for (const Stream& s : streams) put_stream(out_, blk, s);
    // The TAPE is padded to the logical block size it announces, when larger.
    if (type == "TAPE" && tape_lbs_ > lbs_) lbs_ = tape_lbs_;
    if (!o.no_spad) {
        size_t used = out_.size() - blk;
        // end is the smallest multiple of lbs_ that leaves room for the 22-byte SPAD header.
        // Example: with lbs 1024 and 100 bytes used, end is 1024 and SPAD carries 902 bytes; with
        // 1010 used, end is 2048 and SPAD carries 1016.
        size_t end = (used + 22 + lbs_ - 1) / lbs_ * lbs_;
        Stream spad;
        spad.id = "SPAD";
        spad.data.assign(end - used - 22, 0);
        put_stream(out_, blk, spad);
    }
    return blk;
}

size_t Writer::tape(uint16_t logical_block_size, const std::string& name, Opts o) {
    Bytes f(94 - 52, 0);
    put32(f, 0, 0x4D544631);  // tape_id_number
    put16(f, 84 - 52, logical_block_size);
    put16(f, 86 - 52, 0x0CB1);
    pack_date(Date{}, &f[88 - 52]);
    f[93 - 52] = 1;
    // Remembered here so that block() pads this TAPE block to the size it announces.
    tape_lbs_ = logical_block_size;
    return block("TAPE", f, {{68, name_bytes(name)}, {80, name_bytes("mtf writer")}}, {}, o);
}

size_t Writer::sset(const std::string& name, uint32_t attribs, uint8_t sw_major, Opts o) {
    Bytes f(98 - 52, 0);
    put32(f, 0, attribs);
    put16(f, 62 - 52, 1);  // backup_set_number
    pack_date(Date{}, &f[88 - 52]);
    f[93 - 52] = sw_major;
    return block("SSET", f, {{64, name_bytes(name)}, {76, name_bytes("tester")}}, {}, o);
}

size_t Writer::volb(const std::string& device, const std::string& volume, const std::string& machine, Opts o) {
    Bytes f(73 - 52, 0);
    pack_date(Date{}, &f[68 - 52]);
    return block("VOLB", f, {{56, name_bytes(device)}, {60, name_bytes(volume)}, {64, name_bytes(machine)}}, {}, o);
}

// "" becomes "/", and the path always ends with '/'. Its slashes become NUL separators in both the
// string and the PNAM forms.
size_t Writer::dirb(const std::string& path, uint32_t attribs, bool name_in_stream, std::vector<Stream> streams,
                    Opts o) {
    Bytes f(84 - 52, 0);
    put32(f, 0, attribs | (name_in_stream ? 0x20000u : 0u));
    pack_date(mod_date, &f[56 - 52]);
    pack_date(create_date, &f[61 - 52]);
    std::string p = path.empty() ? "/" : path;
    if (p.back() != '/') p += '/';
    std::vector<std::pair<size_t, Bytes>> strings;
    if (name_in_stream) {
        Stream pnam;
        pnam.id = "PNAM";
        pnam.data = name_bytes(p, true);
        // PNAM goes before any stream the caller passed in.
        streams.insert(streams.begin(), pnam);
    } else {
        strings.push_back({80, name_bytes(p, true)});
    }
    return block("DIRB", f, strings, streams, o);
}

// Unlike a path, the file name keeps any '/' as written.
size_t Writer::file(const std::string& name, uint32_t attribs, std::vector<Stream> streams, bool name_in_stream,
                    Opts o) {
    Bytes f(88 - 52, 0);
    put32(f, 0, attribs | (name_in_stream ? 0x20000u : 0u));
    pack_date(mod_date, &f[56 - 52]);
    pack_date(create_date, &f[61 - 52]);
    std::vector<std::pair<size_t, Bytes>> strings;
    if (name_in_stream) {
        Stream fnam;
        fnam.id = "FNAM";
        fnam.data = name_bytes(name);
        streams.insert(streams.begin(), fnam);
    } else {
        strings.push_back({84, name_bytes(name)});
    }
    return block("FILE", f, strings, streams, o);
}

size_t Writer::eset(uint32_t attribs, Opts o) {
    Bytes f(85 - 52, 0);
    put32(f, 0, attribs);
    put16(f, 78 - 52, 1);
    pack_date(Date{}, &f[80 - 52]);
    return block("ESET", f, {}, {}, o);
}

// `n` bytes of `fill` under the given id.
Stream stream(const std::string& id, size_t n, uint8_t fill) {
    Stream s;
    s.id = id;
    s.data.assign(n, fill);
    return s;
}

// The data is two 16-bit little-endian counts of UTF-16 units, then the instance and the database
// with no terminators. Example: "A" and "db" give 01 00 02 00, then 2 bytes and 4 bytes.
Stream mqci(const std::string& instance, const std::string& database) {
    Stream s;
    s.id = "MQCI";
    Bytes i = utf16(instance), d = utf16(database);
    s.data.resize(4);
    s.data[0] = static_cast<uint8_t>(i.size() / 2);
    s.data[1] = static_cast<uint8_t>((i.size() / 2) >> 8);
    s.data[2] = static_cast<uint8_t>(d.size() / 2);
    s.data[3] = static_cast<uint8_t>((d.size() / 2) >> 8);
    s.data.insert(s.data.end(), i.begin(), i.end());
    s.data.insert(s.data.end(), d.begin(), d.end());
    return s;
}

}  // namespace mtfw
