// flash.cpp - mass erase, page select and erase, block write and read, reset, reply check.
#include "monitor/monitor.h"

#include "monitor/baud.h"
#include "report.h"
#include "serial/comm_port.h"
#include "state.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

void reply_byte_names(char (&buf)[96], const char *which, const char *what)
{
    std::snprintf(buf, sizeof buf, "%s of the reply to the %s", which, what);
}

const char *error_meaning(std::uint8_t code)
{
    switch (code) {
    case 0xE1: return "command not recognised";
    case 0xE2: return "command not allowed while a user program runs";
    case 0xE3: return "stack pointer out of range";
    case 0xE4: return "invalid stack pointer value";
    case 0xE5: return "byte write to non-volatile memory";
    case 0xE6:
        return "flash error: the word was neither erased nor equal, or the area is protected";
    case 0xE9: return "EEPROM error";
    default: return "not a code of the monitor";
    }
}

const char *status_meaning(std::uint8_t code)
{
    switch (code) {
    case 0x01: return "user program running";
    case 0x02: return "user program halted";
    case 0x04: return "returned from trace-one";
    case 0x08: return "cold reset";
    case 0x0C: return "warm reset";
    default: return "not a status of the monitor";
    }
}

// The first faulty reply, for the line after the byte count: a count alone does not
// tell which command, which image line, or what the chip meant.
void note_first_fault(const char *what, std::uint8_t error, std::uint8_t status,
                      std::uint8_t prompt)
{
    char text[256];
    int n = std::snprintf(text, sizeof text, "%s", what);
    if (block_line)
        n += std::snprintf(text + n, sizeof text - std::size_t(n), ", image line %u",
                           unsigned(block_line));
    const char *sep = ": ";
    if (error != REPLY_OK_ERROR) {
        n += std::snprintf(text + n, sizeof text - std::size_t(n), "%serror code 0x%02x (%s)", sep,
                           error, error_meaning(error));
        sep = ", ";
    }
    if (status != REPLY_OK_STATUS && n < int(sizeof text)) {
        n += std::snprintf(text + n, sizeof text - std::size_t(n), "%sstatus code 0x%02x (%s)", sep,
                           status, status_meaning(status));
        sep = ", ";
    }
    if (prompt != REPLY_PROMPT && n < int(sizeof text)) {
        if (prompt >= 0x20 && prompt <= 0x7E)
            std::snprintf(text + n, sizeof text - std::size_t(n), "%sprompt '%c'", sep, prompt);
        else
            std::snprintf(text + n, sizeof text - std::size_t(n), "%sprompt byte 0x%02x", sep,
                          prompt);
    }
    first_fault = text;
}

} // namespace

