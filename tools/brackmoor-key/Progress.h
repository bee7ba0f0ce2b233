#pragma once

#include <cstdint>
#include <string>

// The progress line on standard error, redrawn in place: files done of all, time left and the
// file being read. Only on a terminal; elsewhere it draws nothing.
namespace cli
{
class ProgressLine
{
public:
    // Draws on standard error when it is a terminal.
    ProgressLine();
    ~ProgressLine();

    bool enabled() const noexcept { return onTerminal; }

    // `fractionDone` of the work (0 to 1) after `secondsSoFar`; `current` is a file's name as bytes.
    void show (std::size_t done, std::size_t total, double fractionDone, double secondsSoFar, const std::string& current);

    // Takes the line away, so that other output starts at the left edge.
    void clear();

    // "1:05", "1:02:03"
    static std::string duration (double seconds);

private:
    bool onTerminal = false;
    bool shown = false;
};
} // namespace cli
