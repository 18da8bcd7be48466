// fit.cpp - check_fit: every byte of the image against the part's pages and the monitor's area.
#include "target/target.h"

#include "image/s19.h"
#include "monitor/monitor.h"
#include "report.h"
#include "state.h"
#include "upload/upload.h"

#include <cstdio>

namespace
{

// First byte of [first, last] (16-bit) in the monitor's area outside its vectors, if any.
std::optional<std::uint32_t> in_monitor_area(std::uint32_t first, std::uint32_t last,
                                             std::uint32_t area, std::uint32_t vectors)
{
    if (last < area || first >= vectors)
        return std::nullopt;
    return std::max(first, area);
}

} // namespace

fit_fault check_fit(const part_info &p, std::span<const std::string> lines, bool linear)
{
    fit_fault fault;
    for (std::size_t i = 0; i < lines.size() && !fault.line; ++i) {
        if (s19_blank(lines[i]) || check_s19_line(lines[i], linear).fault != line_fault::none)
            continue;
        const s19_record rec = decode_s19(lines[i]);
        plan_entry(rec, linear, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
            if (fault.line || a <= 0x3FF || d.empty())
                return;
            const unsigned pg = a >> 16;
            const std::uint32_t first = a & 0xFFFF, last = first + std::uint32_t(d.size()) - 1;
            char buf[160];
            if (pg != 0 && !p.has_page(int(pg))) {
                std::snprintf(buf, sizeof buf, "page 0x%02x is not on the %s (pages 0x%02x-0x3f)",
                              pg, p.name.c_str(), unsigned(p.first_page));
                fault = {i + 1, a, true, buf};
                return;
            }
            // The monitor's 2 KiB: at 0xF800 in the fixed page, at 0xB800 in page 0x3F's window.
            const bool fixed = pg == 0, top = pg == 0x3F;
            std::optional<std::uint32_t> hit;
            if (fixed)
                hit = in_monitor_area(first, last, MONITOR_AREA_START, MONITOR_VECTORS_START);
            else if (top)
                hit = in_monitor_area(first, last, MONITOR_AREA_WINDOW,
                                      MONITOR_AREA_WINDOW +
                                          (MONITOR_VECTORS_START - MONITOR_AREA_START));
            if (hit) {
                std::snprintf(
                    buf, sizeof buf,
                    "0x%04x is in the monitor's protected area (0xf800-0xff7f; only "
                    "the vectors at 0xff80-0xffff may be written)",
                    unsigned(fixed ? *hit : *hit - MONITOR_AREA_WINDOW + MONITOR_AREA_START));
                fault = {i + 1, (a & 0xFF0000) | *hit, false, buf};
            }
        });
    }
    return fault;
}

void check_image_fits(const char *path, const part_info &p)
{
    const fit_fault f = check_fit(p, fileBuf, linear_addresses);
    if (!f.line)
        return;
    // Pages the part lacks in a banked plan are often linear addresses in disguise.
    const bool try_linear =
        f.missing_page && !linear_addresses && !check_fit(p, fileBuf, true).line;
    fatal("%s:%zu: %s%s\n", path, f.line, f.reason.c_str(),
          try_linear ? "; as linear addresses the image fits: try -a linear" : "");
}

void check_linear_pages(const char *path)
{
    for (std::size_t i = 0; i < fileBuf.size(); ++i) {
        if (s19_blank(fileBuf[i]))
            continue;
        const s19_record rec = decode_s19(fileBuf[i]);
        if (rec.type == '1' || rec.data.empty())
            continue;
        const std::uint32_t last = rec.address + std::uint32_t(rec.data.size()) - 1;
        if (last >= LINEAR_LIMIT)
            fatal("%s:%zu: linear address 0x%06x lies beyond page 0xff\n", path, i + 1,
                  unsigned(std::max(rec.address, LINEAR_LIMIT)));
    }
}
