/*
 * Turns the outcome of each file into one entry on an output stream, in the format chosen when the
 * report is made. begin() comes first, since CSV needs its header before any row; add() then makes
 * the path absolute, hands it to the writer for the format and flushes. The three writers read the
 * same outcome and share the helpers for tags, early ends and relative keys, but each has its own
 * quoting. An outcome without a result is written as a file skipped because its tags already hold
 * a key.
 */
#include "Report.h"

#include "Decimal.h"

#include "analysis/KeyRanking.h"
#include "analysis/ResultTerms.h"
#include "analysis/TuningEstimator.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{
// ------------------------------------------------------------------------------------- file names
// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8SequenceLength (std::string_view bytes)
{
    // The cast keeps bytes from 0x80 up from turning negative in the comparisons below. `bytes`
    // must not be empty, as the first byte is read without a check.
    const auto byte = [bytes] (std::size_t i) { return static_cast<unsigned char> (bytes[i]); };
    const auto lead = byte (0);
    if (lead < 0x80)
        return 1;
    // The lead byte gives the length. 0xC0 and 0xC1 could only start overlong forms and leads
    // above 0xF4 would pass U+10FFFF, so they give 0, as does a stray continuation byte.
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                                              : lead >= 0xf0 && lead <= 0xf4   ? 4
                                                                                               : 0;
    if (length == 0 || bytes.size() < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte (k) & 0xc0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    const auto second = byte (1);
    // These four leads allow only part of the usual range for the second byte. E0 80 80, for
    // example, would be an overlong NUL, and ED A0 80 the surrogate U+D800.
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90)
        || (lead == 0xf4 && second > 0x8f))
        return 0;
    return length;
}

// A file name's bytes as text: each byte that is not part of well-formed UTF-8 becomes U+FFFD.
// `exact` tells whether the text is the name itself.
std::string nameAsText (std::string_view bytes, bool& exact)
{
    std::string text;
    exact = true;
    for (std::size_t i = 0; i < bytes.size();)
    {
        if (const auto length = utf8SequenceLength (bytes.substr (i)); length > 0)
        {
            text.append (bytes.substr (i, length));
            i += length;
        }
        else
        {
            // One byte is replaced and the scan resumes at the next, so valid text after a bad
            // byte survives: 61 FF 62 becomes "a", U+FFFD, "b".
            text += "\xef\xbf\xbd";
            exact = false;
            ++i;
        }
    }
    return text;
}

// -------------------------------------------------------------------------------------- the result
bool hasTempo (const AnalysisSnapshot& s)
{
    // An infinite tempo would pass the first test, so it is ruled out separately; NaN fails the
    // first one already.
    return s.bpm > 0.0f && std::isfinite (s.bpm);
}

KeyCandidate relativeOf (const KeyCandidate& c)
{
    // Key indices put the twelve major keys before the twelve minor ones, so 21 splits into root 9
    // and minor. The score is a filler, because this key was derived and not ranked.
    const int r = relativeKey (keyIndex (c));
    return { r % 12, r >= 12, 0.0f };
}

