// upload.h - from decoded records to blocks at the target's addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

using block_sink = std::function<void(std::uint32_t address, std::span<const std::uint8_t> data)>;

// The address plan for one record: 0x8000-0xBFFF of page 0 moves down to
// 0x4000-0x7FFF, a block never runs past 0x7FFF, at most 256 bytes a block.
void plan_record(std::uint32_t address, std::span<const std::uint8_t> data, const block_sink &sink);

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

void send_S12();

// Read back everything the plan wrote and compare; returns the bytes that differ.
int verify_S12();

// -n: print the plan on stdout instead of talking to the target.
void print_plan(const char *path);
