/*
 * Unit tests for the development stack's helpers, each called directly with no server: PKCE and
 * base64url encoding, UUID and loopback checks, command-line option parsing, speech span detection
 * on synthetic audio, transcript cleaning and merging, and summaries. The speech tests build their
 * input with the local signal helper. That helper is deterministic, so span positions can be
 * checked against fixed times.
 */
#include "Crypto.h"
#include "DevstackOptions.h"
#include "HttpSupport.h"
#include "Summarizer.h"
#include "TextUtil.h"
#include "Transcript.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrova::devstack {
namespace {

TEST(DevstackCrypto, ChallengeIsTheBase64UrlSha256OfTheVerifier)
{
    // RFC 7636 appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The cases cover inputs of zero to three bytes, which encode to 0, 2, 3 and 4 characters.
    // None of the outputs carries '=' padding, and the outputs use the URL alphabet's '-' and '_'.
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* encoded;
    } cases[] = {{{}, ""}, {{0xFB}, "-w"}, {{0xFB, 0xFF}, "-_8"}, {{0xFB, 0xFF, 0xBF}, "-_-_"}};
    for (const auto& c : cases)
        EXPECT_EQ(base64Url(c.bytes), c.encoded);
    // 32 random bytes give 256 bits, and 256 / 6 rounds up to 43 unpadded characters.
    EXPECT_EQ(randomToken(32).size(), 43u);
    EXPECT_NE(randomToken(), randomToken());
}

TEST(DevstackText, UuidsAreCanonicalisedOrRejected)
{
    // Valid input comes back upper-cased, with its hyphens kept in place.
    EXPECT_EQ(canonicalUuid("5a1f6e2c-0b5d-4c1e-9f8a-3d2b1c0e9f7a"), "5A1F6E2C-0B5D-4C1E-9F8A-3D2B1C0E9F7A");
    // The rejected inputs are: empty, missing hyphens, a non-hex last digit, a path-like string
    // with hyphens, and a valid UUID with one extra character. Each must yield the empty string.
    for (const char* bad : {"", "5a1f6e2c0b5d4c1e9f8a3d2b1c0e9f7a", "5a1f6e2c-0b5d-4c1e-9f8a-3d2b1c0e9f7g",
                            "../../etc/passwd-aaaa-bbbb-cccc-dddd", "5a1f6e2c-0b5d-4c1e-9f8a-3d2b1c0e9f7a0"})
        EXPECT_EQ(canonicalUuid(bad), "") << bad;
    const std::string id = newUuid();
    EXPECT_EQ(canonicalUuid(id), id);
    // Index 14 is the first character of the third group, the version digit, so newUuid must
    // produce version-4 UUIDs.
    EXPECT_EQ(id[14], '4');
}

TEST(DevstackText, LoopbackAddresses)
{
    for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLoopback(address)) << address;
    for (const char* address : {"10.0.0.1", "192.168.1.127", "::ffff:10.0.0.1", "", "1270.0.0.1"})
        EXPECT_FALSE(isLoopback(address)) << address;
}

