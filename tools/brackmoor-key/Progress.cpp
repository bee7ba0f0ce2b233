/*
 * Keeps one status line on standard error and redraws it in place. show() builds the whole line
 * anew, fits the file name into the terminal's current width and notes that a line is up; clear()
 * erases it only if one is, and the destructor ends with the same call. When standard error is not
 * a terminal, neither draws.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli
{
namespace
{
int terminalColumns()
{
    winsize size {};
    if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Characters (not bytes) of UTF-8 text.
std::size_t characters (const std::string& text)
{
    std::size_t n = 0;
    // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: "é"
    // is two bytes but adds 1.
    for (const char c : text)
        n += (static_cast<unsigned char> (c) & 0xc0) != 0x80 ? 1 : 0;
    return n;
}

// The last `count` characters of `text`.
std::string lastCharacters (const std::string& text, std::size_t count)
{
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count;)
    {
        // Stepping back until a lead byte is counted keeps the cut from falling inside a
        // character.
        --start;
        if ((static_cast<unsigned char> (text[start]) & 0xc0) != 0x80)
            ++seen;
    }
    return text.substr (start);
}
} // namespace

ProgressLine::ProgressLine() : onTerminal (::isatty (STDERR_FILENO) != 0) {}

ProgressLine::~ProgressLine()
{
    clear();
}

std::string ProgressLine::duration (double seconds)
{
    // Rounded up, with negatives taken as 0: 64.2 becomes 65 and reads "1:05".
    const auto total = static_cast<long long> (std::ceil (std::max (0.0, seconds)));
    char text[32];
    if (total >= 3600)
        std::snprintf (text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf (text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

void ProgressLine::show (std::size_t done, std::size_t total, double fractionDone, double secondsSoFar, const std::string& current)
{
    if (! onTerminal)
        return;
    std::string line = "[";
    line.append (std::to_string (done)).append ("/").append (std::to_string (total)).append (" files] ");
    // The rate so far says the time left, once there is enough of it to go by.
    if (fractionDone > 0.0 && secondsSoFar >= 1.0)
        line += duration (secondsSoFar * (1.0 - fractionDone) / fractionDone) + " left";
    else
        line += "estimating the time left";
    if (! current.empty())
    {
        line += "  ";
        // One column stays free so that the line does not wrap, which would break redrawing with
        // "\r".
        const auto room = static_cast<std::size_t> (std::max (10, terminalColumns() - 1 - static_cast<int> (characters (line))));
        if (characters (current) <= room)
            line += current;
        else
            line.append ("...").append (lastCharacters (current, room - 3));
    }
    // ESC [K wipes what a longer earlier line left behind.
    std::fprintf (stderr, "\r%s\x1b[K", line.c_str());
    std::fflush (stderr);
    shown = true;
}

void ProgressLine::clear()
{
    if (onTerminal && shown)
    {
        std::fprintf (stderr, "\r\x1b[K");
        std::fflush (stderr);
    }
    shown = false;
}
} // namespace cli
