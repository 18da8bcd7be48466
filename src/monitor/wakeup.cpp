// wakeup.cpp - wakeup_S12: carriage returns until the monitor shows its prompt.
#include "monitor/monitor.h"

#include "report.h"
#include "serial/comm_port.h"
#include "state.h"

#include <termios.h>

namespace {

// Puts the line back to blocking reads however the wake-up ends.
struct nonblocking_scope {
    nonblocking_scope() { port_set_nonblocking(true); }
    ~nonblocking_scope() { port_set_nonblocking(false); }
    nonblocking_scope(const nonblocking_scope &) = delete;
    nonblocking_scope &operator=(const nonblocking_scope &) = delete;
};

bool wakeup_attempt()
{
    say("Attempting Wakeup...\n");
    // Noise the application left, or a late reply to the attempt before,
    // would otherwise be read as this attempt's reply.
    port_flush(TCIFLUSH);
    const std::uint8_t cr[] = {CMD_WAKEUP};
    trace_tx(cr);
    port_write(cr);

    // A byte that does not arrive within the window counts as 0x00.
    std::uint8_t reply[3] = {0, 0, 0};
    port_read_window(reply, sizeof reply, WAKEUP_WINDOW_MS);
    if (debug_wire()) {
        say("RX: %02x", reply[0]);
        say(" %02x", reply[1]);
        say(" %02x\n", reply[2]);
    }
    if (reply[0] != REPLY_OK_ERROR)
        say("Error code 0x%02x\n", reply[0]);
    if (reply[1] != REPLY_OK_STATUS)
        say("Status code 0x%02x\n", reply[1]);
    if (reply[2] == REPLY_PROMPT) {
        say("Got Prompt, continuing...\n");
        return true;
    }
    say_char_line("Prompt was ", reply[2]);
    pause_us(PAUSE_US);
    return false;
}

} // namespace

void wakeup_S12()
{
    bool awake = false;
    {
        nonblocking_scope scope;
        for (unsigned attempt = 0; attempt < WAKEUP_ATTEMPTS && !awake; ++attempt)
            awake = wakeup_attempt();
    }
    if (!awake)
        fatal("Could not wake up processor, exiting...\n");
}
