// send_s12.cpp - send_S12: the address plan and the walk over the image's records.
#include "upload/upload.h"

#include "image/s19.h"
#include "monitor/monitor.h"
#include "report.h"
#include "state.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t MAX_BLOCK = 256;  // the length byte holds N-1

bool in_window(std::uint32_t a) { return a >= 0x8000 && a <= 0xBFFF; }

// 0x0000-0x7FFF, the PPAGE window, 0xC000-0xFFFF: a merged block stays in one.
int region(std::uint32_t a16) { return a16 < 0x8000 ? 0 : a16 < 0xC000 ? 1 : 2; }

class block_merger {
  public:
    explicit block_merger(const block_sink &sink) : sink_(sink) {}

    void add(std::uint32_t address, std::span<const std::uint8_t> data)
    {
        if (!joins(address, data.size()))
            flush();
        if (buf_.empty())
            start_ = address;
        buf_.insert(buf_.end(), data.begin(), data.end());
    }

    void flush()
    {
        if (!buf_.empty())
            sink_(start_, buf_);
        buf_.clear();
    }

  private:
    bool joins(std::uint32_t address, std::size_t n) const
    {
        if (buf_.empty() || start_ <= 0x3FF)  // a skipped block would take its neighbour along
            return false;
        if (start_ + buf_.size() != address || buf_.size() + n > MAX_BLOCK)
            return false;
        const std::uint32_t last = address + std::uint32_t(n) - 1;
        return (last >> 16) == (start_ >> 16) && region(last & 0xFFFF) == region(start_ & 0xFFFF);
    }

    const block_sink &sink_;
    std::uint32_t start_ = 0;
    std::vector<std::uint8_t> buf_;
};

} // namespace

void plan_record(std::uint32_t address, std::span<const std::uint8_t> data, const block_sink &sink)
{
    if (in_window(address))
        address -= 0x4000;
    while (!data.empty()) {
        std::size_t n = std::min(data.size(), MAX_BLOCK);
        if (address <= 0x7FFF && address + n > 0x8000)
            n = 0x8000 - address;
        sink(address, data.first(n));
        data = data.subspan(n);
        address += std::uint32_t(n);
        if (in_window(address))
            address += 0x4000;
    }
}

std::uint32_t linear_to_banked(std::uint32_t linear)
{
    return (linear >> 14) << 16 | (0x8000 + (linear & 0x3FFF));
}

std::uint32_t banked_to_linear(std::uint32_t banked)
{
    return (banked >> 16) << 14 | (banked & 0x3FFF);
}

void plan_entry(const s19_record &rec, bool linear, const block_sink &sink)
{
    if (!linear || rec.type == '1') {
        plan_record(rec.address, rec.data, sink);
        return;
    }
    // A linear record may run across a 16 KiB page: each page's part goes through its window.
    std::span<const std::uint8_t> data = rec.data;
    std::uint32_t a = rec.address;
    while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data.size(), 0x4000 - (a & 0x3FFF));
        plan_record(linear_to_banked(a), data.first(n), sink);
        data = data.subspan(n);
        a += std::uint32_t(n);
    }
}

void plan_s19(bool merge, bool trace, const block_sink &sink)
{
    block_merger merger(sink);
    const block_sink to_merger = [&merger](std::uint32_t a, std::span<const std::uint8_t> d) {
        merger.add(a, d);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        if (s19_blank(fileBuf[i]))
            continue;
        const s19_record rec = decode_s19(fileBuf[i]);
        if (trace && debug_records())
            say("Sending record %d:%6x\n", int(i), unsigned(rec.address));
        plan_entry(rec, linear_addresses, merge ? to_merger : sink);
    }
    merger.flush();
}

bool block_blank(std::span<const std::uint8_t> data)
{
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; });
}

void send_S12()
{
    // The total is only for the progress line; the line is idle meanwhile.
    std::uint64_t planned = 0;
    if (progress_enabled())
        plan_s19(fast, false, [&planned](std::uint32_t a, std::span<const std::uint8_t> d) {
            if (a > 0x3FF && !(fast && block_blank(d)))
                planned += d.size();
        });
    progress_begin("Writing", planned);
    plan_s19(fast, true, [](std::uint32_t a, std::span<const std::uint8_t> d) {
        if (fast && a > 0x3FF && block_blank(d))
            return;
        send_block(a, d.data(), d.size());
    });
    progress_end();
}