void trace_tx(std::span<const std::uint8_t> bytes)
{
    if (!debug_wire())
        return;
    std::string line = "TX:";
    char hex[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    say("%s\n", line.c_str());
}

void check_status(const char *what, int timeout_ms)
{
    char awaited[96];
    reply_byte_names(awaited, "error code", what);
    const std::uint8_t error = port_read_byte(timeout_ms, awaited);
    if (debug_wire())
        say("RX: %02x", error);
    reply_byte_names(awaited, "status code", what);
    const std::uint8_t status = port_read_byte(timeout_ms, awaited);
    if (debug_wire())
        say(" %02x", status);
    reply_byte_names(awaited, "prompt", what);
    const std::uint8_t prompt = port_read_byte(timeout_ms, awaited);
    if (debug_wire())
        say(" %02x\n", prompt);

    bool fault = false;
    if (error != REPLY_OK_ERROR) {
        say("Error code 0x%x\n", error);
        fault = true;
    }
    if (status != REPLY_OK_STATUS) {
        say("Status code 0x%x\n", status);
        fault = true;
    }
    if (prompt != REPLY_PROMPT) {
        say_char_line("Prompt was ", prompt);
        fault = true;
    }
    if (fault && fault_replies++ == 0)
        note_first_fault(what, error, status, prompt);
}

void erase_S12()
{
    if (debug_on())
        say("Erasing main flash!\n");
    if (!fast)
        pause_us(PAUSE_US);
    const std::uint8_t cmd[] = {CMD_ERASE_ALL};
    trace_tx(cmd);
    port_write(cmd);
    if (!fast)
        pause_us(PAUSE_US);
    const int before = fault_replies;
    check_status("mass erase", ERASE_TIMEOUT_MS);
    mass_erase_ok = fault_replies == before;
    if (!mass_erase_ok)
        say("Mass erase failed.\n");
    else if (debug_on())
        say("Erased.\n");
}

void sendPPAGE(std::uint32_t address, bool erase)
{
    if ((address >> 16) == page)
        return;
    page = std::uint8_t(address >> 16);
    say("Setting page to 0x%02x:\n", page);
    const std::array<std::uint8_t, 4> cmd{CMD_WRITE_BYTE, std::uint8_t(PPAGE_ADDR >> 8),
                                          std::uint8_t(PPAGE_ADDR), page};
    trace_tx(cmd);
    port_write(cmd);
    if (!fast)
        pause_us(PAUSE_US);
    char what[40];
    std::snprintf(what, sizeof what, "page select 0x%02x", page);
    check_status(what);

    // A page is erased once per run: an image that comes back to a page must
    // not wipe what it already wrote there. Page 0 is where the run starts.
    if (!erase || page_erased[page])
        return;
    page_erased[page] = true;
    // After a clean mass erase every page is already blank; a page erase
    // would only cost time (0.6 s on a real part) and wear.
    if (fast && mass_erase_ok)
        return;
    say("erasing page 0x%02x:\n", page);
    const std::uint8_t b8[] = {CMD_ERASE_PAGE};
    trace_tx(b8);
    port_write(b8);
    if (!fast)
        pause_us(PAUSE_US);
    std::snprintf(what, sizeof what, "erase of page 0x%02x", page);
    const int before = fault_replies;
    check_status(what, ERASE_TIMEOUT_MS);
    if (fault_replies != before)
        say("Erase of page 0x%02x failed.\n", page);
    else
        say("Erased.\n");
}

void send_block(std::uint32_t address, const std::uint8_t *data, std::size_t len)
{
    if (address <= LAST_SKIPPED) {
        if (debug_on())
            say("Skipping block %04x\n", unsigned(address));
        return;
    }
    link_for_writing();
    sendPPAGE(address, true);
    // 0x4000-0x7FFF and 0xC000-0xFFFF are fixed pages: once written there, a first entry into
    // that page through the window must not erase it.
    if (const int fixed = state::part.map.page_of(address); (address >> 16) == 0 && fixed >= 0)
        page_erased[std::size_t(fixed)] = true;
    // Header and data leave in one write: the line sees the same bytes, the
    // far end gets one wake-up instead of two.
    std::array<std::uint8_t, 4 + 256> cmd{CMD_WRITE_BLOCK, std::uint8_t(address >> 8),
                                          std::uint8_t(address), std::uint8_t(len - 1)};
    std::copy(data, data + len, cmd.begin() + 4);
    trace_tx(std::span(cmd).first(4));
    trace_tx({data, len});
    // From the header on, the serial's bytes may be in the flash whatever the reply says.
    for (const auto &[first, last] : serial_blocks)
        if (address <= last && address + len - 1 >= first)
            serial_on_wire = true;
    port_write(std::span(cmd).first(4 + len));
    total_bytes += int(len);
    char what[48];
    std::snprintf(what, sizeof what, "write block at 0x%06x", unsigned(address));
    check_status(what);
    progress_advance(len);
}

void read_block(std::uint32_t address, std::uint8_t *data, std::size_t len)
{
    link_for_reading();
    const std::array<std::uint8_t, 4> cmd{CMD_READ_BLOCK, std::uint8_t(address >> 8),
                                          std::uint8_t(address), std::uint8_t(len - 1)};
    trace_tx(cmd);
    port_write(cmd);
    char what[48];
    std::snprintf(what, sizeof what, "read block at 0x%06x", unsigned(address));
    char awaited[96];
    std::snprintf(awaited, sizeof awaited, "data of the %s", what);
    port_read_bytes(data, len, REPLY_TIMEOUT_MS, awaited);
    if (debug_wire()) {
        std::string line = "RX:";
        char hex[4];
        for (std::size_t i = 0; i < len; ++i) {
            std::snprintf(hex, sizeof hex, " %02x", data[i]);
            line += hex;
        }
        say("%s\n", line.c_str());
    }
    check_status(what);
}

void reset_proc()
{
    const std::uint8_t cmd[] = {CMD_RESET};
    port_write(cmd);
    link_reset_done();
}
