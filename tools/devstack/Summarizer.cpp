/*
 * Builds a plain-text call summary from word counts alone. The transcript is cut into units, and
 * each unit is scored by how often its content words occur across the whole call. The best few
 * units are listed in call order after the title, description and participants. Keywords in the
 * instructions choose a shorter list, a prose paragraph or an extra action-item section.
 * Instructions equal to builtInSummaryPrompt contain "action items" but none of the brevity words,
 * so they give five bullets plus action items.
 */
#include "Summarizer.h"

#include "TextUtil.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <sstream>

namespace kestrova::devstack {

const std::string& builtInSummaryPrompt()
{
    static const std::string prompt =
        "Summarize the call in a few bullet points: the main topics, the decisions made, "
        "and the action items with their owners.";
    return prompt;
}

namespace {

// Common function and filler words that are left out of the frequency count.
const std::set<std::string>& stopWords()
{
    static const std::set<std::string> words = {
        "the", "and", "for", "are", "but", "not", "you", "all", "any", "can", "had", "her", "was", "one",
        "our", "out", "has", "him", "his", "how", "its", "let", "may", "now", "see", "she", "too", "use",
        "that", "this", "with", "have", "from", "they", "will", "would", "there", "their", "what", "about",
        "which", "when", "your", "were", "been", "then", "them", "than", "into", "just", "like", "some",
        "could", "should", "also", "yeah", "okay", "well", "know", "think", "going", "really", "right", "um", "uh"};
    return words;
}

// Splits on every character except letters, digits and apostrophes, lowering case as it goes, so
// "Don't, DO" gives "don't" and "do".
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

bool contains(const std::string& haystack, const char* needle)
{
    return haystack.find(needle) != std::string::npos;
}

// One scored piece of the transcript. order is its position across the whole call, so the chosen
// pieces can be put back in sequence.
struct Unit {
    std::string speaker;
    std::string text;
    double score = 0;
    std::size_t order = 0;
};

// Long utterances are cut into pieces of about one sentence's length.
std::vector<Unit> units(const SummaryInput& in)
{
    // Without timed utterances, each non-blank line of the plain transcript becomes one utterance
    // with no speaker.
    std::vector<Utterance> source = in.utterances;
    if (source.empty()) {
        std::istringstream lines(in.transcriptText);
        std::string line;
        while (std::getline(lines, line))
            if (!trim(line).empty())
                source.push_back({"", trim(line), 0, 0});
    }
    std::vector<Unit> out;
    for (const auto& u : source) {
        // A speaker name that is blank after trimming falls back to the raw speaker key.
        const auto name = in.speakerNames.find(u.speakerKey);
        const std::string speaker = name != in.speakerNames.end() && !trim(name->second).empty()
            ? trim(name->second)
            : u.speakerKey;
        std::istringstream stream(u.text);
        std::string word, piece;
        int count = 0;
        // Words are split on whitespace, and every 25 form a unit, so a 60-word utterance gives
        // units of 25, 25 and 10 words. Runs of spaces shrink to single spaces.
        while (stream >> word) {
            piece += (piece.empty() ? "" : " ") + word;
            if (++count == 25) {
                // out.size() before the push is a running index over all utterances, so order
                // stays unique and follows the call.
                out.push_back({speaker, piece, 0, out.size()});
                piece.clear();
                count = 0;
            }
        }
        if (!piece.empty())
            out.push_back({speaker, piece, 0, out.size()});
    }
    return out;
}

// Units without a speaker print without a name prefix.
std::string line(const Unit& u)
{
    return u.speaker.empty() ? u.text : u.speaker + ": " + u.text;
}

} // namespace

std::string summarize(const SummaryInput& in)
{
    // Matching is by lower-case substring, so both "Keep it SHORT" and "shortly" choose the brief
    // form.
    const std::string instructions = toLower(in.instructions);
    const bool brief = contains(instructions, "short") || contains(instructions, "brief")
        || contains(instructions, "concise") || contains(instructions, "one sentence");
    const bool prose = contains(instructions, "paragraph") || contains(instructions, "prose");
    const bool actionItems = contains(instructions, "action item") || contains(instructions, "to-do")
        || contains(instructions, "todo") || contains(instructions, "next step");

    std::vector<Unit> all = units(in);
    // Counts each content word over the whole call; words of two characters or fewer and stop
    // words are skipped.
    std::map<std::string, int> frequency;
    for (const auto& u : all)
        for (const auto& w : words(u.text))
            if (w.size() > 2 && !stopWords().count(w))
                ++frequency[w];
    for (auto& u : all) {
        const auto ws = words(u.text);
        double sum = 0;
        for (const auto& w : ws)
            if (auto it = frequency.find(w); it != frequency.end())
                sum += it->second;
        // The score is the sum of the call-wide counts of the unit's words, divided by the square
        // root of its word count, so a long unit does not win on length alone. Three words counted
        // 4, 2 and 0 score 6 divided by the square root of 3, about 3.46.
        u.score = ws.empty() ? 0 : sum / std::sqrt(double(ws.size()));
    }

    std::ostringstream out;
    if (in.title && !trim(*in.title).empty())
        out << trim(*in.title) << "\n\n";
    if (in.description && !trim(*in.description).empty())
        out << trim(*in.description) << "\n\n";

    // Each participant is listed once, in order of first appearance.
    std::vector<std::string> speakers;
    for (const auto& u : all)
        if (!u.speaker.empty() && std::find(speakers.begin(), speakers.end(), u.speaker) == speakers.end())
            speakers.push_back(u.speaker);
    if (!speakers.empty()) {
        out << "Participants: ";
        for (std::size_t i = 0; i < speakers.size(); ++i)
            out << (i ? ", " : "") << speakers[i];
        out << "\n\n";
    }

    std::vector<Unit> picked = all;
    // stable_sort keeps units with equal scores in call order, so a tie goes to the earlier unit.
    std::stable_sort(picked.begin(), picked.end(), [](const Unit& a, const Unit& b) { return a.score > b.score; });
    // Keeps the top three units for brief instructions and five otherwise; when there are fewer
    // units, all of them are kept.
    picked.resize(std::min<std::size_t>(picked.size(), brief ? 3 : 5));
    // Puts the chosen units back in call order for reading; order values are unique, so a plain
    // sort is enough.
    std::sort(picked.begin(), picked.end(), [](const Unit& a, const Unit& b) { return a.order < b.order; });

    if (!picked.empty()) {
        out << "Key points:\n";
        // Prose joins the chosen lines into one paragraph, with a period after each line.
        if (prose) {
            for (std::size_t i = 0; i < picked.size(); ++i)
                out << (i ? " " : "") << line(picked[i]) << '.';
            out << '\n';
        } else {
            for (const auto& u : picked)
                out << "- " << line(u) << '\n';
        }
    }
    // Action items are taken from every unit, not only the chosen ones. " will " needs a space on
    // each side, so a unit that begins with "will" is matched by the separate prefix test.
    if (actionItems) {
        out << "\nAction items:\n";
        bool any = false;
        for (const auto& u : all) {
            const std::string lower = toLower(u.text);
            if (contains(lower, " will ") || contains(lower, "need to") || contains(lower, "follow up")
                || contains(lower, "going to") || lower.rfind("will ", 0) == 0) {
                out << "- " << line(u) << '\n';
                any = true;
            }
        }
        if (!any)
            out << "- None noted.\n";
    }
    // When nothing at all was written, the trimmed transcript text is returned instead; when that
    // is blank too, the summary is empty.
    std::string summary = trim(out.str());
    if (summary.empty() && !trim(in.transcriptText).empty())
        summary = trim(in.transcriptText);
    return summary;
}

} // namespace kestrova::devstack
