// interrupt_test.cpp - a run cut short by a fault or a signal gives the port back: exclusive
// mode off and the lock released, even while another program keeps the tty open.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace e2e {
namespace {

const std::string three_blocks =
    s1(0xC000, seq(0, 16)) + s1(0xC010, seq(0x10, 16)) + s1(0xC020, seq(0x20, 16));

// Another program with the port open, as a terminal program or a modem manager would be.
struct port_holder {
    explicit port_holder(const std::string &device)
        : fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~port_holder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int exclusive() const
    {
        int excl = -1;
        return ::ioctl(fd, TIOCGEXCL, &excl) == 0 ? excl : -1;
    }
    int fd;
};

bool lock_is_free(const std::string &device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(Interrupt, EveryWayOutGivesThePortBack)
{
    struct exit_case {
        const char *name;
        void (*setup)(s12sim::settings &);
        std::vector<int> signals; // sent once the mass erase is under way
        const char *message;
        const char *code; // in the result record
    };
    const exit_case cases[] = {
        {"a fatal error", [](s12sim::settings &s) { s.faults.silent = true; }, {},
         "Could not wake up processor, exiting...", "no-wakeup"},
        // The signal lands in the pause before the erase or while its reply is awaited.
        {"one signal: the run ends after the reply it awaits",
         [](s12sim::settings &s) { s.timing.mass_erase = 5s; }, {SIGINT},
         "Interrupted by SIGINT: stopped before the next command; the board may be half written",
         "interrupted"},
        // The erase is never answered; a second signal ends the wait for it. (Pending signals
        // are taken lowest number first: which one is "again" is the kernel's choice.)
        {"two signals: the run ends at once", [](s12sim::settings &s) { s.faults.mute_after = identify_exchanges; },
         {SIGTERM, SIGHUP}, ": stopped at once; the board may be half written", "interrupted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch files;
        const std::string image = files.write("image.s19", three_blocks);
        auto s = quick_settings();
        c.setup(s);
        target board(s);
        port_holder holder(board.device());
        ASSERT_GE(holder.fd, 0);

        const std::string result = files.path("result.jsonl");
        child run({"-f", image, "-c", board.device(), "--result", result});
        if (!c.signals.empty()) {
            ASSERT_TRUE(run.await_stderr("Erasing main flash!"));
            for (const int sig : c.signals)
                ::kill(run.pid(), sig);
        }
        const outcome o = run.wait();
        board.finish(1s);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_FALSE(o.killed);
        EXPECT_TRUE(contains(o.err, c.message)) << o.err;
        // The bound of the mass erase's reply is 30 s: nobody waited for it.
        EXPECT_LT(o.seconds, 25.0);
        // It stopped between commands: the wake-up's CR, the identification or the erase came
        // last, no write.
        const bytes host = board.host_bytes();
        ASSERT_FALSE(host.empty());
        const bool identified_last =
            host.size() >= identify_wire.size() &&
            std::equal(identify_wire.begin(), identify_wire.end(), host.end() - std::ptrdiff_t(identify_wire.size()));
        EXPECT_TRUE(host.back() == 0x0D || identified_last || host.back() == 0xB6) << hex(host);
        EXPECT_EQ(std::count(host.begin(), host.end(), 0xA8), 0) << hex(host);
        // Also the record a second signal writes from its handler is one whole JSON line.
        const auto recs = lines(read_file(result));
        ASSERT_EQ(recs.size(), 1u);
        const auto rec = nlohmann::json::parse(recs[0], nullptr, false);
        ASSERT_TRUE(rec.is_object()) << recs[0];
        EXPECT_EQ(rec["result"], c.code);
        EXPECT_EQ(rec["port"], board.device());
        EXPECT_GE(rec["seconds"].get<double>(), 0.0);
        EXPECT_EQ(holder.exclusive(), 0);
        EXPECT_TRUE(lock_is_free(board.device()));
    }
}

} // namespace
} // namespace e2e
