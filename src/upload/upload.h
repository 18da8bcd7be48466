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

// In fast mode a block of erased bytes need not be sent.
bool block_blank(std::span<const std::uint8_t> data);

void send_S12();

// Read back everything the plan wrote and compare; returns the bytes that differ.
int verify_S12();

// -n: print the plan on stdout instead of talking to the target.
void print_plan(const char *path);
