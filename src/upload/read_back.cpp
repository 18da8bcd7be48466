// read_back.cpp - the flash and the EEPROM read into S19 files; the EEPROM erased and written.
#include "upload/read_back.h"

#include "image/s19.h"
#include "image/s19_write.h"
#include "monitor/monitor.h"
#include "report.h"
#include "state.h"
#include "upload/upload.h"

#include <array>
#include <cstdio>
#include <map>
#include <vector>

namespace
{

constexpr std::size_t READ_BLOCK = 256;
constexpr std::uint32_t WINDOW = 0x8000, PAGE_BYTES = 0x4000;
constexpr int SHOWN_DIFFERENCES = 10;

// Page 0x3F's window ends where the monitor's own 2 KiB begin.
std::uint32_t readable(int pg)
{
    return pg == 0x3F ? MONITOR_AREA_WINDOW - WINDOW : PAGE_BYTES;
}

[[noreturn]] void read_failed(const char *path)
{
    fatal("Read failed: %d target repl%s reported a fault; %s was not written\n", fault_replies,
          fault_replies == 1 ? "y" : "ies", path);
}

// 16-bit addresses with their bytes, from the image, in address order.
using byte_map = std::map<std::uint32_t, std::uint8_t>;

} // namespace

void read_flash_S12(const part_info &p, const char *path, int first_page, int last_page,
                    bool include_erased)
{
    set_unwritten_file(path);  // a run cut short says it did not write the file
    std::uint64_t total = 0;
    for (int pg = first_page; pg <= last_page; ++pg)
        total += readable(pg);
    std::string text = s19_header(p.name);
    std::array<std::uint8_t, PAGE_BYTES> data{};
    const int faults_before = fault_replies;
    progress_begin("Reading", total);
    for (int pg = first_page; pg <= last_page; ++pg) {
        if (debug_records())
            say("Reading page 0x%02x\n", unsigned(pg));
        select_page(std::uint8_t(pg));
        const std::uint32_t n = readable(pg);
        for (std::uint32_t off = 0; off < n; off += READ_BLOCK) {
            read_block(WINDOW + off, data.data() + off, READ_BLOCK);
            progress_advance(READ_BLOCK);
        }
        const std::uint32_t banked = std::uint32_t(pg) << 16 | WINDOW;
        s19_append_data(text, '2', linear_addresses ? banked_to_linear(banked) : banked,
                        std::span(data).first(n), include_erased);
    }
    progress_end();
    set_unwritten_file(nullptr);
    if (fault_replies != faults_before)
        read_failed(path);
    text += s19_line('8', 0, {});
    s19_write_file(path, text);
    say("Read %llu bytes of pages 0x%02x-0x%02x into %s\n", static_cast<unsigned long long>(total),
        unsigned(first_page), unsigned(last_page), path);
}

void read_eeprom(const part_info &p, const char *path, bool include_erased)
{
    if (p.eeprom_visible.empty())
        fatal("The %s has no EEPROM the monitor can see\n", p.name.c_str());
    set_unwritten_file(path);  // a run cut short says it did not write the file
    std::uint64_t total = 0;
    for (const addr_range &r : p.eeprom_visible)
        total += r.size();
    std::string text = s19_header(p.name + " EEPROM");
    const int faults_before = fault_replies;
    std::vector<std::uint8_t> data;
    progress_begin("Reading", total);
    for (const addr_range &r : p.eeprom_visible) {
        data.resize(r.size());
        for (std::uint32_t off = 0; off < r.size(); off += READ_BLOCK) {
            const std::size_t n = std::min<std::size_t>(READ_BLOCK, r.size() - off);
            read_block(r.first + off, data.data() + off, n);
            progress_advance(n);
        }
        s19_append_data(text, '1', r.first, data, include_erased);
    }
    progress_end();
    set_unwritten_file(nullptr);
    if (fault_replies != faults_before)
        read_failed(path);
    text += s19_line('9', 0, {});
    s19_write_file(path, text);
    say("Read %llu bytes of EEPROM into %s\n", static_cast<unsigned long long>(total), path);
}

