#pragma once

#include "FileAnalysis.h"
#include "KeyNotation.h"
#include "Tags.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// The analyser's report on standard output: text for people, JSON Lines and CSV for programs.
namespace cli
{
enum class Format
{
    text,
    json,
    csv
};

std::optional<Format> formatNamed (std::string_view name);

// What became of one file.
struct FileOutcome
{
    std::optional<FileResult> result;     // analysed
    std::string error;                    // could not be analysed: why
    std::optional<std::string> taggedKey; // left out by --skip-tagged: the key its tags hold
    TagReport tags;
};

// The absolute form of a name (its bytes): relative to the working folder, with "." and ".."
// resolved by name as a file browser shows them.
std::string absolutePath (const std::string& name);

// "the file ends early: it holds 5.0 s of the 10.0 s its header announces"
std::string endsEarlyText (const FileResult& result);

// One line about the tags for standard error when they were not written, or empty.
std::string tagProblemText (const TagReport& tags);

class Report
{
public:
    Report (std::ostream& out, Format format, Notation notation);

    // The CSV header; nothing for the other formats.
    void begin();

    // The entry of a file that was analysed or left out by --skip-tagged (files that could not be
    // analysed are reported on standard error only). `name` is the file's name as given or found.
    void add (const std::string& name, const FileOutcome& outcome);

private:
    void text (const std::string& path, const FileOutcome& outcome);
    void json (const std::string& path, const FileOutcome& outcome);
    void csv (const std::string& path, const FileOutcome& outcome);
    std::string key (const KeyCandidate& candidate) const;

    std::ostream& out;
    const Format format;
    const Notation notation;
    bool first = true;
};
} // namespace cli
