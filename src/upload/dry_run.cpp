// dry_run.cpp - print_plan: what a run would send, without opening the port.
#include "upload/upload.h"

#include "state.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace {

constexpr double BYTE_S = 10.0 / 115200;  // 8N1: ten bits a byte
constexpr double PAUSE_S = 0.25;
constexpr std::size_t SHOWN_RANGES = 8;

struct page_plan {
    int blocks = 0;
    long bytes = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [first, last] 16-bit
};

} // namespace

void print_plan(const char *path)
{
    std::map<unsigned, page_plan> pages;
    int skipped_blocks = 0, blank_blocks = 0, page_changes = 0, blocks = 0;
    long skipped_bytes = 0, blank_bytes = 0, bytes = 0;
    unsigned current = 0;
    double wire_bytes = 1 + 3 + 1 + 3 + 1;  // wake-up, mass erase, reset

    // The blocks of a held-back reset vector go out last: counted last too, so that the page
    // changes are the run's.
    struct held_block {
        std::uint32_t address;
        std::size_t size;
    };
    std::vector<held_block> held;
    int held_blocks = 0;
    long held_bytes = 0;
    const auto take = [&](std::uint32_t a, std::size_t size) {
        const unsigned pg = a >> 16;
        if (pg != current) {
            current = pg;
            ++page_changes;
            wire_bytes += 4 + 3;
        }
        page_plan &p = pages[pg];
        ++p.blocks;
        p.bytes += long(size);
        const std::uint32_t first = a & 0xFFFF, last = first + std::uint32_t(size) - 1;
        if (!p.ranges.empty() && p.ranges.back().second + 1 == first)
            p.ranges.back().second = last;
        else
            p.ranges.emplace_back(first, last);
        ++blocks;
        bytes += long(size);
        wire_bytes += 4 + double(size) + 3;
    };
    plan_s19(fast, false, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
        if (a <= 0x3FF) {
            ++skipped_blocks;
            skipped_bytes += long(d.size());
            return;
        }
        if (fast && block_blank(d)) {
            ++blank_blocks;
            blank_bytes += long(d.size());
            return;
        }
        if (in_pass(plan_pass::reset_vector, a, d.size())) {
            held.push_back({a, d.size()});
            return;
        }
        take(a, d.size());
    });
    for (const held_block &h : held) {
        take(h.address, h.size);
        ++held_blocks;
        held_bytes += long(h.size);
    }

    // Each page is erased once, when the run first enters it; page 0 never.
    int page_erases = 0;
    for (const auto &[pg, p] : pages)
        page_erases += pg != 0;
    if (!fast)
        wire_bytes += page_erases * (1 + 3);

    std::printf("Plan for %s (%s mode):\n", path, fast ? "fast" : "default");
    for (const auto &[pg, p] : pages) {
        std::printf("  page 0x%02x: %d block%s, %ld bytes:", pg, p.blocks, p.blocks == 1 ? "" : "s",
                    p.bytes);
        for (std::size_t i = 0; i < p.ranges.size() && i < SHOWN_RANGES; ++i)
            std::printf(" 0x%04x-0x%04x", unsigned(p.ranges[i].first),
                        unsigned(p.ranges[i].second));
        if (p.ranges.size() > SHOWN_RANGES)
            std::printf(" (+%zu more ranges)", p.ranges.size() - SHOWN_RANGES);
        std::printf("\n");
    }
    if (skipped_blocks)
        std::printf("Skipped: %d block%s, %ld bytes at or below 0x3ff (RAM and registers)\n",
                    skipped_blocks, skipped_blocks == 1 ? "" : "s", skipped_bytes);
    if (blank_blocks)
        std::printf("Not sent: %d block%s, %ld bytes of erased flash (0xff)\n", blank_blocks,
                    blank_blocks == 1 ? "" : "s", blank_bytes);
    if (held_blocks)
        std::printf("Written last: %d block%s, %ld bytes holding the reset vector "
                    "(0xfffe-0xffff)\n",
                    held_blocks, held_blocks == 1 ? "" : "s", held_bytes);
    std::printf("Total: %ld data bytes in %d block%s\n", bytes, blocks, blocks == 1 ? "" : "s");

    double seconds = wire_bytes * BYTE_S + 0.025;  // one wake-up window
    if (!fast)
        seconds += PAUSE_S * (2 + page_changes + page_erases);
    std::printf("Estimated time: %.1f s at 115200 baud%s; the target's erase time comes on top\n",
                seconds, fast ? "" : " with the fixed pauses");
}
