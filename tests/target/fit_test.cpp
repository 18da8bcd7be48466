// The fit of an image against a part: missing pages, the monitor's area and its vectors, the
// linear address format, and the refusal's text.
#include "target/target.h"

#include "image/s19.h"

#include "state.h"
#include "test_support.h"
#include "upload/upload.h"

#include <gtest/gtest.h>

using tq7test::srec;

namespace
{

part_info part(const char *name)
{
    return *decode_part(*named_part(name)).part;
}

const std::vector<std::uint8_t> data32(32, 0x5A);

} // namespace

TEST(Fit, EachByteOnAPageThePartHasOutsideTheMonitorsArea)
{
    struct row {
        const char *name;
        const char *part;
        std::vector<std::string> lines;
        bool linear;
        std::size_t line; // 0: fits
        std::uint32_t address;
        bool missing_page;
    };
    const row rows[] = {
        {"pages of a 256 KiB part",
         "DP256",
         {srec('2', 0x308000, data32), srec('2', 0x3FB7E0, data32), srec('1', 0xC000, data32)},
         false,
         0,
         0,
         false},
        {"page 0x0f would alias page 0x3f",
         "DP256",
         {srec('0', 0, {0x48}), "", srec('2', 0x3C8000, data32), srec('2', 0x0F8000, data32)},
         false,
         4,
         0x0F8000,
         true},
        {"page 0x30 is not on a 128 KiB part",
         "DG128",
         {srec('2', 0x308000, data32)},
         false,
         1,
         0x308000,
         true},
        {"the vectors the monitor moves",
         "DP256",
         {srec('1', 0xFF80, std::vector<std::uint8_t>(128, 0xC0))},
         false,
         0,
         0,
         false},
        {"the monitor's code below the vectors",
         "DP256",
         {srec('1', 0xFF60, data32)},
         false,
         1,
         0xF800 + 0x760,
         false},
        {"the monitor's area through page 0x3f's window",
         "DP256",
         {srec('2', 0x3FB7F0, data32)},
         false,
         1,
         0x3FB800,
         false},
        {"vectors through the window", "DP256", {srec('2', 0x3FBF80, data32)}, false, 0, 0, false},
        {"linear 0xc0000 is page 0x30", "DP256", {srec('2', 0x0C0000, data32)}, true, 0, 0, false},
        {"linear 0x0f8000 is page 0x3e", "DP256", {srec('2', 0x0F8000, data32)}, true, 0, 0, false},
        {"linear 0xc0000 on a 128 KiB part",
         "DG128",
         {srec('2', 0x0C0000, data32)},
         true,
         1,
         0x308000,
         true},
        {"linear top of page 0x3f is the monitor's",
         "DP256",
         {srec('2', 0x0FF800, data32)},
         true,
         1,
         0x3FB800,
         false},
        {"S1 stays banked in linear mode", "DP256", {srec('1', 0xC000, data32)}, true, 0, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const fit_fault f = check_fit(part(r.part), r.lines, r.linear);
        EXPECT_EQ(f.line, r.line) << f.reason;
        if (!r.line)
            continue;
        EXPECT_EQ(f.address, r.address) << std::hex << f.address;
        EXPECT_EQ(f.missing_page, r.missing_page);
    }
}

TEST(Fit, TheRefusalNamesTheLineAndSuggestsLinearWhenThatFits)
{
    struct row {
        const char *name;
        std::vector<std::string> lines;
        const char *message;
    };
    const row rows[] = {
        {"fits as linear",
         {srec('1', 0xC000, data32), srec('2', 0x0F8000, data32)},
         "img.s19:2: page 0x0f is not on the MC9S12DP256 (pages 0x30-0x3f); as linear "
         "addresses the image fits: try -a linear\n"},
        {"fits neither way",
         {srec('2', 0x0F8000, data32), srec('2', 0x3C8000, data32)},
         "img.s19:1: page 0x0f is not on the MC9S12DP256 (pages 0x30-0x3f)\n"},
        {"the monitor's area",
         {srec('1', 0xF800, data32)},
         "img.s19:1: 0xf800 is in the monitor's protected area (0xf800-0xff7f; only the "
         "vectors at 0xff80-0xffff may be written)\n"},
    };
    const part_info dp256 = part("DP256");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = tq7test::run_in_child([&] {
            tq7test::load_lines(r.lines);
            check_image_fits("img.s19", dp256);
        });
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.message);
    }
}

TEST(LinearAddresses, ARecordAcrossA16KiBPageGoesThroughEachPagesWindow)
{
    std::vector<std::uint8_t> d(32);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = std::uint8_t(i);
    s19_record rec{'2', 0x0C3FF0, d};
    std::vector<std::pair<std::uint32_t, std::size_t>> blocks;
    const block_sink sink = [&](std::uint32_t a, std::span<const std::uint8_t> b) {
        blocks.emplace_back(a, b.size());
    };
    plan_entry(rec, true, sink);
    EXPECT_EQ(blocks, (decltype(blocks){{0x30BFF0, 16}, {0x318000, 16}}));
    blocks.clear();
    plan_entry(rec, false, sink); // banked: page 0x0c, 16-bit 0x3ff0
    EXPECT_EQ(blocks, (decltype(blocks){{0x0C3FF0, 32}}));
    EXPECT_EQ(banked_to_linear(0x3FB800), 0xFF800u);
    EXPECT_EQ(linear_to_banked(0xFF800), 0x3FB800u);
}

TEST(LinearAddresses, PagesBeyond0xffAreRefusedWithTheirLine)
{
    const auto res = tq7test::run_in_child([] {
        tq7test::load_lines({srec('2', 0x0C0000, data32), srec('2', 0x3FFFF0, data32)});
        check_linear_pages("img.s19");
    });
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "img.s19:2: linear address 0x400000 lies beyond page 0xff\n");
}