bool erase_eeprom_all(const part_info &p)
{
    if (p.eeprom.empty())
        fatal("The %s has no EEPROM\n", p.name.c_str());
    if (debug_on())
        say("Erasing EEPROM!\n");
    const int before = fault_replies;
    erase_eeprom();
    if (fault_replies != before)
        return false;
    say("Erased the whole EEPROM (0x%04x-0x%04x)\n", unsigned(p.eeprom.first),
        unsigned(p.eeprom.last));
    return true;
}

int write_eeprom(const part_info &p, const char *path, bool verify)
{
    if (p.eeprom_visible.empty())
        fatal("The %s has no EEPROM the monitor can see\n", p.name.c_str());
    // Every byte in the visible range, before anything is erased.
    byte_map image;
    for (std::size_t i = 0; i < fileBuf.size(); ++i) {
        if (s19_blank(fileBuf[i]))
            continue;
        const s19_record rec = decode_s19(fileBuf[i]);
        for (std::size_t k = 0; k < rec.data.size(); ++k) {
            const std::uint32_t a = rec.address + std::uint32_t(k);
            if (!p.eeprom_visible_at(a)) {
                std::string visible;
                for (const addr_range &r : p.eeprom_visible) {
                    char b[24];
                    std::snprintf(b, sizeof b, "%s0x%04x-0x%04x", visible.empty() ? "" : ", ",
                                  unsigned(r.first), unsigned(r.last));
                    visible += b;
                }
                fatal("%s:%zu: 0x%04x is outside the EEPROM the monitor can see (%s)\n", path,
                      i + 1, unsigned(a), visible.c_str());
            }
            image[a] = rec.data[k];
        }
    }

    if (!erase_eeprom_all(p))
        fatal("EEPROM erase failed; nothing was written\n");

    // Word-aligned blocks over the words the image touches; a word's other byte stays erased.
    struct block {
        std::uint32_t start;
        std::vector<std::uint8_t> data;
    };
    std::vector<block> blocks;
    for (const auto &[a, v] : image) {
        const std::uint32_t word = a & ~1u;
        const std::uint32_t end =
            blocks.empty() ? 0 : blocks.back().start + std::uint32_t(blocks.back().data.size());
        if (blocks.empty() || word > end ||
            (word == end && end - blocks.back().start >= READ_BLOCK))
            blocks.push_back({word, {}});
        block &b = blocks.back();
        if (word >= b.start + b.data.size())
            b.data.insert(b.data.end(), {0xFF, 0xFF});
        b.data[a - b.start] = v;
    }

    std::uint64_t planned = 0;
    for (const block &b : blocks)
        planned += b.data.size();
    progress_begin("Writing", planned);
    for (const block &b : blocks)
        send_block(b.start, b.data.data(), b.data.size());
    progress_end();

    int differ = 0;
    if (verify) {
        int verified = 0;
        std::vector<std::uint8_t> back;
        progress_begin("Verifying", planned);
        for (const block &b : blocks) {
            back.resize(b.data.size());
            read_block(b.start, back.data(), back.size());
            progress_advance(back.size());
            for (std::size_t k = 0; k < back.size(); ++k) {
                const auto it = image.find(b.start + std::uint32_t(k));
                if (it == image.end())
                    continue;
                if (back[k] == it->second) {
                    ++verified;
                } else if (++differ <= SHOWN_DIFFERENCES) {
                    say("Verify: EEPROM address 0x%04x: wrote 0x%02x, read 0x%02x\n",
                        unsigned(it->first), it->second, back[k]);
                }
            }
        }
        progress_end();
        if (differ)
            say("Verify failed: %d of %d bytes differ\n", differ, verified + differ);
        else
            say("Verified %d bytes\n", verified);
    }
    return differ;
}
