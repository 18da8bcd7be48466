// s19_lines.cpp - read_s19, tq7_chomp, free_s19: the image file as a table of lines.
#include "image/s19.h"

#include "report.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

void tq7_chomp(std::string &line)
{
    if (auto lf = line.rfind('\n'); lf != std::string::npos)
        line.erase(lf);
    if (auto cr = line.rfind('\r'); cr != std::string::npos)
        line.erase(cr);
}

void read_s19(const char *path)
{
    count = 0;
    fileBuf.clear();
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(path, "rb"), std::fclose);
    if (!in)
        fatal("Could not open s19 file: %s, exiting...\n", path);

    // One read of the whole file; lines are kept whole, whatever their length,
    // so a long record never splits into bogus ones. A read error (a directory
    // opens but cannot be read) must not pass for the end of the file: half an
    // image would be flashed.
    std::string text;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0)
        text.append(chunk, got);
    if (std::ferror(in.get()))
        fatal("%s: read failed: %s\n", path, std::strerror(errno));

    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        at = lf == std::string::npos ? text.size() : lf + 1;
        ++n;
    }
    fileBuf.reserve(n);

    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        if (debug_echo())
            std::fwrite(line.data(), 1, line.size(), stderr);
        tq7_chomp(line);
        fileBuf.push_back(std::move(line));
        ++count;
    }
}

void free_s19()
{
    fileBuf.clear();
    fileBuf.shrink_to_fit();
    count = 0;
}