// Text with one decimal, as the text report always showed it ("96.0").
std::string fixed (double value, int decimals)
{
    char text[64];
    std::snprintf (text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string fieldList (const std::vector<TagField>& fields, std::string_view between, bool quoted)
{
    // Quoted gives TKEY "Am" for people, unquoted gives TKEY=Am for the CSV cell. The separator
    // goes in only once the list holds something, so an empty list gives an empty string.
    std::string list;
    for (const auto& field : fields)
        list += (list.empty() ? "" : std::string (between)) + field.name + (quoted ? " \"" + field.value + "\"" : "=" + field.value);
    return list;
}

const char* statusWord (TagStatus status)
{
    // These words are also the values of the JSON "status" and the CSV "tags" column, so changing
    // one changes what programs read.
    switch (status)
    {
        case TagStatus::written: return "written";
        case TagStatus::wouldWrite: return "would write";
        case TagStatus::unchanged: return "unchanged";
        case TagStatus::nothingToWrite: return "nothing to write";
        case TagStatus::notWritten: return "not written";
        case TagStatus::notAsked: break;
    }
    return "";
}

const char* keyLeftOutText = "the key is not sure yet and was left out (--write-tags=all writes it)";

// "written: TKEY "Am", TBPM "96"", or why nothing was written.
std::string tagsText (const TagReport& tags)
{
    std::string text = statusWord (tags.status);
    switch (tags.status)
    {
        case TagStatus::written:
        case TagStatus::wouldWrite: text += ": " + fieldList (tags.fields, ", ", true); break;
        case TagStatus::unchanged: text += ", they already hold " + fieldList (tags.fields, ", ", true); break;
        case TagStatus::nothingToWrite:
        case TagStatus::notWritten: text += ": " + tags.reason; break;
        case TagStatus::notAsked: break;
    }
    // The two statuses left out here already end in the reason, so the note about the key is added
    // only to the others.
    if (tags.keyLeftOut && tags.status != TagStatus::nothingToWrite && tags.status != TagStatus::notWritten)
        text += std::string ("; ") + keyLeftOutText;
    return text;
}

// ------------------------------------------------------------------------------------------- JSON
std::string jsonString (std::string_view utf8)
{
    // Bytes from 0x80 up pass through unchanged, so the caller must hand in valid UTF-8 for the
    // output to be valid JSON.
    std::string s = "\"";
    for (const char c : utf8)
    {
        switch (c)
        {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '\b': s += "\\b"; break;
            case '\f': s += "\\f"; break;
            default:
                if (static_cast<unsigned char> (c) < 0x20)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof escaped, "\\u%04x", static_cast<unsigned> (c));
                    s += escaped;
                }
                else
                    s += c;
        }
    }
    return s + "\"";
}

// An object written member by member; values are given as JSON text.
class JsonObject
{
public:
    // `json` goes in as it stands, so it must already be valid JSON: a number, null or the result
    // of done(). Plain text belongs in string(), which quotes it.
    JsonObject& value (std::string_view name, std::string_view json)
    {
        // The text starts as "{", so a length above 1 means that a member is already there and a
        // comma is due.
        if (members.size() > 1)
            members += ",";
        members.append (jsonString (name)).append (":").append (json);
        return *this;
    }
    JsonObject& string (std::string_view name, std::string_view text) { return value (name, jsonString (text)); }
    JsonObject& flag (std::string_view name, bool on) { return value (name, on ? "true" : "false"); }
    // The closing brace goes on a copy, so the object itself stays open for more members.
    std::string done() const { return members + "}"; }

private:
    std::string members = "{";
};

std::string jsonArray (const std::vector<std::string>& values)
{
    std::string s = "[";
    for (const auto& v : values)
        s += (s.size() > 1 ? "," : "") + v;
    return s + "]";
}

// ------------------------------------------------------------------------------------------- CSV
std::string csvField (std::string_view value)
{
    // Quotes are used only where a reader would otherwise split or trim the value: for commas,
    // quotes, line breaks and spaces at either end. A quote inside is doubled, so a"b becomes
    // "a""b".
    if (value.find_first_of (",\"\r\n") == std::string_view::npos && (value.empty() || (value.front() != ' ' && value.back() != ' ')))
        return std::string (value);
    std::string quoted = "\"";
    for (const char c : value)
        quoted += c == '"' ? std::string ("\"\"") : std::string (1, c);
    return quoted + "\"";
}

// The order of these 16 names must match the row indices in Report::csv(), which fills its cells
// by number.
const char* csvHeader = "file,key,confidence,sure,relative,bpm,tempo_confidence,analyzed_from,analyzed_to,length_seconds,"
                        "sample_rate,note,tags,tag_values,tuning_hz,tuning_cents";
} // namespace

// ------------------------------------------------------------------------------------------------
std::optional<Format> formatNamed (std::string_view name)
{
    // The match is exact, so "JSON" gives nothing and the caller can tell an unknown name from a
    // valid one.
    if (name == "text")
        return Format::text;
    if (name == "json")
        return Format::json;
    if (name == "csv")
        return Format::csv;
    return std::nullopt;
}