TEST(DevstackOptionsParsing, FlagsAndTheirLimits)
{
    std::string error;
    // Port 0 is accepted. Options that are not given keep their defaults, for example webPort 3000
    // and the app callback address.
    auto o = parseDevstackOptions({"--data-dir", "/tmp/x", "--port", "0", "--access-token-ttl", "5", "--fail-rate",
                                   "0.25", "--fail-status", "500", "--update-version", "1.2.3", "--quiet", "--no-admin"},
                                  error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->port, 0);
    EXPECT_EQ(o->webPort, 3000);
    EXPECT_EQ(o->accessTokenTtlSeconds, 5);
    EXPECT_DOUBLE_EQ(o->failRate, 0.25);
    EXPECT_EQ(o->failStatus, 500);
    EXPECT_EQ(o->updateVersion, "1.2.3");
    EXPECT_TRUE(o->quiet);
    EXPECT_FALSE(o->adminRoutes);
    EXPECT_EQ(o->callbackUrl, "kestrova://auth/callback");

    const std::vector<std::vector<std::string>> bad = {
        {},                                             // no data folder
        {"--data-dir", "d", "--port", "65536"},
        {"--data-dir", "d", "--port", "12x"},
        {"--data-dir", "d", "--fail-rate", "1.5"},
        {"--data-dir", "d", "--fail-status", "404"},
        {"--data-dir", "d", "--access-token-ttl", "0"},
        {"--data-dir", "d", "--bogus", "1"},
        {"--data-dir"},
    };
    // Each bad set must fail and also leave a message in error, so error is cleared before each
    // call.
    for (const auto& args : bad) {
        error.clear();
        EXPECT_FALSE(parseDevstackOptions(args, error)) << ::testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
}

// Builds 16 kHz mono samples. A 220 Hz sine of amplitude 8000 plays inside each [from, to)
// interval, and uniform noise of up to ±noiseAmplitude is added to every sample.
std::vector<std::int16_t> signal(double seconds, std::initializer_list<std::pair<double, double>> tones,
                                 double noiseAmplitude = 0)
{
    constexpr int rate = 16000;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    unsigned seed = 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (const auto& [from, to] : tones)
            if (t >= from && t < to)
                v += 8000 * std::sin(2 * M_PI * 220 * t);
        // A linear congruential step with the seed fixed at 1, so every call yields the same
        // noise.
        seed = seed * 1103515245 + 12345;
        // Bits 16 to 30 give 0..32767; dividing by 16384 and subtracting 1 maps that to about [-1,
        // 1).
        v += noiseAmplitude * (double((seed >> 16) & 0x7FFF) / 16384.0 - 1.0);
        samples[i] = static_cast<std::int16_t>(v);
    }
    return samples;
}

TEST(DevstackSpeechSpans, SilenceAndQuietNoiseHaveNoSpeech)
{
    EXPECT_TRUE(findSpeechSpans(signal(3, {}), 16000).empty());
    // Noise of amplitude 150 must stay below the speech threshold, and an empty buffer must return
    // no spans.
    EXPECT_TRUE(findSpeechSpans(signal(3, {}, 150), 16000).empty());
    EXPECT_TRUE(findSpeechSpans({}, 16000).empty());
}

TEST(DevstackSpeechSpans, LoudStretchesBecomePaddedSpansAndCloseOnesJoin)
{
    // Two bursts 0.3 s apart join; a third after a long pause stays apart; a click is ignored.
    const auto spans = findSpeechSpans(signal(8, {{1.0, 2.0}, {2.3, 3.0}, {5.0, 6.0}, {7.0, 7.04}}, 100), 16000);
    ASSERT_EQ(spans.size(), 2u);
    // Each span is padded by about 0.2 s on both sides. The first burst starts at 1.0 s, giving a
    // span start of 0.8 s; the joined second burst ends at 3.0 s, giving 3.2 s. The 40 ms burst at
    // 7.0 s yields no span.
    EXPECT_NEAR(spans[0].begin / 16000.0, 0.8, 0.05);
    EXPECT_NEAR(spans[0].end / 16000.0, 3.2, 0.05);
    EXPECT_NEAR(spans[1].begin / 16000.0, 4.8, 0.05);
    EXPECT_NEAR(spans[1].end / 16000.0, 6.2, 0.05);
}

TEST(DevstackSpeechSpans, LongSpeechIsCutIntoRecognisablePieces)
{
    // Fifty seconds of continuous tone needs at least three pieces if each is at most 20 s, since
    // 50 / 20 = 2.5.
    const auto spans = findSpeechSpans(signal(50, {{0.0, 50.0}}), 16000);
    ASSERT_GE(spans.size(), 3u);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_LE(spans[i].end - spans[i].begin, 20u * 16000u);
        if (i) {
            // Pieces must be contiguous, so no audio is lost or repeated at the cuts. The last
            // piece must end exactly at sample 800000.
            EXPECT_EQ(spans[i].begin, spans[i - 1].end);
        }
    }
    EXPECT_EQ(spans.back().end, 50u * 16000u);
}

