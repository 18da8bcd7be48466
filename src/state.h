// state.h - state that lives for the whole run; one thread, no locks.
#pragma once

#include "target/map.h"

#include <termios.h>

#include <bitset>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline int commsfd = -1;                  // serial: open_comm_port .. close_comm_port
inline termios tio{};                     // serial: attributes last applied to the line
inline std::vector<std::string> fileBuf;  // image: the file's lines, in file order
inline std::uint32_t count = 0;           // image: entries stored in fileBuf
inline std::uint8_t page = 0;             // monitor: last value written to PPAGE
inline std::bitset<256> page_erased{1};   // monitor: pages erased this run; page 0 never is
inline bool mass_erase_ok = false;        // monitor: the mass erase was answered cleanly
inline int total_bytes = 0;               // monitor: data bytes sent in write-block commands
inline int fault_replies = 0;             // monitor: replies after the wake-up with a bad code
inline std::string first_fault;           // monitor: the first of those: command, image line, codes
inline int stale_bytes = 0;               // monitor: bytes no reply was awaited for, dropped
inline std::uint32_t block_line = 0;      // upload: image line (from 1) of the block sent, 0: none
inline int debug = 1;                     // -d; signed, so negative levels act like 1
inline bool fast = false;                 // -F: no fixed pauses, merged blocks, no 0xFF blocks
inline bool hold_reset_vector = false;   // upload: the block holding 0xFFFE-0xFFFF goes last (-F, gang)
inline bool reset_vector_written = true; // upload: false while a held-back reset vector is still unwritten
inline std::string identified_part;      // target: name of the part -i identified, empty if none
inline volatile std::sig_atomic_t interrupt_signal = 0; // signal that asked the run to stop, 0 if none
inline volatile std::sig_atomic_t monitor_baud = 0; // monitor: its rate while a reset is needed to undo it, else 0
inline volatile std::sig_atomic_t bytes_sent = 0; // serial: a byte went to the board this run
inline const char *run_fault = nullptr;  // result: fault code the run ends with, set before fatal()
inline int exit_status = 1;              // result: the status a run that gets to its end returns
inline bool linear_addresses = false;     // -a linear: S2/S3 addresses are linear flash addresses
// line: the serial's bytes as planned (first, last target address); empty without a serial
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> serial_blocks;
inline bool serial_on_wire = false;      // monitor: a block over the serial's bytes was sent

struct part_state {                       // target/: the part this run writes
    memory_map map;                       // identified, named with --part, or the defaults
    std::optional<part_info> named;       // --part: the size PARTID may not tell, checked
};
namespace state {
inline part_state part;
}

inline bool debug_on() { return debug != 0; }   // erase banners, skipped blocks
inline bool debug_records() { return debug > 2; }  // "Sending record" per line
inline bool debug_wire() { return debug > 3; }     // TX/RX trace of every command
inline bool debug_echo() { return debug > 4; }     // image lines, boot-entry bytes
