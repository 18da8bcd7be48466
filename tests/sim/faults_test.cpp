// faults_test.cpp: the fault knobs, each switched on in the settings and seen over the pty as an
// uploader would see it.
#include "sim_client.h"

#include <gtest/gtest.h>

namespace sim_test
{
namespace
{

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

TEST(Faults, SilentTargetSendsNothing)
{
    s12sim::settings s;
    s.faults.silent = true;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    sim.send({0x0D, 0x0D, 0xA7, 0xC0, 0x00, 0x00, 0x0D});
    EXPECT_EQ(hex(sim.drain(50ms)), "");
}

TEST(Faults, WakeUpAnsweredOnlyFromAttemptK)
{
    s12sim::settings s;
    s.faults.wake_from_attempt = 3;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    sim.send({0x0D});
    EXPECT_EQ(hex(sim.drain(25ms)), "");
    sim.send({0x0D});
    EXPECT_EQ(hex(sim.drain(25ms)), "");
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), "E1 00 3E");
}

TEST(Faults, LateReplySendsTheFirstByteThenTheRest)
{
    s12sim::settings s;
    s.faults.late_replies[1] = 150ms;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    const auto sent = clock::now();
    sim.send(read_block(0xC000, 2));
    EXPECT_EQ(hex(sim.receive(1)), "FF");
    const auto first = clock::now();
    EXPECT_EQ(hex(sim.receive(4)), "FF E0 00 3E");
    const auto rest = clock::now();
    EXPECT_LT(first - sent, 100ms);
    EXPECT_GE(rest - first, 120ms);
}

TEST(Faults, ErrorAtAnswersWithTheCodeAndDoesNothing)
{
    s12sim::settings s;
    s.faults.error_at[2] = 0xE6;
    s.faults.error_at[3] = 0xE7;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    EXPECT_EQ(hex(sim.transact(write_block(0x4000, {1, 2}), 3)), hex(ok));          // 1
    EXPECT_EQ(hex(sim.transact(write_block(0x4002, {3, 4}), 3)), "E6 00 3E");       // 2
    EXPECT_EQ(hex(sim.transact(read_block(0x4000, 4), 7)), "01 02 FF FF E7 00 3E"); // 3
    EXPECT_EQ(hex(sim.transact(read_block(0x4002, 1), 4)), "FF E0 00 3E");          // 4
}

TEST(Faults, MuteAfterNAnswersNothingMore)
{
    s12sim::settings s;
    s.faults.mute_after = 2;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), "E1 00 3E");
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), "E1 00 3E");
    sim.send({0x0D});
    EXPECT_EQ(hex(sim.drain(40ms)), "");
    sim.send(read_block(0xC000, 1));
    EXPECT_EQ(hex(sim.drain(40ms)), "");
}

TEST(Faults, HangupAfterNClosesTheLine)
{
    s12sim::settings s;
    s.faults.hangup_after = 1;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    EXPECT_EQ(hex(sim.transact(read_block(0xC000, 1), 4)), "FF E0 00 3E");
    EXPECT_TRUE(sim.host_sees_hangup());
    EXPECT_EQ(sim.wait_end(), s12sim::end_reason::hangup_fault);
}

TEST(Faults, HangupDropsACommandStillOnTheWire)
{
    // The host sends on without waiting: the block is written at once, but its end would arrive
    // some 22 ms after the line dropped, so it must never reach the flash.
    s12sim::settings s;
    s.timing.baud = 115200;
    s.faults.hangup_after = 1;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    sim.send(cat({read_block(0xC000, 1), write_block(0x4000, fill(256, 0x5A))}));
    EXPECT_EQ(hex(sim.receive(4)), "FF E0 00 3E");
    EXPECT_TRUE(sim.host_sees_hangup());
    EXPECT_EQ(sim.wait_end(), s12sim::end_reason::hangup_fault);
    EXPECT_EQ(sim.monitor().flash().read(0x3E, 0x00FF), 0xFF);
}

TEST(Faults, JunkComesBeforeTheChosenReply)
{
    s12sim::settings s;
    s.faults.junk_before[0] = {0x00, 0xFF};
    s.faults.junk_before[2] = {0x55, 0xAA, 0x3E};
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 5)), "00 FF E0 08 3E");
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), "E1 00 3E");
    EXPECT_EQ(hex(sim.transact({0x0D}, 6)), "55 AA 3E E1 00 3E");
}

TEST(Faults, CorruptedByteIsAcknowledgedButReadsBackWrong)
{
    s12sim::settings s;
    s.faults.corrupt_at.push_back({0x3C, 0x0011});
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    EXPECT_EQ(hex(sim.transact(select_page(0x3C), 3)), hex(ok));
    EXPECT_EQ(hex(sim.transact(write_block(0x8010, {0x10, 0x20, 0x30, 0x40}), 3)), hex(ok));
    EXPECT_EQ(hex(sim.transact(read_block(0x8010, 4), 7)), "10 21 30 40 E0 00 3E");
}

TEST(Faults, NthProgrammedByteIsCorrupted)
{
    s12sim::settings s;
    s.faults.corrupt_nth = 3;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
    EXPECT_EQ(hex(sim.transact(write_block(0x4000, {0xA0, 0xA1}), 3)), hex(ok));
    EXPECT_EQ(hex(sim.transact(write_block(0xC000, {0xB0, 0xB1}), 3)), hex(ok));
    EXPECT_EQ(hex(sim.transact(read_block(0xC000, 2), 5)), "B1 B1 E0 00 3E");
    sim.close_host();
    ASSERT_TRUE(sim.wait_end().has_value());
    bool noticed = false;
    for (const auto &n : sim.monitor().notices())
        noticed = noticed || n.find("programmed as 0xB1 instead of 0xB0") != std::string::npos;
    EXPECT_TRUE(noticed);
}

TEST(Faults, ApplicationChattersUntilTheHandOver)
{
    s12sim::settings s;
    s.application_mode = true;
    s.chatter = "tick\r\n";
    s.chatter_period = 10ms;
    sim_under_test sim(s);
    ASSERT_TRUE(sim.open_host());
    const bytes got = sim.receive(12, 1000ms);
    EXPECT_EQ(std::string(got.begin(), got.end()), "tick\r\ntick\r\n");
    const std::string entry = "!!!" + s.guard_word;
    sim.send(bytes(entry.begin(), entry.end()));
    sim.drain(40ms); // chatter already on its way may still come
    EXPECT_EQ(hex(sim.drain(40ms)), "");
    EXPECT_EQ(hex(sim.transact({0x0D}, 3)), hex(cold_ok));
}

} // namespace
} // namespace sim_test
