// send_s12.cpp - send_S12: the address plan and the walk over the image's records.
#include "upload/upload.h"

#include "image/s19.h"
#include "monitor/monitor.h"
#include "interrupt.h"
#include "report.h"
#include "state.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t MAX_BLOCK = 256;  // the length byte holds N-1

bool in_window(std::uint32_t a) { return a >= 0x8000 && a <= 0xBFFF; }

std::uint32_t record_line = 0;  // image line of the record being planned

// 0x0000-0x7FFF, the PPAGE window, 0xC000-0xFFFF: a merged block stays in one, and
// never reaches into or out of the monitor's code or vectors: the monitor refuses a
// block that starts in its code, and every vector in it with the block.
int region(std::uint32_t address)
{
    const std::uint32_t a16 = address & 0xFFFF;
    const int map = a16 < 0x8000 ? 0 : a16 < 0xC000 ? 1 : 2;
    return map * 3 + int(monitor_area(address));
}

class block_merger {
  public:
    explicit block_merger(const block_sink &sink) : sink_(sink) {}

    void add(std::uint32_t address, std::span<const std::uint8_t> data)
    {
        // A record across the start of the monitor's code or vectors goes as two blocks,
        // so the vectors are not refused with the code area's bytes.
        while (!data.empty() && region(address) != region(address + data.size() - 1)) {
            std::size_t n = 1;
            while (region(address + n) == region(address))
                ++n;
            add_piece(address, data.first(n));
            data = data.subspan(n);
            address += std::uint32_t(n);
        }
        add_piece(address, data);
    }

    void flush()
    {
        if (!buf_.empty()) {
            block_line = line_;
            sink_(start_, buf_);
        }
        buf_.clear();
    }

  private:
    void add_piece(std::uint32_t address, std::span<const std::uint8_t> data)
    {
        if (data.empty())
            return;
        if (!joins(address, data.size()))
            flush();
        if (buf_.empty()) {
            start_ = address;
            line_ = record_line;
        }
        buf_.insert(buf_.end(), data.begin(), data.end());
    }

    bool joins(std::uint32_t address, std::size_t n) const
    {
        if (buf_.empty() || start_ <= 0x3FF)  // a skipped block would take its neighbour along
            return false;
        if (start_ + buf_.size() != address || buf_.size() + n > MAX_BLOCK)
            return false;
        const std::uint32_t last = address + std::uint32_t(n) - 1;
        return (last >> 16) == (start_ >> 16) && region(last) == region(start_);
    }

    const block_sink &sink_;
    std::uint32_t start_ = 0;
    std::uint32_t line_ = 0;  // image line of the block's first record
    std::vector<std::uint8_t> buf_;
};

} // namespace

void plan_extents(std::uint32_t address, std::size_t size,
                  const std::function<void(std::uint32_t, std::size_t, std::size_t)> &cut)
{
    if (in_window(address))
        address -= 0x4000;
    for (std::size_t offset = 0; offset < size;) {
        std::size_t n = std::min(size - offset, MAX_BLOCK);
        if (address <= 0x7FFF && address + n > 0x8000)
            n = 0x8000 - address;
        cut(address, offset, n);
        offset += n;
        address += std::uint32_t(n);
        if (in_window(address))
            address += 0x4000;
    }
}

void plan_record(std::uint32_t address, std::span<const std::uint8_t> data, const block_sink &sink)
{
    plan_extents(address, data.size(), [&](std::uint32_t a, std::size_t offset, std::size_t n) {
        sink(a, data.subspan(offset, n));
    });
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
        record_line = block_line = i + 1;
        plan_entry(rec, linear_addresses, merge ? to_merger : sink);
    }
    merger.flush();
    block_line = 0;
}

bool block_blank(std::span<const std::uint8_t> data)
{
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; });
}

bool reset_vector_byte(std::uint32_t address)
{
    const std::uint32_t a16 = address & 0xFFFF;
    return a16 >= 0xFFFE || ((address >> 16) == 0x3F && (a16 == 0xBFFE || a16 == 0xBFFF));
}

bool holds_reset_vector(std::uint32_t address, std::size_t len)
{
    // A block may run past 0xFFFF of its page: compare unwrapped.
    const std::uint32_t first = address & 0xFFFF, last = first + std::uint32_t(len) - 1;
    const auto covers = [&](std::uint32_t lo) { return len && first <= lo + 1 && last >= lo; };
    return covers(0xFFFE) || ((address >> 16) == 0x3F && covers(0xBFFE));
}

bool in_pass(plan_pass pass, std::uint32_t address, std::size_t len)
{
    const bool held = hold_reset_vector && holds_reset_vector(address, len);
    return pass == plan_pass::reset_vector ? held : !held;
}

void send_S12(plan_pass pass)
{
    const auto sent = [](std::uint32_t a, std::span<const std::uint8_t> d) {
        return a > 0x3FF && !(fast && block_blank(d));
    };
    // The total is only for the progress line; the line is idle meanwhile. The body pass must
    // know before its first block whether a reset vector is held back: a run cut off anywhere
    // in it leaves the board in its monitor, and the failure says so.
    const bool body = pass == plan_pass::body;
    std::uint64_t planned = 0;
    bool holds_back = false;
    if (progress_enabled() || (body && hold_reset_vector))
        plan_s19(fast, false, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
            if (!sent(a, d))
                return;
            if (in_pass(pass, a, d.size()))
                planned += d.size();
            else
                holds_back = true;
        });
    // Only a clean mass erase took the old vector: after a failed one the board may still boot
    // its old firmware, and "stays in the monitor" would not be true.
    if (body && holds_back && mass_erase_ok)
        reset_vector_written = false;
    progress_begin("Writing", planned);
    plan_s19(fast, body, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
        if (!in_pass(pass, a, d.size()) || (fast && a > 0x3FF && block_blank(d)))
            return;
        if (!body) {
            // No page erase: this pass comes only after a clean mass erase, and an erase now
            // would take what the body wrote into the page (page 0x3F's window and 0xC000-0xFFFF
            // are the same flash).
            sendPPAGE(a, false);
            // A signal taken in the page select stops the run before the vector's block, which
            // must still be said to be unwritten.
            stop_if_interrupted();
            // From here on the vector may be in the flash whatever the reply says.
            reset_vector_written = true;
        }
        send_block(a, d.data(), d.size());
    });
    progress_end();
}