TEST(DevstackTranscript, HypothesisLosesMarkersAndPronunciationSuffixes)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"<s> hello <sil> world </s>", "hello world"},
                 {"[NOISE] the(2) report ++UH++ friday", "the report friday"},
                 {"   ", ""}};
    // Sentence markers, bracketed noise tags, ++...++ fillers and "(n)" pronunciation suffixes are
    // removed. Whitespace-only input becomes empty.
    for (const auto& c : cases)
        EXPECT_EQ(cleanHypothesis(c.in), c.out);
}

TEST(DevstackTranscript, ChannelsInterleaveByTimeAndCloseTurnsOfOneSpeakerJoin)
{
    const Transcript t = mergeTranscript(
        {{"local", "hello there", 0.0, 1.0}, {"local", "how are you", 1.5, 2.5}, {"local", "bye", 9.0, 9.5}},
        {{"remote", "fine thanks", 3.0, 4.0}, {"remote", "", 5.0, 5.5}});
    // The local turns at 0-1 s and 1.5-2.5 s join across a 0.5 s gap. "bye" at 9 s stays separate
    // because the remote turn comes between them. The empty remote segment is dropped, which
    // leaves three utterances rather than four.
    ASSERT_EQ(t.utterances.size(), 3u);
    EXPECT_EQ(t.utterances[0].speakerKey, "local");
    EXPECT_EQ(t.utterances[0].text, "hello there how are you");
    EXPECT_EQ(t.utterances[1].speakerKey, "remote");
    EXPECT_EQ(t.utterances[2].text, "bye");
    EXPECT_EQ(t.text, "local: hello there how are you\nremote: fine thanks\nlocal: bye");
    EXPECT_TRUE(mergeTranscript({}, {}).utterances.empty());
}

TEST(DevstackSummary, UsesCallDetailsNamesAndInstructions)
{
    SummaryInput in;
    in.utterances = {{"local", "we will send the budget report to finance", 0, 0},
                     {"remote", "the budget looks fine but the report is late", 0, 0},
                     {"local", "hello", 0, 0}};
    in.title = "Budget sync";
    in.description = "Quarterly numbers";
    in.speakerNames = {{"local", "Ada"}};
    in.instructions = builtInSummaryPrompt();
    const std::string full = summarize(in);
    // rfind(x, 0) == 0 checks that the summary starts with the title.
    EXPECT_EQ(full.rfind("Budget sync", 0), 0u) << full;
    EXPECT_NE(full.find("Quarterly numbers"), std::string::npos);
    // A speaker with no entry in speakerNames appears under its raw key, here "remote".
    EXPECT_NE(full.find("Participants: Ada, remote"), std::string::npos) << full;
    EXPECT_NE(full.find("Action items:\n- Ada: we will send the budget report"), std::string::npos) << full;

    // With a custom instruction in place of the built-in prompt, no action-item section or bullet
    // lines may appear.
    in.instructions = "Be brief, one paragraph.";
    const std::string brief = summarize(in);
    EXPECT_EQ(brief.find("Action items"), std::string::npos) << brief;
    EXPECT_EQ(brief.find("\n- "), std::string::npos) << brief;
}

TEST(DevstackSummary, NeverEmptyForATranscriptWithWords)
{
    SummaryInput in;
    // transcriptText alone, with no utterances, must still produce a summary.
    in.transcriptText = "local: ok";
    in.instructions = "whatever";
    EXPECT_FALSE(summarize(in).empty());
    SummaryInput many;
    for (int i = 0; i < 40; ++i)
        many.utterances.push_back({i % 2 ? "remote" : "local", "point number " + std::to_string(i), 0, 0});
    many.instructions = "short";
    const std::string s = summarize(many);
    // Forty utterances under a "short" instruction must fit in at most seven lines.
    EXPECT_LE(std::count(s.begin(), s.end(), '\n'), 6) << s;
}

} // namespace
} // namespace kestrova::devstack
