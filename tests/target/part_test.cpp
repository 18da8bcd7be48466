// Decoding of the identification registers: the named parts, the fields one at a time, the
// refusals, and the bounds of the result for every MEMSIZ0 and PARTID size code.
#include "target/part.h"

#include <gtest/gtest.h>

namespace
{

target_regs regs_of(const char *name)
{
    const auto r = named_part(name);
    EXPECT_TRUE(r) << name;
    return r.value_or(target_regs{});
}

std::string ranges(const std::vector<addr_range> &v)
{
    std::string s;
    char b[24];
    for (const addr_range &r : v) {
        std::snprintf(b, sizeof b, "%s%04x-%04x", s.empty() ? "" : " ", unsigned(r.first),
                      unsigned(r.last));
        s += b;
    }
    return s;
}

} // namespace

TEST(PartDecode, NamedPartsGiveTheirPagesMemoriesAndBlocks)
{
    struct row {
        const char *name;
        std::string shown;
        int first_page, blocks;
        std::vector<int> block_first_pages;
        addr_range ram, eeprom;
        std::string visible;
    };
    const row rows[] = {
        {"DP256",
         "MC9S12DP256",
         0x30,
         4,
         {0x3C, 0x38, 0x34, 0x30},
         {0x1000, 0x3FFF},
         {0x0000, 0x0FFF},
         "0400-0fff"},
        {"dg128",
         "MC9S12DG128",
         0x38,
         2,
         {0x3C, 0x38},
         {0x2000, 0x3FFF},
         {0x0000, 0x07FF},
         "0400-07ff"},
        {"MC9S12DP512",
         "MC9S12DP512",
         0x20,
         4,
         {0x38, 0x30, 0x28, 0x20},
         {0x0800, 0x3FFF},
         {0x0000, 0x0FFF},
         "0400-07ff"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const part_decode d = decode_part(regs_of(r.name));
        ASSERT_TRUE(d.part) << d.refusal;
        const part_info &p = *d.part;
        EXPECT_EQ(named_part_info(r.name)->name, r.shown);  // the name as the user gave it
        EXPECT_EQ(p.first_page, r.first_page);
        EXPECT_EQ(p.blocks, r.blocks);
        ASSERT_EQ(p.block.size(), r.block_first_pages.size());
        for (std::size_t b = 0; b < p.block.size(); ++b)
            EXPECT_EQ(p.block[b].first_page, r.block_first_pages[b]) << "block " << b;
        EXPECT_EQ(p.block[0].last_page, 0x3F);
        EXPECT_EQ(p.registers.first, 0x0000u);
        EXPECT_EQ(p.registers.last, 0x03FFu);
        EXPECT_EQ(p.ram.first, r.ram.first);
        EXPECT_EQ(p.ram.last, r.ram.last);
        EXPECT_EQ(p.eeprom.first, r.eeprom.first);
        EXPECT_EQ(p.eeprom.last, r.eeprom.last);
        EXPECT_EQ(ranges(p.eeprom_visible), r.visible);
        EXPECT_FALSE(p.secured);
        EXPECT_EQ(p.block[0].protection, "0xf800-0xffff (2 KiB high) protected");
        EXPECT_EQ(p.block[1].protection, "unprotected");
    }
    EXPECT_FALSE(named_part("DP999"));
    EXPECT_FALSE(named_part(""));
}

TEST(PartDecode, FieldsFollowTheirRegisters)
{
    const target_regs dp256 = regs_of("DP256");
    struct row {
        const char *name;
        void (*change)(target_regs &);
        void (*check)(const part_info &);
    };
    const row rows[] = {
        {"FSEC 0xff: SEC bits 11 secure the part", [](target_regs &r) { r.fsec = 0xFF; },
         [](const part_info &p) { EXPECT_TRUE(p.secured); }},
        {"FSEC 0x00 is secured too", [](target_regs &r) { r.fsec = 0x00; },
         [](const part_info &p) { EXPECT_TRUE(p.secured); }},
        {"FSEC 0x02: only the SEC bits count", [](target_regs &r) { r.fsec = 0x02; },
         [](const part_info &p) { EXPECT_FALSE(p.secured); }},
        {"RAMHAL clear: 12 KiB at the bottom of its space", [](target_regs &r) { r.initrm = 0x08; },
         [](const part_info &p) {
             EXPECT_EQ(p.ram.first, 0x0000u);
             EXPECT_EQ(p.ram.last, 0x2FFFu);
             EXPECT_EQ(ranges(p.eeprom_visible), ""); // registers and RAM cover it all
         }},
        {"RAM moved to 0x4000 uncovers the EEPROM", [](target_regs &r) { r.initrm = 0x41; },
         [](const part_info &p) {
             EXPECT_EQ(p.ram.first, 0x5000u);
             EXPECT_EQ(ranges(p.eeprom_visible), "0400-0fff");
         }},
        {"INITEE EEON clear: no EEPROM in the map", [](target_regs &r) { r.initee = 0x00; },
         [](const part_info &p) {
             EXPECT_TRUE(p.eeprom.empty());
             EXPECT_EQ(p.eeprom_kib_space, 4u);
             EXPECT_TRUE(p.eeprom_visible.empty());
         }},
        {"INITEE 0x09: a 4 KiB EEPROM sits on 4 KiB, EE11 is ignored",
         [](target_regs &r) { r.initee = 0x09; },
         [](const part_info &p) { EXPECT_EQ(ranges(p.eeprom_visible), "0400-0fff"); }},
        {"registers at 0x0800, 2 KiB of them",
         [](target_regs &r) {
             r.initrg = 0x08;
             r.memsiz0 |= 0x80;
         },
         [](const part_info &p) {
             EXPECT_EQ(p.registers.first, 0x0800u);
             EXPECT_EQ(p.registers.last, 0x0FFFu);
             EXPECT_EQ(ranges(p.eeprom_visible), "0000-07ff");
         }},
        {"an unknown mask set is kept; PARTID names the family and the size only",
         [](target_regs &r) { r.info[2] = 0x7A, r.partid = 0x007A; },
         [](const part_info &p) {
             EXPECT_EQ(p.mask_set, 0x7Au);
             EXPECT_EQ(p.name, "S12D256");
         }},
        {"a family and size the table lacks get a generic name",
         [](target_regs &r) { r.info[1] = 0x32, r.partid = 0x3212; },
         [](const part_info &p) {
             EXPECT_EQ(p.name, "S12C64");
             EXPECT_EQ(p.first_page, 0x3C);
             EXPECT_EQ(p.blocks, 1);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        target_regs regs = dp256;
        r.change(regs);
        const part_decode d = decode_part(regs);
        ASSERT_TRUE(d.part) << d.refusal;
        r.check(*d.part);
    }
}

TEST(PartDecode, WhatCannotBeAPartIsRefusedNamingItsBytes)
{
    const target_regs dp256 = regs_of("DP256");
    struct row {
        const char *name;
        void (*change)(target_regs &);
        const char *named;
    };
    const row rows[] = {
        {"B7 answered E1",
         [](target_regs &r) {
             r.info = {0xE1, 0x00, 0x3E};
         },
         "0xe1 0x00 0x3e"},
        {"PARTID 0x0000", [](target_regs &r) { r.info[1] = r.info[2] = 0, r.partid = 0; },
         "0x0000"},
        {"PARTID 0xffff", [](target_regs &r) { r.info[1] = r.info[2] = 0xFF, r.partid = 0xFFFF; },
         "0xffff"},
        {"register and B7 disagree", [](target_regs &r) { r.partid = 0x0013; }, "0x0013"},
        {"family code 4", [](target_regs &r) { r.info[1] = 0x40, r.partid = 0x4012; }, "0x4012"},
        {"flash size code 5", [](target_regs &r) { r.info[1] = 0x05, r.partid = 0x0512; },
         "0x0512"},
        {"MEMSIZ1 128 KiB for a 256 KiB PARTID", [](target_regs &r) { r.memsiz1 = 0x80; }, "0x80"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        target_regs regs = dp256;
        r.change(regs);
        const part_decode d = decode_part(regs);
        EXPECT_FALSE(d.part);
        EXPECT_NE(d.refusal.find(r.named), std::string::npos) << d.refusal;
    }
}

TEST(PartDecode, EveryMemsizAndSizeCodeGivesAMapInside64KiB)
{
    target_regs r = regs_of("DP256");
    for (unsigned code = 0; code < 16; ++code) {
        for (unsigned m0 = 0; m0 < 256; ++m0) {
            r.info[1] = std::uint8_t(code);
            r.partid = std::uint16_t(code << 8 | 0x12);
            r.memsiz0 = std::uint8_t(m0);
            r.memsiz1 = 0x83;
            r.initrm = std::uint8_t(m0 ^ 0xA5);
            r.initee = std::uint8_t(m0 * 7);
            const part_decode d = decode_part(r);
            if (!d.part) {
                EXPECT_GT(code, 4u);
                continue;
            }
            const part_info &p = *d.part;
            ASSERT_GE(p.first_page, 0x20);
            ASSERT_EQ(p.block.size(), std::size_t(p.blocks));
            ASSERT_LE(p.ram.last, 0xFFFFu);
            ASSERT_LE(p.eeprom.empty() ? 0 : p.eeprom.last, 0xFFFFu);
            for (const addr_range &v : p.eeprom_visible) {
                ASSERT_FALSE(v.empty());
                ASSERT_GE(v.first, p.eeprom.first);
                ASSERT_LE(v.last, p.eeprom.last);
                ASSERT_FALSE(v.first <= p.ram.last && v.last >= p.ram.first);
                ASSERT_FALSE(v.first <= p.registers.last && v.last >= p.registers.first);
            }
        }
    }
}

TEST(PartDecode, FprotInWords)
{
    struct row {
        std::uint8_t fprot;
        int last_page;
        const char *words;
    };
    const row rows[] = {
        {0xFF, 0x3F, "unprotected"},
        {0xC7, 0x3F, "0xf800-0xffff (2 KiB high) protected"},
        {0xC7, 0x3B, "page 0x3b 0xb800-0xbfff (2 KiB high) protected"},
        {0xDF, 0x3F, "0xc000-0xffff (16 KiB high) protected"},
        {0xFA, 0x3F, "2 KiB low protected"},
        {0xC0, 0x3F, "0xf800-0xffff (2 KiB high), 512 bytes low protected"},
        {0x7F, 0x3F, "all protected"},
        {0x47, 0x3F, "all protected but 0xf800-0xffff (2 KiB high)"},
    };
    for (const row &r : rows)
        EXPECT_EQ(describe_fprot(r.fprot, r.last_page - 3, r.last_page), r.words)
            << std::hex << unsigned(r.fprot);
}
