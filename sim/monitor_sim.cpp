// monitor_sim.cpp: the HCS12 serial monitor as a byte-in/bytes-out model: PPAGE, flash erased to
// 0xFF and programmed word by word, the replies, and the application that hands over to it.
#include "s12sim.h"

#include <algorithm>
#include <cstdio>

namespace s12sim
{

namespace
{

// The monitor's command bytes, as its documentation lists them.
constexpr std::uint8_t cmd_write_byte = 0xA2;  // aH aL d
constexpr std::uint8_t cmd_read_block = 0xA7;  // aH aL N-1
constexpr std::uint8_t cmd_write_block = 0xA8; // aH aL N-1, then N bytes
constexpr std::uint8_t cmd_reset = 0xB4;
constexpr std::uint8_t cmd_erase_all = 0xB6;
constexpr std::uint8_t cmd_erase_page = 0xB8;

constexpr std::uint8_t carriage_return = 0x0D;
constexpr std::uint8_t prompt = '>';

// Error codes of the reply's first byte.
constexpr std::uint8_t err_none = 0xE0;
constexpr std::uint8_t err_unknown_command = 0xE1;
constexpr std::uint8_t err_not_ram = 0xE5; // write byte aimed at flash
constexpr std::uint8_t err_flash = 0xE6;   // programming or erasing failed, or not allowed

// Status codes of the reply's second byte.
constexpr std::uint8_t status_active = 0x00;
constexpr std::uint8_t status_cold_start = 0x08;

std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

std::string hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

} // namespace

sim_time timing_settings::byte_time() const
{
    if (baud == 0)
        return sim_time{0};
    return sim_time{10LL * 1000000000LL / baud};
}

timing_settings timing_settings::realistic(int pages)
{
    timing_settings t;
    t.baud = 115200;
    t.reply_latency = std::chrono::milliseconds(2);
    // 3 s for the 16 pages of a 256 KiB part, in proportion for others.
    t.mass_erase = std::chrono::milliseconds(3000LL * pages / 16);
    t.page_erase = std::chrono::milliseconds(600);
    t.word_program = std::chrono::microseconds(40);
    return t;
}

std::string check_settings(const settings &s)
{
    if (s.first_page < 0 || s.first_page > fixed_low_page)
        return "the first flash page must be 0x00..0x3E (the part always has 0x3E and 0x3F), got " +
               hex2(static_cast<unsigned>(s.first_page));
    if (s.protect_start < 0xC000)
        return "the protected area must start in the top page (0xC000..0xFFFF), got " +
               hex4(s.protect_start);
    if (s.vector_start < s.protect_start)
        return "the interrupt vectors (" + hex4(s.vector_start) +
               ") must lie inside the protected area (from " + hex4(s.protect_start) + ")";
    if ((s.protect_start & 1) || (s.vector_start & 1))
        return "the protected area and the vectors must start at even addresses";
    // Moved 0x10000 - protect_start lower, the vectors must still land in the top page.
    if (static_cast<long>(s.vector_start) - (0x10000L - s.protect_start) < 0xC000L)
        return "the vectors, moved below the protected area, would leave the top page";
    if (s.application_mode && s.guard_word.empty())
        return "application mode needs a guard word";
    if (s.faults.wake_from_attempt == 0)
        return "the wake-up attempt to answer counts from 1";
    for (const auto &[page, offset] : s.faults.corrupt_at) {
        if (page < s.first_page || page > top_page)
            return "the byte to corrupt is in page " + hex2(static_cast<unsigned>(page)) +
                   ", which the part does not have";
        if (offset >= page_size)
            return "the offset of the byte to corrupt must be below 0x4000";
    }
    if (s.chatter_period <= sim_time{0})
        return "the chatter period must be positive";
    return {};
}

// --- flash ---

flash_memory::flash_memory(int first_page, std::uint16_t protect_start, std::uint16_t vector_start)
    : first_page_(first_page), protect_offset_(static_cast<std::uint16_t>(protect_start - 0xC000)),
      pages_(static_cast<std::size_t>(top_page - first_page + 1))
{
    for (auto &p : pages_)
        p.fill(0xFF);
    // A stand-in for the monitor's own code, so that a read or an erase of its area shows that
    // it is there and stays: a banner, NOPs (0xA7), and its vectors, reset pointing at its start
    // and the others at its dispatcher just after the banner.
    auto &top = pages_.back();
    static constexpr char banner[] = "S12 serial monitor (s12sim)";
    const std::size_t code_end = static_cast<std::size_t>(vector_start - 0xC000);
    for (std::size_t i = protect_offset_; i < code_end; ++i)
        top[i] = 0xA7;
    for (std::size_t i = 0; i + 1 < sizeof banner && protect_offset_ + i < code_end; ++i)
        top[protect_offset_ + i] = static_cast<std::uint8_t>(banner[i]);
    const std::uint16_t dispatcher = static_cast<std::uint16_t>(protect_start + 0x20);
    for (std::size_t i = code_end; i + 1 < page_size; i += 2) {
        const std::uint16_t target = (i == page_size - 2) ? protect_start : dispatcher;
        top[i] = static_cast<std::uint8_t>(target >> 8);
        top[i + 1] = static_cast<std::uint8_t>(target);
    }
}

std::uint8_t flash_memory::read(int page, std::uint16_t offset) const
{
    if (!has_page(page) || offset >= page_size)
        return 0xFF;
    return pages_[static_cast<std::size_t>(page - first_page_)][offset];
}

std::uint8_t &flash_memory::cell(int page, std::uint16_t offset)
{
    return pages_[static_cast<std::size_t>(page - first_page_)][offset];
}

const std::array<std::uint8_t, page_size> &flash_memory::page(int page) const
{
    return pages_[static_cast<std::size_t>(page - first_page_)];
}

void flash_memory::erase_page(int page)
{
    if (!has_page(page))
        return;
    auto &p = pages_[static_cast<std::size_t>(page - first_page_)];
    const std::size_t end = page == top_page ? protect_offset_ : page_size;
    std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
}

void flash_memory::erase_all()
{
    for (int p = first_page_; p <= top_page; ++p)
        erase_page(p);
}

// --- the monitor ---

monitor_sim::monitor_sim(settings s)
    : set_(std::move(s)), flash_(set_.first_page, set_.protect_start, set_.vector_start),
      state_(set_.application_mode ? monitor_state::application : monitor_state::cold)
{
    if (set_.faults.silent)
        state_ = monitor_state::dead;
}

void monitor_sim::cold_start()
{
    // The registers come out of reset; PPAGE reads 0x00 until someone writes it.
    ram_[ppage_address] = 0x00;
    state_ = monitor_state::cold;
    cold_crs_ = 0;
    op_ = 0;
}

monitor_sim::flash_place monitor_sim::map_cpu(std::uint16_t address) const
{
    if (address < 0x8000)
        return {fixed_low_page, static_cast<std::uint16_t>(address - 0x4000)};
    if (address < 0xC000)
        return {ppage(), static_cast<std::uint16_t>(address - 0x8000)};
    return {top_page, static_cast<std::uint16_t>(address - 0xC000)};
}

std::uint8_t monitor_sim::read_cpu(std::uint16_t address) const
{
    if (address < 0x4000)
        return ram_[address];
    const auto place = map_cpu(address);
    return flash_.read(place.page, place.offset);
}

void monitor_sim::ignore(std::uint8_t byte, sim_time at, const std::string &why)
{
    if (!open_ignored_ || open_ignored_note_ != why) {
        exchange e;
        e.host_time = at;
        e.note = why;
        transcript_.push_back(std::move(e));
        open_ignored_ = transcript_.size() - 1;
        open_ignored_note_ = why;
    }
    transcript_[*open_ignored_].host.push_back(byte);
}

std::size_t monitor_sim::open_exchange(std::uint8_t byte, sim_time at, std::string note)
{
    open_ignored_.reset();
    exchange e;
    e.number = next_number_;
    e.host_time = at;
    e.host.push_back(byte);
    e.note = std::move(note);
    transcript_.push_back(std::move(e));
    return transcript_.size() - 1;
}

std::optional<reply> monitor_sim::finish(std::vector<std::uint8_t> bytes, sim_time ready,
                                         bool reset)
{
    const unsigned number = next_number_++;
    auto &e = transcript_[current_];
    busy_until_ = std::max(busy_until_, ready);
    if (set_.faults.mute_after && number > *set_.faults.mute_after) {
        state_ = monitor_state::dead;
        e.note += " (no reply: the target stopped answering, fault knob)";
        return std::nullopt;
    }
    e.target = bytes;
    reply r;
    r.bytes = std::move(bytes);
    r.ready = ready;
    r.number = number;
    r.transcript_index = current_;
    r.reset = reset;
    if (set_.faults.mute_after && number == *set_.faults.mute_after)
        state_ = monitor_state::dead;
    if (reset)
        cold_start();
    return r;
}

std::optional<reply> monitor_sim::feed(std::uint8_t byte, sim_time at)
{
    switch (state_) {
    case monitor_state::dead:
        ignore(byte, at,
               set_.faults.silent ? "ignored: the target is silent (fault knob)"
                                  : "ignored: the target stopped answering (fault knob)");
        return std::nullopt;
    case monitor_state::application: {
        // The application listens for "!!!" and the guard word; anything else it ignores.
        ignore(byte, at, "ignored by the application (waiting for !!! and the guard word)");
        guard_progress_.push_back(static_cast<char>(byte));
        const std::string key = "!!!" + set_.guard_word;
        if (guard_progress_.size() > key.size())
            guard_progress_.erase(0, guard_progress_.size() - key.size());
        if (guard_progress_ == key) {
            transcript_[*open_ignored_].note =
                "application: got !!! and the guard word, hands over to the monitor";
            open_ignored_.reset();
            guard_progress_.clear();
            cold_start();
        }
        return std::nullopt;
    }
    case monitor_state::cold:
        // After reset the monitor waits for a carriage return and answers it as the wake-up.
        if (byte != carriage_return) {
            ignore(byte, at, "ignored: monitor not awake (waits for CR)");
            return std::nullopt;
        }
        if (++cold_crs_ < set_.faults.wake_from_attempt) {
            ignore(byte, at,
                   "ignored: wake-up attempt not answered (fault knob: answers from attempt " +
                       std::to_string(set_.faults.wake_from_attempt) + ")");
            return std::nullopt;
        }
        {
            current_ = open_exchange(byte, at, "wake-up");
            ++wake_ups_;
            state_ = monitor_state::awake;
            std::uint8_t code = err_none;
            if (auto it = set_.faults.error_at.find(next_number_);
                it != set_.faults.error_at.end()) {
                code = it->second;
                transcript_[current_].note += " (error code " + hex2(code) + ", fault knob)";
            }
            return finish({code, status_cold_start, prompt}, at);
        }
    case monitor_state::awake:
        return feed_awake(byte, at);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> monitor_sim::feed_all(std::span<const std::uint8_t> bytes, sim_time at)
{
    std::vector<std::uint8_t> out;
    for (std::uint8_t b : bytes)
        if (auto r = feed(b, std::max(at, busy_until_)))
            out.insert(out.end(), r->bytes.begin(), r->bytes.end());
    return out;
}

void monitor_sim::start_command(std::uint8_t op, sim_time at)
{
    op_ = op;
    args_have_ = 0;
    block_length_ = 0;
    block_done_ = 0;
    block_failed_ = false;
    pending_even_ = false;
    faulted_ = false;
    const char *name = "";
    switch (op) {
    case cmd_write_byte:
        args_needed_ = 3;
        name = "write byte";
        break;
    case cmd_read_block:
        args_needed_ = 3;
        name = "read block";
        break;
    case cmd_write_block:
        args_needed_ = 3;
        name = "write block";
        break;
    case cmd_erase_all:
        args_needed_ = 0;
        name = "erase all flash";
        break;
    case cmd_erase_page:
        args_needed_ = 0;
        name = "erase page";
        break;
    case cmd_reset:
        args_needed_ = 0;
        name = "reset";
        break;
    default:
        args_needed_ = 0;
        name = "not a command";
        break;
    }
    current_ = open_exchange(op, at, name);
    if (auto it = set_.faults.error_at.find(next_number_); it != set_.faults.error_at.end()) {
        faulted_ = true;
        fault_code_ = it->second;
    }
}

std::optional<reply> monitor_sim::feed_awake(std::uint8_t byte, sim_time at)
{
    if (op_ == 0) {
        ++commands_;
        start_command(byte, at);
        if (args_needed_ == 0)
            return command_complete(at);
        return std::nullopt;
    }
    transcript_[current_].host.push_back(byte);
    if (args_have_ < args_needed_) {
        args_[args_have_++] = byte;
        if (args_have_ < args_needed_)
            return std::nullopt;
        if (op_ == cmd_write_block) {
            block_length_ = args_[2] + 1u;
            const std::uint16_t start = static_cast<std::uint16_t>(args_[0] << 8 | args_[1]);
            auto &e = transcript_[current_];
            e.note = describe_block("write block", start, block_length_);
            if (auto n = e.note.find(" | "); n != std::string::npos)
                add_notice("exchange " + std::to_string(next_number_) + ": " + e.note);
            return std::nullopt; // the data bytes follow
        }
        return command_complete(at);
    }
    // A data byte of a write block.
    block_byte(byte, at);
    if (++block_done_ < block_length_)
        return std::nullopt;
    return command_complete(at);
}

std::string monitor_sim::describe_block(const char *what, std::uint16_t start, unsigned n) const
{
    // Says where each part of the block lands. Blocks are not cut at page boundaries: the page
    // is chosen per word, so parts of one block can land in different pages, or wrap to 0x0000.
    std::string text = std::string(what) + " " + hex4(start) + ", " + std::to_string(n) + " bytes";
    auto name = [&](std::uint16_t a) -> std::string {
        if (a < 0x4000)
            return "RAM/registers";
        if (a >= 0x8000 && a < 0xC000)
            return "page " + hex2(static_cast<unsigned>(ppage())) + " (PPAGE window)" +
                   (flash_.has_page(ppage()) ? "" : ", which this part does not have");
        return "page " + hex2(static_cast<unsigned>(map_cpu(a).page));
    };
    std::vector<std::pair<std::uint16_t, std::uint16_t>> parts; // first, last address
    bool wraps = false;
    for (unsigned i = 0; i < n; ++i) {
        const auto a = static_cast<std::uint16_t>(start + i);
        if (i > 0 && a == 0)
            wraps = true;
        // A change of window, even into the same page (0x7FFF -> 0x8000 with PPAGE 0x3E), is a
        // new part: the uploader did not cut the block there.
        if (i == 0 || (a >> 14) != (parts.back().second >> 14))
            parts.push_back({a, a});
        else
            parts.back().second = a;
    }
    // In the words of the monitor's area: where a block of the top page really lands.
    const unsigned end = start + n - 1u; // past 0xFFFF only when the block wraps
    if (end >= set_.vector_start && start >= 0xC000)
        text += " (interrupt vectors: kept " + hex4(0x10000u - set_.protect_start) + " lower)";
    if (start < set_.vector_start && end >= set_.protect_start && start >= 0xC000)
        text += " (the monitor's protected area)";
    if (parts.size() == 1) {
        text += " in " + name(start);
        if (start >= 0x8000 && start < 0xC000 && !flash_.has_page(ppage()))
            text += " | outside the part";
        return text;
    }
    text += " | crosses";
    if (wraps)
        text += " and wraps past 0xFFFF to 0x0000";
    text += ":";
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += std::string(i ? "," : "") + " " + hex4(parts[i].first) + "-" +
                hex4(parts[i].second) + " " + name(parts[i].first);
    return text;
}

bool monitor_sim::program_word(int page, std::uint16_t offset, std::uint8_t hi, std::uint8_t lo,
                               bool has_hi, bool has_lo, sim_time at)
{
    if (!flash_.has_page(page))
        return false; // nothing answers there: the flash controller flags an access error
    if (page == top_page) {
        const std::uint16_t vector_offset = static_cast<std::uint16_t>(set_.vector_start - 0xC000);
        if (offset >= vector_offset)
            offset = static_cast<std::uint16_t>(offset - (0x10000 - set_.protect_start));
        else if (offset >= flash_.protected_offset())
            return false; // the monitor's own code: protected
    }
    std::uint8_t &c_hi = flash_.cell(page, offset);
    std::uint8_t &c_lo = flash_.cell(page, static_cast<std::uint16_t>(offset + 1));
    // A byte outside the block keeps what the flash holds (merged with its neighbour).
    const std::uint8_t w_hi = has_hi ? hi : c_hi;
    const std::uint8_t w_lo = has_lo ? lo : c_lo;
    if (c_hi == w_hi && c_lo == w_lo)
        return true; // already holds this: passes without programming
    const bool erased = (!has_hi || c_hi == 0xFF) && (!has_lo || c_lo == 0xFF);
    // Programming only clears bits; a word that is not erased ends up as the AND of both.
    c_hi &= w_hi;
    c_lo &= w_lo;
    if (!erased)
        return false;
    program_busy_ = std::max(program_busy_, at) + set_.timing.word_program;
    auto corrupt = [&](std::uint8_t &cell, std::uint16_t off) {
        ++programmed_bytes_;
        bool hit = set_.faults.corrupt_nth && *set_.faults.corrupt_nth == programmed_bytes_;
        for (const auto &[p, o] : set_.faults.corrupt_at)
            hit = hit || (p == page && o == off);
        if (hit) {
            const std::uint8_t stored = static_cast<std::uint8_t>(cell ^ 0x01);
            add_notice("fault knob: page " + hex2(static_cast<unsigned>(page)) + " offset " +
                       hex4(off) + " programmed as " + hex2(stored) + " instead of " + hex2(cell) +
                       " (the write still answered E0)");
            cell = stored;
        }
    };
    if (has_hi)
        corrupt(c_hi, offset);
    if (has_lo)
        corrupt(c_lo, static_cast<std::uint16_t>(offset + 1));
    return true;
}

void monitor_sim::block_byte(std::uint8_t byte, sim_time at)
{
    if (block_failed_ || faulted_)
        return; // the monitor goes on reading the block only to stay in step with the line
    const std::uint16_t start = static_cast<std::uint16_t>(args_[0] << 8 | args_[1]);
    const auto address = static_cast<std::uint16_t>(start + block_done_);
    const bool last = block_done_ + 1 == block_length_;
    if (address < 0x4000) {
        ram_[address] = byte; // RAM and registers take bytes as they come
        return;
    }
    const auto place = map_cpu(static_cast<std::uint16_t>(address & ~1u));
    bool ok = true;
    if ((address & 1) == 0) {
        if (!last) {
            pending_even_ = true;
            pending_byte_ = byte;
            return;
        }
        ok = program_word(place.page, place.offset, byte, 0xFF, true, false, at); // trailing byte
    } else if (pending_even_) {
        pending_even_ = false;
        ok = program_word(place.page, place.offset, pending_byte_, byte, true, true, at);
    } else {
        ok = program_word(place.page, place.offset, 0xFF, byte, false, true, at); // odd start
    }
    if (!ok)
        block_failed_ = true;
}

std::optional<reply> monitor_sim::command_complete(sim_time at)
{
    const std::uint8_t op = op_;
    op_ = 0;
    const std::uint16_t address = static_cast<std::uint16_t>(args_[0] << 8 | args_[1]);
    auto &e = transcript_[current_];
    auto ok_reply = [&](std::uint8_t code) {
        return std::vector<std::uint8_t>{code, status_active, prompt};
    };
    if (faulted_ && op != cmd_reset)
        e.note += " (answered " + hex2(fault_code_) + ", not done: fault knob)";
    switch (op) {
    case cmd_write_byte:
        if (faulted_)
            return finish(ok_reply(fault_code_), at);
        if (address >= 0x4000) {
            e.note = "write byte " + hex4(address) + ": flash, refused";
            return finish(ok_reply(err_not_ram), at);
        }
        ram_[address] = args_[2];
        e.note = "write byte " + hex4(address) + " = " + hex2(args_[2]) +
                 (address == ppage_address ? " (PPAGE)" : "");
        return finish(ok_reply(err_none), at);
    case cmd_read_block: {
        const unsigned n = args_[2] + 1u;
        e.note = describe_block("read block", address, n);
        if (e.note.find(" | ") != std::string::npos)
            add_notice("exchange " + std::to_string(next_number_) + ": " + e.note);
        std::vector<std::uint8_t> out;
        out.reserve(n + 3);
        for (unsigned i = 0; i < n; ++i)
            out.push_back(read_cpu(static_cast<std::uint16_t>(address + i)));
        const auto tail = ok_reply(faulted_ ? fault_code_ : err_none);
        out.insert(out.end(), tail.begin(), tail.end());
        return finish(std::move(out), at);
    }
    case cmd_write_block: {
        if (faulted_)
            return finish(ok_reply(fault_code_), at);
        const sim_time ready = std::max(at, program_busy_);
        if (block_failed_) {
            e.note += " (programming failed: E6)";
            return finish(ok_reply(err_flash), ready);
        }
        return finish(ok_reply(err_none), ready);
    }
    case cmd_erase_all:
        if (faulted_)
            return finish(ok_reply(fault_code_), at);
        flash_.erase_all();
        return finish(ok_reply(err_none), at + set_.timing.mass_erase);
    case cmd_erase_page: {
        const int page = ppage();
        e.note = "erase page " + hex2(static_cast<unsigned>(page)) + " (PPAGE)";
        if (faulted_)
            return finish(ok_reply(fault_code_), at);
        if (!flash_.has_page(page)) {
            e.note += ": this part has no such page, E6";
            add_notice("exchange " + std::to_string(next_number_) + ": erase of page " +
                       hex2(static_cast<unsigned>(page)) + ", which this part does not have: E6");
            return finish(ok_reply(err_flash), at);
        }
        flash_.erase_page(page);
        return finish(ok_reply(err_none), at + set_.timing.page_erase);
    }
    case cmd_reset: {
        ++resets_;
        std::vector<std::uint8_t> out;
        if (set_.reset_sends_break)
            out.push_back(0x00);
        return finish(std::move(out), at, true);
    }
    default:
        // Not a command: takes no argument bytes.
        if (op == carriage_return)
            e.note = "CR while awake: not a command";
        return finish(ok_reply(faulted_ ? fault_code_ : err_unknown_command), at);
    }
}

} // namespace s12sim
