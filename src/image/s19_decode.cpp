// s19_decode.cpp - field decoding and the check of every record before any is sent.
#include "image/s19.h"

#include "report.h"
#include "state.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_hex(char c) { return hex_value(c) >= 0; }

} // namespace

long extract_number(std::string_view entry, std::size_t pos, std::size_t width)
{
    if (pos >= entry.size())
        return 0;
    const std::string_view field = entry.substr(pos, width);
    // Plain hex digits, as every checked record holds: no need for strtol's
    // blanks, sign and 0x. A field of up to 15 digits cannot overflow a long.
    if (field.size() <= 15) {
        long v = 0;
        std::size_t i = 0;
        for (; i < field.size() && is_hex(field[i]); ++i)
            v = v * 16 + hex_value(field[i]);
        if (i == field.size())
            return v;
    }
    const std::string copy(field);
    return std::strtol(copy.c_str(), nullptr, 16);
}

std::uint8_t cs(std::uint32_t address)
{
    return std::uint8_t((address >> 24) + (address >> 16) + (address >> 8) + address);
}

std::uint8_t extract_data(std::string_view entry, std::size_t pos, std::size_t n, std::uint8_t sum,
                          std::uint8_t *buf)
{
    for (std::size_t i = 0; i < n; ++i) {
        buf[i] = std::uint8_t(extract_number(entry, pos + 2 * i, 2));
        sum = std::uint8_t(sum + buf[i]);
    }
    return sum;
}

std::size_t s19_address_bytes(char type)
{
    switch (type) {
    case '0': case '1': case '5': case '9': return 2;  // S5: 16-bit record count
    case '2': case '6': case '8': return 3;            // S6: 24-bit record count
    case '3': case '7': return 4;
    default: return 0;
    }
}

bool s19_blank(std::string_view entry)
{
    return entry.find_first_not_of(" \t\r") == std::string_view::npos;
}

namespace {

bool is_data_record(char type) { return type == '1' || type == '2' || type == '3'; }

} // namespace

line_check check_s19_line(std::string_view entry)
{
    line_check r;
    const auto last = entry.find_last_not_of(" \t");
    const std::string_view t = entry.substr(0, last == std::string_view::npos ? 0 : last + 1);

    if (t.size() < 2 || t[0] != 'S' || t[1] < '0' || t[1] > '9') {
        r.fault = line_fault::not_a_record;
        return r;
    }
    const char type = t[1];
    if (type == '4') {
        r.fault = line_fault::s4_record;
        return r;
    }
    for (std::size_t i = 2; i < t.size(); ++i) {
        if (!is_hex(t[i])) {
            r.fault = line_fault::bad_hex;
            r.column = i;
            return r;
        }
    }
    if (t.size() < 4) {
        r.fault = line_fault::bad_length;
        r.no_count = true;
        return r;
    }

    const std::size_t a = s19_address_bytes(type);
    r.byte_count = unsigned(extract_number(t, 2, 2));
    r.length = t.size() - 4;
    if (r.byte_count < a + 1) {
        r.fault = line_fault::count_too_small;
        return r;
    }
    if (r.length != 2 * std::size_t(r.byte_count)) {
        r.fault = line_fault::bad_length;
        return r;
    }

    r.address = std::uint32_t(extract_number(t, 4, 2 * a));
    r.data_bytes = r.byte_count - a - 1;
    std::uint8_t sum = std::uint8_t(r.byte_count + cs(r.address));
    for (std::size_t i = 0; i < r.data_bytes; ++i)
        sum = std::uint8_t(sum + extract_number(t, 4 + 2 * a + 2 * i, 2));
    const auto checksum = std::uint8_t(extract_number(t, 4 + 2 * a + 2 * r.data_bytes, 2));
    if (std::uint8_t(sum + checksum) != 0xFF) {
        r.fault = line_fault::bad_checksum;
        r.found = checksum;
        r.expected = std::uint8_t(~sum);
        return r;
    }

    if (is_data_record(type)) {
        if (r.address >> 24) {
            r.fault = line_fault::address_plan;
            return r;
        }
        // The monitor's 16-bit pointer would wrap into the registers at 0x0000.
        const std::uint64_t limit = type == '1' ? 0xFFFF : 0xFFFFFF;
        if (r.data_bytes && std::uint64_t(r.address) + r.data_bytes - 1 > limit) {
            r.fault = line_fault::address_wrap;
            return r;
        }
    }
    return r;
}

namespace {

void report_fault(const char *path, std::size_t line, std::string_view entry, const line_check &c)
{
    switch (c.fault) {
    case line_fault::none:
        return;
    case line_fault::not_a_record:
        fatal("%s:%zu: not an S-record: a line must begin with 'S' and a type digit 0-9\n", path,
              line);
    case line_fault::s4_record:
        fatal("%s:%zu: S4 is a reserved record type\n", path, line);
    case line_fault::bad_hex: {
        const auto ch = static_cast<unsigned char>(entry[c.column]);
        char shown[8];
        if (std::isprint(ch))
            std::snprintf(shown, sizeof shown, "'%c'", ch);
        else
            std::snprintf(shown, sizeof shown, "0x%02x", ch);
        fatal("%s:%zu: column %zu: %s is not a hex digit\n", path, line, c.column + 1, shown);
    }
    case line_fault::bad_length:
        if (c.no_count)
            fatal("%s:%zu: record too short: no byte count\n", path, line);
        fatal("%s:%zu: byte count 0x%02x does not match the line: %zu characters follow it, %u "
              "expected\n",
              path, line, c.byte_count, c.length, 2 * c.byte_count);
    case line_fault::count_too_small:
        fatal("%s:%zu: byte count 0x%02x is too small for an S%c record (at least 0x%02zx)\n", path,
              line, c.byte_count, entry[1], s19_address_bytes(entry[1]) + 1);
    case line_fault::address_plan:
        fatal("%s:%zu: address 0x%08x lies outside the target's address plan (bits 24-31 set)\n",
              path, line, unsigned(c.address));
    case line_fault::address_wrap:
        fatal("%s:%zu: data runs past 0x%s: %zu bytes at 0x%x\n", path, line,
              entry[1] == '1' ? "ffff" : "ffffff", c.data_bytes, unsigned(c.address));
    case line_fault::bad_checksum:
        say("Invalid checksum, found 0x%02x, expected %#04x\n", c.found, c.expected);
        fatal("%s:%zu: bad checksum, image refused\n", path, line);
    }
}

} // namespace

void check_s19(const char *path)
{
    for (std::size_t i = 0; i < fileBuf.size(); ++i) {
        const std::string &entry = fileBuf[i];
        if (s19_blank(entry))
            continue;
        report_fault(path, i + 1, entry, check_s19_line(entry));
    }
}

s19_record decode_s19(std::string_view entry)
{
    s19_record r;
    r.type = entry[1];
    const std::size_t a = s19_address_bytes(r.type);
    const auto c = std::size_t(extract_number(entry, 2, 2));
    r.address = std::uint32_t(extract_number(entry, 4, 2 * a));
    if (is_data_record(r.type)) {
        r.data.resize(c - a - 1);
        extract_data(entry, 4 + 2 * a, r.data.size(), 0, r.data.data());
    }
    return r;
}
