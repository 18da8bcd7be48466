// eeprom.cpp - the EEPROM's erase and its writes in whole words, verified on request.
#include "upload/eeprom.h"

#include "image/s19.h"
#include "monitor/monitor.h"
#include "plan/plan.h"
#include "report.h"
#include "state.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t MAX_BLOCK = 256;
constexpr int SHOWN_DIFFERENCES = 10;

// 16-bit addresses with their bytes, from the image, in address order.
using byte_map = std::map<std::uint32_t, std::uint8_t>;

std::string ranges_text(const byte_map &bytes)
{
    std::string s;
    std::uint32_t first = 0, last = 0;
    bool open = false;
    const auto put = [&] {
        char b[24];
        std::snprintf(b, sizeof b, "%s0x%04x-0x%04x", s.empty() ? "" : " ", unsigned(first),
                      unsigned(last));
        s += b;
    };
    for (const auto &[a, v] : bytes) {
        if (open && a == last + 1) {
            last = a;
            continue;
        }
        if (open)
            put();
        first = last = a;
        open = true;
    }
    if (open)
        put();
    return s;
}

// The EEPROM programs whole words: the bytes go out in word-aligned blocks over the words the
// image touches, a word's other byte left erased. Returns the bytes that differ on verify;
// `whose` names them in the verify's line where the flash's follows it.
int write_words(const part_info &p, const byte_map &image, bool verify, const char *whose = "")
{
    if (!erase_eeprom_all(p))
        fatal("EEPROM erase failed; nothing was written\n");

    struct block {
        std::uint32_t start;
        std::vector<std::uint8_t> data;
    };
    std::vector<block> blocks;
    for (const auto &[a, v] : image) {
        const std::uint32_t word = a & ~1u;
        const std::uint32_t end =
            blocks.empty() ? 0 : blocks.back().start + std::uint32_t(blocks.back().data.size());
        if (blocks.empty() || word > end || (word == end && end - blocks.back().start >= MAX_BLOCK))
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

    if (!verify)
        return 0;
    int differ = 0, verified = 0;
    std::vector<std::uint8_t> back;
    progress_begin("Verifying", planned);
    for (const block &b : blocks) {
        back.resize(b.data.size());
        sendPPAGE(b.start, false);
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
        say("Verify failed: %d of %d EEPROM bytes differ\n", differ, verified + differ);
    else
        say("Verified %d bytes%s\n", verified, whose);
    return differ;
}

} // namespace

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

int write_eeprom(const part_info &p, const char *path, bool verify, std::size_t &written)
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
    written = image.size();
    return write_words(p, image, verify);
}

int write_image_eeprom(bool verify)
{
    const memory_map &m = state::part.map;
    byte_map image;
    plan_s19(false, false, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
        if (a <= LAST_SKIPPED || m.kind(a) != memory_kind::eeprom)
            return;
        for (std::size_t k = 0; k < d.size(); ++k)
            image[a + std::uint32_t(k)] = d[k];
    });
    if (image.empty())
        return 0;
    // The mass erase leaves the EEPROM as it was: its words must be erased before they take
    // new values.
    say("The image holds %zu EEPROM bytes (%s): erasing the EEPROM and writing them\n",
        image.size(), ranges_text(image).c_str());
    return write_words(m.part(), image, verify, " of the EEPROM");
}
