// gang_bench.cpp: the production line's case. N simulated boards (s12sim on a pseudo-terminal
// each, paced at 115200 baud as a real 256 KiB part, 2 ms reply latency) written at once by one
// lin_tq7dl --gang, against the same board written alone. Sets the gang's wall time against the
// slowest single run and the gang parent's own CPU time against the wall time.
#include "s12sim.h"

#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TQ7_BENCH_UPLOADER
#define TQ7_BENCH_UPLOADER "lin_tq7dl"
#endif

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference image of tq7_bench: pages 0x30-0x3F up to the monitor's 2 KiB, 32-byte S2
// records of pseudo-random bytes (splitmix64, fixed seed).
std::string make_image(std::uint64_t &data_bytes)
{
    std::uint64_t s = 0x5431'3244'4C00'0001ull;
    const auto next = [&s] {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::string text;
    char buf[8];
    const auto put = [&](char type, std::uint32_t address, unsigned abytes, const std::uint8_t *d,
                         std::size_t n) {
        const auto count = std::uint8_t(abytes + n + 1);
        std::uint8_t sum = count;
        std::snprintf(buf, sizeof buf, "S%c%02X", type, count);
        text += buf;
        for (unsigned i = abytes; i-- > 0;) {
            const auto b = std::uint8_t(address >> (8 * i));
            sum = std::uint8_t(sum + b);
            std::snprintf(buf, sizeof buf, "%02X", b);
            text += buf;
        }
        for (std::size_t i = 0; i < n; ++i) {
            sum = std::uint8_t(sum + d[i]);
            std::snprintf(buf, sizeof buf, "%02X", d[i]);
            text += buf;
        }
        std::snprintf(buf, sizeof buf, "%02X\n", std::uint8_t(~sum));
        text += buf;
    };
    const char header[] = "gang_bench";
    put('0', 0, 2, reinterpret_cast<const std::uint8_t *>(header), sizeof header - 1);
    std::uint8_t data[32];
    unsigned records = 0;
    data_bytes = 0;
    for (int page = 0x30; page <= 0x3F; ++page) {
        const unsigned end = page == 0x3F ? 0x3800 : 0x4000;
        for (unsigned off = 0; off < end; off += 32) {
            for (std::size_t i = 0; i < 32; i += 8) {
                const std::uint64_t r = next();
                std::memcpy(data + i, &r, 8);
            }
            put('2', std::uint32_t(page) << 16 | (0x8000 + off), 3, data, 32);
            data_bytes += 32;
            ++records;
        }
    }
    put('5', records, 2, nullptr, 0);
    put('8', 0, 3, nullptr, 0);
    return text;
}

s12sim::settings board_settings(int latency_ms)
{
    s12sim::settings s;
    s.first_page = 0x30;
    s.timing.baud = 115200;
    s.timing.reply_latency = std::chrono::milliseconds(latency_ms);
    s.timing.mass_erase = std::chrono::milliseconds(3000);
    s.timing.page_erase = std::chrono::milliseconds(600);
    s.idle_timeout = std::chrono::seconds(20);
    return s;
}

// One simulated board served on its own thread.
class board
{
  public:
    bool open(const s12sim::settings &s, std::string &error)
    {
        server_ = s12sim::pty_server::open(s, error);
        if (!server_)
            return false;
        thread_ = std::thread([this] {
            // The wire's clock: a byte handed over late is charged to the uploader.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            server_->run();
            served_ = true;
        });
        return true;
    }
    void finish()
    {
        const auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (!served_ && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!served_)
            server_->stop();
        thread_.join();
    }
    ~board()
    {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    const std::string &device() const { return server_->slave_path(); }
    const s12sim::flash_memory &flash() const { return server_->monitor().flash(); }

  private:
    std::unique_ptr<s12sim::pty_server> server_;
    std::thread thread_;
    std::atomic<bool> served_{false};
};

struct run {
    bool ok = false;
    double wall = 0;
    double self_cpu = 0;  // the process itself, its children not counted
    double total_cpu = 0; // with every child it waited for
    std::string problem;
};

// utime + stime of a process (a zombie too), from /proc/PID/stat, in seconds.
double own_cpu(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

run run_uploader(const std::vector<std::string> &args, const std::string &log)
{
    run r;
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const auto start = clock_type::now();
    const int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) {
        r.problem = std::string("cannot start ") + args[0] + ": " + std::strerror(e);
        return r;
    }
    // Ended but not reaped: its own times are still readable.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    r.wall = seconds(clock_type::now() - start);
    r.self_cpu = own_cpu(pid);
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.total_cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok)
        r.problem = "lin_tq7dl failed, see " + log;
    return r;
}

bool flash_ok(const board &b, const std::vector<s12sim::s19_record> &records,
              const s12sim::settings &s, std::string &problem)
{
    const auto check = s12sim::check_image(records, b.flash(), s);
    if (!check.matches)
        problem = "the flash of " + b.device() + " differs:\n" + s12sim::describe_check(check, "image");
    return check.matches;
}

void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: tq7_gang_bench [options]\n"
                 "Writes the 254 KiB reference image into N simulated boards at once with\n"
                 "lin_tq7dl --gang and compares it with single runs.\n"
                 "  --boards N       boards in the gang (default 8)\n"
                 "  --singles K      single-board runs to find the slowest (default 2)\n"
                 "  --latency MS     reply latency of every board (default 2)\n"
                 "  --default-mode   the default mode instead of -F\n"
                 "  --uploader PATH  the lin_tq7dl to measure (default: this build's)\n"
                 "  --workdir DIR    image and logs (default: a new directory in /tmp)\n"
                 "  -h, --help       this text\n");
}

} // namespace

