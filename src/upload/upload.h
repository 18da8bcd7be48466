// upload.h - from decoded records to blocks at the target's addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

using block_sink = std::function<void(std::uint32_t address, std::span<const std::uint8_t> data)>;

// The address plan for one record: 0x8000-0xBFFF of page 0 moves down to
// 0x4000-0x7FFF, a block never runs past 0x7FFF, at most 256 bytes a block.
void plan_record(std::uint32_t address, std::span<const std::uint8_t> data, const block_sink &sink);
// The same plan on lengths alone: `cut(address, offset, n)` per block, `offset` into the record.
void plan_extents(std::uint32_t address, std::size_t size,
                  const std::function<void(std::uint32_t, std::size_t, std::size_t)> &cut);

// Every record of fileBuf through the plan, in file order. With `merge`,
// contiguous blocks of one page are joined up to 256 bytes (never across
// 0x8000, 0xC000 or the end of the map). With `trace`, the level-3 record line.
void plan_s19(bool merge, bool trace, const block_sink &sink);

struct s19_record;
// One decoded record through the plan. With `linear` (-a linear), S2 and S3 addresses are the
// flash's linear addresses: page = address >> 14 in the PPAGE window 0x8000 + (address & 0x3FFF).
void plan_entry(const s19_record &rec, bool linear, const block_sink &sink);
// The planned address of a linear flash address; pages above 0xFF do not exist.
inline constexpr std::uint32_t LINEAR_LIMIT = 0x400000;
std::uint32_t linear_to_banked(std::uint32_t linear);
std::uint32_t banked_to_linear(std::uint32_t banked);

// In fast mode a block of erased bytes need not be sent.
bool block_blank(std::span<const std::uint8_t> data);

// The user reset vector: 0xFFFE-0xFFFF of the fixed page 0x3F, whatever PPAGE holds, and the
// same flash through the PPAGE window of page 0x3F at 0xBFFE-0xBFFF. Once it is programmed the
// chip starts the application after a reset instead of the monitor.
bool reset_vector_byte(std::uint32_t address);
bool holds_reset_vector(std::uint32_t address, std::size_t len);
// Where the monitor keeps it: 0x800 below, under its own protected area.
inline constexpr std::uint16_t RESET_VECTOR_KEPT = 0xF7FE;

// With hold_reset_vector a run is two passes over the plan: the body (every block but those
// holding the reset vector), then the reset vector's blocks. Without it the body is everything.
enum class plan_pass { body, reset_vector };
bool in_pass(plan_pass pass, std::uint32_t address, std::size_t len);

// Writes the blocks of `pass`. The body pass clears reset_vector_written when it holds back a
// block that will be sent; the reset-vector pass sets it as that block goes on the wire.
void send_S12(plan_pass pass = plan_pass::body);

// Read back the blocks of `pass` and compare; returns the bytes that differ. In the
// reset-vector pass the vector is read where the monitor keeps it.
int verify_S12(plan_pass pass = plan_pass::body);

// -n: print the plan on stdout instead of talking to the target.
void print_plan(const char *path);
