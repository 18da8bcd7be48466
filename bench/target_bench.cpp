// target_bench.cpp: reads the 256 KiB reference back with the real lin_tq7dl -r from the simulated
// monitor at 115200 baud and 0, 2 and 16 ms reply latency, against the read's stop-and-wait floor
// (every A7 byte both ways, one latency per block); and counts the round trips of -i.
#include "s12sim.h"

#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr unsigned baud = 115200;
constexpr double byte_s = 10.0 / baud;
constexpr std::uint8_t cmd_read_block = 0xA7;
constexpr std::uint8_t cmd_reset = 0xB4;

double seconds(clock_type::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The reference of tq7_bench: pseudo-random bytes (the same generator and seed), 32-byte S2
// records over pages 0x30-0x3F up to the monitor's 2 KiB.
std::string reference_image()
{
    std::uint64_t state = 0x5431'3244'4C00'0001ull; // splitmix64, as tq7_bench's
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::string text;
    char line[96];
    for (int page = 0x30; page <= 0x3F; ++page) {
        const unsigned end = page == 0x3F ? 0x3800 : 0x4000;
        for (unsigned off = 0; off < end; off += 32) {
            std::uint8_t d[32];
            for (int i = 0; i < 32; i += 8) {
                const std::uint64_t r = next();
                std::memcpy(d + i, &r, 8);
            }
            const std::uint32_t a = std::uint32_t(page) << 16 | (0x8000 + off);
            unsigned sum = 36 + (a >> 16) + ((a >> 8) & 0xFF) + (a & 0xFF);
            int n = std::snprintf(line, sizeof line, "S224%06X", unsigned(a));
            for (const std::uint8_t b : d) {
                n += std::snprintf(line + n, sizeof line - std::size_t(n), "%02X", b);
                sum += b;
            }
            std::snprintf(line + n, sizeof line - std::size_t(n), "%02X\n", ~sum & 0xFF);
            text += line;
        }
    }
    return text + "S804000000FB\n";
}

struct child_result {
    bool ok = false;
    double wall = 0, cpu = 0;
};

child_result run_child(const std::vector<std::string> &args, const std::string &err_path)
{
    child_result r;
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const auto start = clock_type::now();
    const int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0)
        return r;
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.wall = seconds(clock_type::now() - start);
    r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// One board for the session, served on its own thread until stopped.
class board
{
  public:
    explicit board(const s12sim::settings &s)
    {
        std::string error;
        server_ = s12sim::pty_server::open(s, error);
        if (!server_) {
            std::fprintf(stderr, "target_bench: simulator: %s\n", error.c_str());
            std::exit(2);
        }
        thread_ = std::thread([this] {
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // its clock is the wire's
            server_->run();
        });
    }
    ~board() { stop(); }
    void stop()
    {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    const std::string &device() const { return server_->slave_path(); }
    s12sim::pty_server &server() { return *server_; }

  private:
    std::unique_ptr<s12sim::pty_server> server_;
    std::thread thread_;
};

s12sim::settings paced(int latency_ms)
{
    s12sim::settings s;
    s12sim::use_part(s, *s12sim::find_part("DP256"));
    s.timing.baud = baud;
    s.timing.reply_latency = std::chrono::milliseconds(latency_ms);
    s.keep_running = true; // the write, then the read, on one board
    s.idle_timeout = std::chrono::seconds(30);
    return s;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct read_result {
    int latency_ms = 0;
    double wall = 0, cpu = 0, floor = 0, all_floor = 0;
    unsigned blocks = 0, round_trips = 0, identify_trips = 0;
    double talk = 0;     // from the read's first host byte to its last reply byte
    double host_gap = 0; // summed: from a reply's last byte to the next command's first
    double sim_late = 0; // summed: replies that left after they were due
    bool ok = false;
};

read_result read_case(const std::string &tool, const std::string &dir, const std::string &image,
                      int latency_ms)
{
    read_result r;
    r.latency_ms = latency_ms;
    board b(paced(latency_ms));
    const std::string out = dir + "/read.s19";
    std::fprintf(stderr, "target_bench: %d ms: writing the reference ...\n", latency_ms);
    if (!run_child({tool, "-F", "-f", image, "-c", b.device()}, dir + "/write.log").ok) {
        std::fprintf(stderr, "target_bench: the write failed, see %s/write.log\n", dir.c_str());
        return r;
    }
    std::fprintf(stderr, "target_bench: %d ms: reading it back ...\n", latency_ms);
    const child_result c = run_child({tool, "-r", out, "-c", b.device()}, dir + "/read.log");
    b.stop();
    r.wall = c.wall;
    r.cpu = c.cpu;

    // The read's exchanges: everything after the write's reset.
    const auto &tr = b.server().monitor().transcript();
    std::size_t from = 0;
    for (std::size_t i = 0; i < tr.size(); ++i)
        if (!tr[i].host.empty() && tr[i].host[0] == cmd_reset)
            from = i + 1;
    const double lat = latency_ms / 1000.0;
    bool in_identify = true;
    for (std::size_t i = from; i < tr.size(); ++i) {
        const auto &e = tr[i];
        if (e.host.empty() || e.target.empty())
            continue;
        const double bytes_s = double(e.host.size() + e.target.size()) * byte_s;
        r.all_floor += bytes_s + lat;
        ++r.round_trips;
        if (e.host[0] == 0xA2 && e.host.size() == 4 && e.host[2] == 0x30)
            in_identify = false; // the first PPAGE select
        if (in_identify)
            ++r.identify_trips;
        if (e.host[0] == cmd_read_block && !in_identify) {
            r.floor += bytes_s + lat;
            ++r.blocks;
        }
    }
    const s12sim::exchange *prev = nullptr;
    for (std::size_t i = from; i < tr.size(); ++i) {
        const auto &e = tr[i];
        if (e.host.empty() || e.target.empty())
            continue;
        const double host_at = std::chrono::duration<double>(e.host_time).count();
        const double reply_at = std::chrono::duration<double>(e.target_time).count();
        if (prev) {
            const double prev_end = std::chrono::duration<double>(prev->target_time).count() +
                                    double(prev->target.size()) * byte_s;
            r.host_gap += host_at - prev_end;
        } else {
            r.talk = -host_at;
        }
        r.sim_late += reply_at - (host_at + double(e.host.size()) * byte_s + lat);
        prev = &e;
    }
    if (prev)
        r.talk += std::chrono::duration<double>(prev->target_time).count() +
                  double(prev->target.size()) * byte_s;
    std::vector<s12sim::s19_record> recs;
    std::string error;
    const auto &flash = b.server().monitor().flash();
    r.ok = c.ok && s12sim::parse_s19(slurp(out), out, recs, error) &&
           s12sim::check_image(recs, flash, paced(latency_ms)).matches && !recs.empty();
    if (!r.ok)
        std::fprintf(stderr, "target_bench: the read failed or differs (%s), see %s/read.log\n",
                     error.c_str(), dir.c_str());
    return r;
}

struct identify_result {
    int latency_ms = 0;
    double wall = 0, floor = 0;
    std::uint64_t round_trips = 0;
    bool ok = false;
};

identify_result identify_case(const std::string &tool, const std::string &dir, int latency_ms)
{
    identify_result r;
    r.latency_ms = latency_ms;
    auto s = paced(latency_ms);
    s.keep_running = false;
    board b(s);
    const child_result c = run_child({tool, "-i", "-c", b.device()}, dir + "/identify.log");
    b.stop();
    r.wall = c.wall;
    r.ok = c.ok;
    r.round_trips = b.server().stats().replies;
    for (const auto &e : b.server().monitor().transcript())
        if (!e.host.empty() && !e.target.empty())
            r.floor += double(e.host.size() + e.target.size()) * byte_s + latency_ms / 1000.0;
    return r;
}

std::vector<int> latencies_from(const char *text)
{
    std::vector<int> v;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');)
        if (!item.empty())
            v.push_back(std::atoi(item.c_str()));
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    std::string tool = TQ7_BENCH_UPLOADER;
    std::vector<int> latencies{0, 2, 16};
    static const option longs[] = {{"latency", required_argument, nullptr, 'l'},
                                   {"uploader", required_argument, nullptr, 'u'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "l:u:h", longs, nullptr)) != -1) {
        if (opt == 'l') {
            latencies = latencies_from(optarg);
        } else if (opt == 'u') {
            tool = optarg;
        } else {
            std::printf("Usage: target_bench [-l 0,2,16] [-u LIN_TQ7DL]\n"
                        "Writes the 254 KiB reference into a paced DP256, reads it back with -r "
                        "and compares the read's wall time with its stop-and-wait floor.\n");
            return opt == 'h' ? 0 : 2;
        }
    }
    char tmpl[] = "/tmp/target_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("target_bench: mkdtemp");
        return 2;
    }
    const std::string dir = tmpl;
    const std::string image = dir + "/reference.s19";
    std::ofstream(image) << reference_image();

    std::vector<identify_result> identified;
    for (const int lat : latencies)
        identified.push_back(identify_case(tool, dir, lat));
    std::vector<read_result> results;
    for (const int lat : latencies)
        results.push_back(read_case(tool, dir, image, lat));

    std::printf(
        "Identify (lin_tq7dl -i) of the DP256 at %u baud\n\n| latency | wall s | round trips "
        "| floor s |\n|---:|---:|---:|---:|\n",
        baud);
    bool ok = true;
    for (const identify_result &r : identified) {
        std::printf("| %d ms | %.3f | %llu | %.3f |\n", r.latency_ms, r.wall,
                    static_cast<unsigned long long>(r.round_trips), r.floor);
        ok = ok && r.ok;
    }
    std::printf("\n");

    std::printf("Read of the 256 KiB DP256 (pages 0x30-0x3f, 260096 bytes) with lin_tq7dl -r at "
                "%u baud; floor: every A7 byte both ways, one latency a block\n\n",
                baud);
    std::printf("| latency | wall s | uploader CPU s | A7 blocks | round trips | identify round "
                "trips before the first page | A7 floor s | wall/floor | whole-conversation floor "
                "s | on the line s | host "
                "gaps s | late replies s |\n"
                "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const read_result &r : results) {
        std::printf("| %d ms | %.2f | %.3f | %u | %u | %u | %.2f | %.3f | %.2f | %.2f | %.3f | "
                    "%.3f |\n",
                    r.latency_ms, r.wall, r.cpu, r.blocks, r.round_trips, r.identify_trips, r.floor,
                    r.floor > 0 ? r.wall / r.floor : 0.0, r.all_floor, r.talk, r.host_gap,
                    r.sim_late);
        ok = ok && r.ok;
    }
    std::printf("\nGoals: read within 2%% of its floor: ");
    bool within = true;
    for (const read_result &r : results)
        within = within && r.floor > 0 && r.wall <= r.floor * 1.02;
    std::printf("%s; identify under 30 round trips: %s\n", within ? "met" : "NOT met",
                !identified.empty() && identified.front().round_trips < 30 ? "met" : "NOT met");
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "target_bench: could not remove %s\n", dir.c_str());
    return ok ? 0 : 1;
}