int main(int argc, char **argv)
{
    int boards = 8, singles = 2, latency = 2;
    bool fast = true;
    std::string uploader = TQ7_BENCH_UPLOADER, workdir;
    enum { opt_boards = 1000, opt_singles, opt_latency, opt_default, opt_uploader, opt_workdir };
    static const option longs[] = {{"boards", required_argument, nullptr, opt_boards},
                                   {"singles", required_argument, nullptr, opt_singles},
                                   {"latency", required_argument, nullptr, opt_latency},
                                   {"default-mode", no_argument, nullptr, opt_default},
                                   {"uploader", required_argument, nullptr, opt_uploader},
                                   {"workdir", required_argument, nullptr, opt_workdir},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "h", longs, nullptr)) != -1;) {
        switch (o) {
        case opt_boards: boards = std::max(1, std::atoi(optarg)); break;
        case opt_singles: singles = std::max(1, std::atoi(optarg)); break;
        case opt_latency: latency = std::max(0, std::atoi(optarg)); break;
        case opt_default: fast = false; break;
        case opt_uploader: uploader = optarg; break;
        case opt_workdir: workdir = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (workdir.empty()) {
        char templ[] = "/tmp/tq7_gang_bench.XXXXXX";
        if (!::mkdtemp(templ)) {
            std::perror("mkdtemp");
            return 2;
        }
        workdir = templ;
    }
    std::uint64_t data_bytes = 0;
    const std::string text = make_image(data_bytes);
    const std::string image = workdir + "/reference.s19";
    std::ofstream(image) << text;
    std::vector<s12sim::s19_record> records;
    std::string error;
    if (!s12sim::parse_s19(text, image, records, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const s12sim::settings s = board_settings(latency);
    std::vector<std::string> common{uploader, "-f", image};
    if (fast)
        common.push_back("-F");
    std::printf("%llu data bytes a board, %s mode, %d ms reply latency, %u CPUs\n",
                static_cast<unsigned long long>(data_bytes), fast ? "fast" : "default", latency,
                std::thread::hardware_concurrency());

    double slowest_single = 0, single_cpu = 0;
    for (int i = 0; i < singles; ++i) {
        board b;
        if (!b.open(s, error)) {
            std::fprintf(stderr, "s12sim: %s\n", error.c_str());
            return 2;
        }
        auto args = common;
        args.insert(args.end(), {"-c", b.device()});
        const run r = run_uploader(args, workdir + "/single-" + std::to_string(i) + ".log");
        b.finish();
        std::string problem = r.problem;
        if (problem.empty())
            flash_ok(b, records, s, problem);
        if (!problem.empty()) {
            std::fprintf(stderr, "single run %d: %s\n", i, problem.c_str());
            return 1;
        }
        std::printf("single board %d: %.2f s wall, %.3f s CPU\n", i + 1, r.wall, r.total_cpu);
        slowest_single = std::max(slowest_single, r.wall);
        single_cpu = std::max(single_cpu, r.total_cpu);
    }

    std::vector<std::unique_ptr<board>> gang;
    std::string list;
    for (int i = 0; i < boards; ++i) {
        gang.push_back(std::make_unique<board>());
        if (!gang.back()->open(s, error)) {
            std::fprintf(stderr, "s12sim: %s\n", error.c_str());
            return 2;
        }
        list += (list.empty() ? "" : ",") + gang.back()->device();
    }
    auto args = common;
    args.insert(args.end(), {"--gang", list});
    const std::string log = workdir + "/gang.log";
    const run g = run_uploader(args, log);
    bool all_ok = g.ok;
    for (auto &b : gang) {
        b->finish();
        std::string problem;
        if (!flash_ok(*b, records, s, problem)) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            all_ok = false;
        }
    }
    if (!all_ok) {
        std::fprintf(stderr, "gang run: %s\n", g.problem.empty() ? "a board differs" : g.problem.c_str());
        return 1;
    }
    const double ratio = g.wall / slowest_single;
    const double parent_share = g.self_cpu / g.wall;
    std::printf("\n| boards | slowest single s | gang wall s | gang/single | parent CPU s | parent "
                "CPU/wall | all CPU s | CPU per board s |\n"
                "|---:|---:|---:|---:|---:|---:|---:|---:|\n"
                "| %d | %.2f | %.2f | %.3f | %.3f | %.3f%% | %.3f | %.3f |\n\n",
                boards, slowest_single, g.wall, ratio, g.self_cpu, 100 * parent_share, g.total_cpu,
                (g.total_cpu - g.self_cpu) / boards);
    const bool wall_met = ratio <= 1.05, cpu_met = parent_share < 0.01;
    std::printf("goal: gang wall within 5%% of the slowest single board: %s (%.1f%%)\n",
                wall_met ? "met" : "MISSED", 100 * (ratio - 1));
    std::printf("goal: the parent's CPU under 1%% of the wall: %s (%.3f%%)\n",
                cpu_met ? "met" : "MISSED", 100 * parent_share);
    std::printf("logs in %s\n", workdir.c_str());
    return wall_met && cpu_met ? 0 : 1;
}