std::string absolutePath (const std::string& name)
{
    // Nothing is looked up on disk beyond the working folder, so the name need not exist and
    // symbolic links are not followed.
    std::string joined = name;
    if (name.empty() || name.front() != '/')
    {
        char buffer[PATH_MAX];
        joined = (::getcwd (buffer, sizeof buffer) != nullptr ? std::string (buffer) : std::string()) + "/" + name;
    }

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size())
    {
        // Clamping the last part to the end of the string makes `start` one more than the size
        // afterwards, which ends the loop.
        const auto slash = std::min (joined.find ('/', start), joined.size());
        const auto part = joined.substr (start, slash - start);
        // ".." drops the part before it and does nothing at the root: "/a/b/../c/./d" gives a, c,
        // d, and "/../x" gives "/x". Empty parts from doubled slashes are dropped below.
        if (part == "..")
        {
            if (! parts.empty())
                parts.pop_back();
        }
        else if (! part.empty() && part != ".")
            parts.push_back (part);
        start = slash + 1;
    }
    std::string path;
    for (const auto& part : parts)
        path += "/" + part;
    return path.empty() ? "/" : path;
}

std::string endsEarlyText (const FileResult& r)
{
    // The callers test announcedSeconds first; the 0.0 only keeps value_or from needing a check
    // here.
    return "the file ends early: it holds " + fixed (r.lengthSeconds, 1) + " s of the " + fixed (r.announcedSeconds.value_or (0.0), 1)
           + " s its header announces";
}

std::string tagProblemText (const TagReport& tags)
{
    return tags.status == TagStatus::notWritten ? "tags not written: " + tags.reason : std::string();
}

Report::Report (std::ostream& stream, Format f, Notation n) : out (stream), format (f), notation (n) {}

void Report::begin()
{
    if (format == Format::csv)
        out << csvHeader << "\n"
            << std::flush;
}

void Report::add (const std::string& name, const FileOutcome& outcome)
{
    const auto path = absolutePath (name);
    switch (format)
    {
        case Format::text: text (path, outcome); break;
        case Format::json: json (path, outcome); break;
        case Format::csv: csv (path, outcome); break;
    }
    // Flushed after each entry, so that a reader at the other end of a pipe gets a file's result
    // as soon as it is done.
    out << std::flush;
    first = false;
}

std::string Report::key (const KeyCandidate& candidate) const
{
    return keyName (candidate.root, candidate.minor, notation);
}

// --------------------------------------------------------------------------------------------- text
void Report::text (const std::string& path, const FileOutcome& outcome)
{
    // Shared by the whole-file result and the timeline, so both word a missing key alike.
    // candidates[0] is read only after hasResult() has agreed.
    const auto keyLine = [this] (const AnalysisSnapshot& s) {
        if (! hasResult (s))
            return std::string (noKeyYetText) + " (not enough tonal evidence)";
        return key (s.candidates[0]) + " (" + confidenceText (s) + ")";
    };

    // A blank line separates entries; it goes before each but the first, so the report does not
    // end in one.
    std::string o;
    if (! first)
        o += "\n";
    o += path + "\n"; // the name as the system gave it, whatever its bytes
    if (! outcome.result)
    {
        o += "  Skipped:    its tags already hold a key (\"" + outcome.taggedKey.value_or ("") + "\")\n";
        out << o;
        return;
    }

    const auto& r = *outcome.result;
    const auto& s = r.shown;
    o += "  Key:        " + keyLine (s) + "\n";
    if (hasResult (s))
    {
        o += "  Relative:   " + key (relativeOf (s.candidates[0])) + "\n" + "  Candidates: ";
        for (std::size_t i = 0; i < 5; ++i)
            o += (i > 0 ? ", " : "") + key (s.candidates[i]) + " " + fixed (s.candidates[i].score, 2);
        o += "\n";
    }
    o += "  Tempo:      ";
    // Listeners may count a pulse at half or double speed, so both are given: 96.0 comes with half
    // 48.0 and double 192.0.
    if (hasTempo (s))
        o += fixed (s.bpm, 1) + " BPM (half " + fixed (s.bpm / 2.0, 1) + ", double " + fixed (s.bpm * 2.0, 1) + "), confidence "
             + std::to_string (roundedPercent (s.bpmConfidence)) + "%\n";
    else
        o += std::string ("none (") + noClearPulseText + ")\n";
    o += "  Tuning:     " + (s.hasTuning ? tuningText (s.tuningCents) : std::string ("none (no tonal evidence)")) + "\n";
    o += "  Analyzed:   ";
    const auto rate = fixed (r.sampleRate, 0) + " Hz";
    // An end of 0 means that no part was analysed, so the length and the rate are given without a
    // range.
    if (s.endSeconds > 0.0)
        o += fixed (s.firstSampleSeconds, 1) + " - " + fixed (s.endSeconds, 1) + " s of " + fixed (r.lengthSeconds, 1) + " s at " + rate;
    else
        o += "nothing (" + fixed (r.lengthSeconds, 1) + " s at " + rate + ")";
    if (r.announcedSeconds)
        o += "; " + endsEarlyText (r);
    o += "\n";
    if (outcome.tags.status != TagStatus::notAsked)
        o += "  Tags:       " + tagsText (outcome.tags) + "\n";

    for (const auto& point : r.timeline)
    {
        auto seconds = fixed (point.seconds, 1);
        // Pads the time to seven characters so that the rows line up: "12.5" gets three spaces.
        // Longer times are left as they are.
        seconds.insert (0, seconds.size() < 7 ? 7 - seconds.size() : 0, ' ');
        o += "  " + seconds + " s  " + keyLine (point.shown) + "  |  " + (hasTempo (point.shown) ? bpmText (point.shown.bpm) : "no tempo") + "\n";
    }
    out << o;
}

