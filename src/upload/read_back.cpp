// read_back.cpp - the flash and the EEPROM read into S19 files.
#include "upload/read_back.h"

#include "image/s19.h"
#include "image/s19_write.h"
#include "monitor/monitor.h"
#include "report.h"
#include "state.h"
#include "upload/upload.h"

#include <array>
#include <cstdio>
#include <vector>

namespace
{

constexpr std::size_t READ_BLOCK = 256;
constexpr std::uint32_t MAX_PAGE_BYTES = 0x4000;

[[noreturn]] void read_failed(const char *path)
{
    fatal("Read failed: %d target repl%s reported a fault; %s was not written\n", fault_replies,
          fault_replies == 1 ? "y" : "ies", path);
}

} // namespace

void read_flash_S12(const part_info &p, const char *path, int first_page, int last_page,
                    bool include_erased)
{
    set_unwritten_file(path);  // a run cut short says it did not write the file
    const memory_map &m = state::part.map;
    const std::uint32_t window = m.family().window_first;
    std::uint64_t total = 0;
    for (int pg = first_page; pg <= last_page; ++pg)
        total += m.readable_bytes(pg);
    std::string text = s19_header(p.name);
    std::array<std::uint8_t, MAX_PAGE_BYTES> data{};
    std::string vectors;
    const int faults_before = fault_replies;
    progress_begin("Reading", total);
    for (int pg = first_page; pg <= last_page; ++pg) {
        if (debug_records())
            say("Reading page 0x%02x\n", unsigned(pg));
        select_page(std::uint8_t(pg));
        std::uint32_t n = m.readable_bytes(pg);
        for (std::uint32_t off = 0; off < n; off += READ_BLOCK) {
            read_block(window + off, data.data() + off, READ_BLOCK);
            progress_advance(READ_BLOCK);
        }
        const std::uint32_t banked = std::uint32_t(pg) << 16 | window;
        // The user's vectors, kept at the top of what the window shows below the monitor, go
        // into the file where an image puts them, so that the file flashes back through it.
        const std::uint32_t kept = m.kept_vectors().first - 0xC000;
        if (m.vector_offset(banked + kept) == 0 && kept + m.vector_count() == n) {
            s19_append_data(vectors, '1', m.vectors_written(),
                            std::span(data).subspan(kept, m.vector_count()), include_erased);
            n = kept;
        }
        s19_append_data(text, '2', linear_addresses ? banked_to_linear(banked) : banked,
                        std::span(data).first(n), include_erased);
    }
    progress_end();
    set_unwritten_file(nullptr);
    if (fault_replies != faults_before)
        read_failed(path);
    text += vectors;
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
