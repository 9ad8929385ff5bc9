#pragma once

#include "Transcript.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::devstack {

// The instructions every user starts with.
const std::string& builtInSummaryPrompt();

struct SummaryInput {
    std::string transcriptText;
    std::vector<Utterance> utterances;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::map<std::string, std::string> speakerNames;
    std::string instructions;
};

// An extractive summary: the call details, the participants, the most telling
// utterances in call order, and action items when the instructions ask for them.
// Never empty when the transcript has words.
std::string summarize(const SummaryInput& input);

} // namespace kestrova::devstack