// --------------------------------------------------------------------------------------------- JSON
void Report::json (const std::string& path, const FileOutcome& outcome)
{
    JsonObject o;
    // A name that is not UTF-8 also goes in exactly, as base64 of its bytes.
    bool exact = true;
    // This call sets `exact`, so it must come before the test below.
    o.string ("file", nameAsText (path, exact));
    if (! exact)
        o.string ("fileBytes", juce::Base64::toBase64 (path.data(), path.size()).toStdString());

    if (! outcome.result)
    {
        o.flag ("skipped", true).string ("taggedKey", outcome.taggedKey.value_or (""));
        out << o.done() << "\n";
        return;
    }

    // The match score is written only in the candidates list; the main and the relative key go
    // without it.
    const auto keyObject = [this] (const KeyCandidate& c, bool withMatch) {
        JsonObject k;
        k.string ("name", key (c)).value ("root", std::to_string (c.root)).flag ("minor", c.minor);
        if (withMatch)
            k.value ("match", decimal (c.score, 2));
        return k.done();
    };
    // Writes the members that the whole file and a timeline point have in common. A missing key,
    // tempo or tuning is an explicit null, so a program can tell "none found" from a member it
    // does not know.
    const auto snapshot = [&keyObject] (JsonObject& j, const AnalysisSnapshot& s) {
        if (hasResult (s))
        {
            std::vector<std::string> candidates;
            for (std::size_t i = 0; i < 5; ++i)
                candidates.push_back (keyObject (s.candidates[i], true));
            j.value ("key", keyObject (s.candidates[0], false))
                .value ("confidence", std::to_string (roundedPercent (s.confidence)))
                .flag ("sure", ! s.notSureYet)
                .value ("relative", keyObject (relativeOf (s.candidates[0]), false))
                .value ("candidates", jsonArray (candidates));
        }
        else
            j.value ("key", "null");
        if (hasTempo (s))
            j.value ("tempo", JsonObject()
                                  .value ("bpm", decimal (s.bpm, 1))
                                  .value ("half", decimal (s.bpm / 2.0, 1))
                                  .value ("double", decimal (s.bpm * 2.0, 1))
                                  .value ("confidence", std::to_string (roundedPercent (s.bpmConfidence)))
                                  .done());
        else
            j.value ("tempo", "null");
        if (s.hasTuning)
            j.value ("tuning", JsonObject().value ("a4Hz", decimal (tunedA4Hz (s.tuningCents), 1)).value ("cents", decimal (s.tuningCents, 1)).done());
        else
            j.value ("tuning", "null");
        j.value ("analyzedFrom", decimal (s.firstSampleSeconds, 1)).value ("analyzedTo", decimal (s.endSeconds, 1));
    };

    const auto& r = *outcome.result;
    snapshot (o, r.shown);
    o.value ("sampleRate", decimal (r.sampleRate, 3)).value ("lengthSeconds", decimal (r.lengthSeconds, 1)).flag ("endsEarly", r.announcedSeconds.has_value());
    if (r.announcedSeconds)
        o.value ("announcedSeconds", decimal (*r.announcedSeconds, 1));
    // The member is left out altogether when there is no timeline, unlike the nulls above.
    if (! r.timeline.empty())
    {
        std::vector<std::string> points;
        for (const auto& p : r.timeline)
        {
            JsonObject point;
            point.value ("seconds", decimal (p.seconds, 3));
            snapshot (point, p.shown);
            points.push_back (point.done());
        }
        o.value ("timeline", jsonArray (points));
    }
    if (const auto& tags = outcome.tags; tags.status != TagStatus::notAsked)
    {
        JsonObject t;
        t.string ("status", statusWord (tags.status));
        // Written as {} when no fields are listed, so "fields" is there whenever "tags" is.
        JsonObject fields;
        for (const auto& field : tags.fields)
            fields.string (field.name, field.value);
        t.value ("fields", fields.done());
        if (! tags.reason.empty())
            t.string ("reason", tags.reason);
        if (tags.keyLeftOut)
            t.string ("note", keyLeftOutText);
        o.value ("tags", t.done());
    }
    // One object per line: line breaks inside strings were escaped by jsonString(), so a program
    // can split the output at newlines.
    out << o.done() << "\n";
}

// --------------------------------------------------------------------------------------------- CSV
void Report::csv (const std::string& path, const FileOutcome& outcome)
{
    // One cell for each column of csvHeader, by index. Cells not filled stay empty, so a row has
    // the same number of columns whatever is known about the file.
    std::vector<std::string> row (16);
    row[0] = path;
    if (! outcome.result)
        row[11] = "skipped: its tags already hold a key (" + outcome.taggedKey.value_or ("") + ")";
    else
    {
        const auto& r = *outcome.result;
        const auto& s = r.shown;
        if (hasResult (s))
        {
            row[1] = key (s.candidates[0]);
            row[2] = std::to_string (roundedPercent (s.confidence));
            row[3] = s.notSureYet ? "no" : "yes";
            row[4] = key (relativeOf (s.candidates[0]));
        }
        if (hasTempo (s))
        {
            row[5] = decimal (s.bpm, 1);
            row[6] = std::to_string (roundedPercent (s.bpmConfidence));
        }
        row[7] = decimal (s.firstSampleSeconds, 1);
        row[8] = decimal (s.endSeconds, 1);
        row[9] = decimal (r.lengthSeconds, 1);
        row[10] = decimal (r.sampleRate, 3);
        if (s.hasTuning)
        {
            row[14] = decimal (tunedA4Hz (s.tuningCents), 1);
            row[15] = decimal (s.tuningCents, 1);
        }
        // The note column gathers several remarks. The early end goes in first and the reason
        // about the tags joins it after "; ", so this must come before the tags block.
        if (r.announcedSeconds)
            row[11] = endsEarlyText (r);
        if (const auto& tags = outcome.tags; tags.status != TagStatus::notAsked)
        {
            row[12] = statusWord (tags.status);
            row[13] = fieldList (tags.fields, "; ", false);
            // A given reason wins over the remark that the key was left out; JSON can carry both,
            // the single cell shows one.
            const auto why = tags.reason.empty() ? std::string (tags.keyLeftOut ? keyLeftOutText : "") : tags.reason;
            if (! why.empty())
                row[11] += (row[11].empty() ? "" : "; ") + why;
        }
    }
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i)
        line.append (i > 0 ? "," : "").append (csvField (row[i]));
    out << line << "\n";
}
} // namespace cli
