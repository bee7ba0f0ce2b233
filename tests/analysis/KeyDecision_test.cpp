#include "analysis/KeyRanking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

namespace
{
using Chroma = std::array<double, 12>;

constexpr int cMajor = 0, dMajor = 2, gMajor = 7, eMinor = 16, aMinor = 21;
constexpr int cPair = 0, gPair = 7;

// Seven C-major pitch classes, all of them active: the raw major profile as the chroma shows it,
// each pitch class with 0.15 of the note a fifth below (its third harmonic), which the key
// templates expect.
constexpr Chroma cMajorChroma { 1.0675, 0, 0.57, 0, 0.8675, 0.45, 0.0675, 0.95, 0, 0.5175, 0, 0.57 };

// A ranking as scoreKeys makes it: the given keys with their scores, every other key at
// `others`, highest first, ties in key order.
KeyCandidates ranking (std::initializer_list<std::pair<int, float>> scores, float others = 0.1f)
{
    KeyCandidates list;
    for (std::size_t i = 0; i < keyCount; ++i)
        list[i] = KeyCandidate { static_cast<int> (i % 12), i >= 12, others };
    for (const auto& [key, score] : scores)
        list[static_cast<std::size_t> (key)].score = score;
    std::stable_sort (list.begin(), list.end(), [] (const KeyCandidate& a, const KeyCandidate& b) { return a.score > b.score; });
    return list;
}

// Drives decideKey the way the key analyser does: one step per hop, the analysed span and the
// evidence growing by a hop each step. Every gate of the confidence is open unless a test closes
// it. The evidence begins well after the first analysed sample, so only evidenceStart counts.
class KeyDecision : public ::testing::Test
{
protected:
    void SetUp() override
    {
        snapshot.firstSampleSeconds = 30.0;
        snapshot.endSeconds = evidenceStart;
        snapshot.hasEvidence = true;
    }

    void useSampleRate (double sampleRate) { hop = 4096.0 / sampleRate; }

    void step (const KeyCandidates& ranked)
    {
        snapshot.endSeconds += hop;
        evidenceSeconds += hop;
        decideKey (ranked, hop,
                   { .chromaSum = chroma,
                     .changeCount = changeCount,
                     .evidenceSeconds = evidenceSeconds,
                     .secondsSinceTonal = secondsSinceTonal,
                     .evidenceStart = evidenceStart,
                     .tuningSettled = true },
                   state, snapshot);
    }

    void steps (int count, const KeyCandidates& ranked)
    {
        for (int i = 0; i < count; ++i)
            step (ranked);
    }

    double evidenceAge() const { return snapshot.endSeconds - evidenceStart; }

    // Steps until the evidence is at least `seconds` old.
    void runUntil (double seconds, const KeyCandidates& ranked)
    {
        while (evidenceAge() < seconds)
            step (ranked);
    }

    // Steps with `ranked` until `key` is shown; the number of steps taken, or 0 after `limit`.
    int stepsUntilShown (int key, const KeyCandidates& ranked, int limit = 200)
    {
        for (int n = 1; n <= limit; ++n)
        {
            step (ranked);
            if (shown() == key)
                return n;
        }
        return 0;
    }

    int shown() const { return keyIndex (snapshot.candidates[0]); }
    int second() const { return keyIndex (snapshot.candidates[1]); }

    // C major held and confirmed after 16 s of clear evidence, then only a weak lead over G
    // major (confidence 0.05 x 0.8 = 0.04), which keeps the confirmation.
    void confirmCMajorThenWeaken()
    {
        runUntil (16.0, clearCMajor);
        ASSERT_EQ (state.confirmedPair, cPair);
        steps (60, weakCMajor);
        ASSERT_EQ (shown(), cMajor);
        ASSERT_LT (snapshot.confidence, 0.35f);
        ASSERT_FALSE (snapshot.notSureYet);
    }

    const KeyCandidates clearCMajor = ranking ({ { cMajor, 0.9f }, { aMinor, 0.8f }, { gMajor, 0.6f } });
    const KeyCandidates weakCMajor = ranking ({ { cMajor, 0.8f }, { gMajor, 0.79f } });

    double hop = 4096.0 / 48000.0;
    Chroma chroma = cMajorChroma;
    int changeCount = 3;
    double evidenceSeconds = 0.0;
    double secondsSinceTonal = 0.0;
    double evidenceStart = 42.0;
    KeyDecisionState state;
    AnalysisSnapshot snapshot = defaultSnapshot();
};
} // namespace

TEST_F (KeyDecision, FollowsTheBestKeyForFifteenSecondsThenHolds)
{
    // Small leads, the relative key and other keys take turns at the top; C major comes last.
    const std::array<KeyCandidates, 4> turns { {
        ranking ({ { aMinor, 0.81f }, { cMajor, 0.80f } }),
        ranking ({ { gMajor, 0.82f }, { cMajor, 0.80f } }),
        ranking ({ { dMajor, 0.83f }, { gMajor, 0.82f }, { cMajor, 0.80f } }),
        ranking ({ { cMajor, 0.80f }, { gMajor, 0.79f } }),
    } };

    // Every step that ends before 15 s of evidence shows the ranking unchanged.
    while (evidenceAge() + static_cast<double> (turns.size()) * hop < 15.0)
    {
        for (const KeyCandidates& ranked : turns)
        {
            step (ranked);
            ASSERT_EQ (shown(), keyIndex (ranked[0])) << "at " << evidenceAge() << " s";
            for (std::size_t i = 0; i < keyCount; ++i)
                ASSERT_EQ (keyIndex (snapshot.candidates[i]), keyIndex (ranked[i]));
        }
    }
    EXPECT_EQ (snapshot.evidenceStartSeconds, evidenceStart);

    // From 15 s on C major holds against the same small leads.
    runUntil (15.0, turns.back());
    for (const KeyCandidates& ranked : turns)
    {
        const int bestOther = keyIndex (ranked[0]) == cMajor ? keyIndex (ranked[1]) : keyIndex (ranked[0]);
        steps (30, ranked);
        EXPECT_EQ (shown(), cMajor) << "top " << keyIndex (ranked[0]);
        EXPECT_EQ (second(), bestOther);
    }
}

TEST_F (KeyDecision, HeldKeyMovesFirstAndTheKeysAboveItShiftDown)
{
    runUntil (16.0, clearCMajor);

    const KeyCandidates ranked = ranking ({ { gMajor, 0.95f }, { dMajor, 0.93f }, { eMinor, 0.92f }, { cMajor, 0.85f }, { aMinor, 0.5f } });
    step (ranked);

    ASSERT_EQ (keyIndex (ranked[3]), cMajor);
    EXPECT_EQ (shown(), cMajor);
    EXPECT_EQ (snapshot.candidates[0].score, 0.85f);
    for (std::size_t i = 1; i < keyCount; ++i)
    {
        const KeyCandidate& expected = i <= 3 ? ranked[i - 1] : ranked[i];
        EXPECT_EQ (keyIndex (snapshot.candidates[i]), keyIndex (expected)) << "position " << i;
        EXPECT_EQ (snapshot.candidates[i].score, expected.score) << "position " << i;
    }
}

namespace
{
struct ChallengeCase
{
    double sampleRate;
    int stepsToTakeOver; // the first step count of at least two seconds
    int stepsToReturn;   // the first step count of at least one second
};

class KeyChallenge : public KeyDecision, public ::testing::WithParamInterface<ChallengeCase>
{};
} // namespace

TEST_P (KeyChallenge, ClearLeadTakesOverAfterTwoSecondsOfSteps)
{
    useSampleRate (GetParam().sampleRate);
    runUntil (16.0, clearCMajor);

    const KeyCandidates gLeads = ranking ({ { gMajor, 0.95f }, { cMajor, 0.85f } });
    for (int n = 1; n < GetParam().stepsToTakeOver; ++n)
    {
        step (gLeads);
        ASSERT_EQ (shown(), cMajor) << "step " << n;
        ASSERT_EQ (second(), gMajor);
    }
    step (gLeads);
    EXPECT_EQ (shown(), gMajor);
    EXPECT_EQ (second(), cMajor);

    // The new held key is defended the same way against a third key.
    const KeyCandidates dLeads = ranking ({ { dMajor, 0.95f }, { gMajor, 0.85f }, { cMajor, 0.8f } });
    EXPECT_EQ (stepsUntilShown (dMajor, dLeads), GetParam().stepsToTakeOver);
}

// A piece that passed through another key comes home: the key taken over from comes back after a
// lead of more than 0.03 for one second. Once back, the key it left needs a full challenge again,
// so two close keys cannot take turns on the smaller lead.
TEST_P (KeyChallenge, TheKeyTakenOverFromComesBackAfterOneSecond)
{
    useSampleRate (GetParam().sampleRate);
    runUntil (16.0, clearCMajor);
    const KeyCandidates gLeads = ranking ({ { gMajor, 0.95f }, { cMajor, 0.85f } });
    ASSERT_EQ (stepsUntilShown (gMajor, gLeads), GetParam().stepsToTakeOver);

    // A lead of exactly 0.03 (0.03f - 0.0f) is no lead.
    EXPECT_EQ (stepsUntilShown (cMajor, ranking ({ { cMajor, 0.03f }, { gMajor, 0.0f } }, -0.5f), 100), 0);

    const KeyCandidates cLeadsSlightly = ranking ({ { cMajor, 0.89f }, { gMajor, 0.85f } });
    EXPECT_EQ (stepsUntilShown (cMajor, cLeadsSlightly), GetParam().stepsToReturn);
    EXPECT_EQ (state.previousKey, -1);

    EXPECT_EQ (stepsUntilShown (gMajor, ranking ({ { gMajor, 0.89f }, { cMajor, 0.85f } }), 100), 0);
    EXPECT_EQ (stepsUntilShown (gMajor, gLeads), GetParam().stepsToTakeOver);
}

INSTANTIATE_TEST_SUITE_P (HopLengths, KeyChallenge,
                          ::testing::Values (ChallengeCase { 48000.0, 24, 12 }, ChallengeCase { 44100.0, 22, 11 }),
                          [] (const ::testing::TestParamInfo<ChallengeCase>& p) { return "At" + std::to_string (static_cast<int> (p.param.sampleRate)) + "Hz"; });

namespace
{
struct InterruptionCase
{
    const char* name;
    KeyCandidates interruption;
};

std::ostream& operator<< (std::ostream& os, const InterruptionCase& c)
{
    return os << c.name;
}

class ChallengeInterruption : public KeyDecision, public ::testing::WithParamInterface<InterruptionCase>
{};
} // namespace

TEST_P (ChallengeInterruption, StartsTheTwoSecondsAgain)
{
    runUntil (16.0, clearCMajor);

    const KeyCandidates gLeads = ranking ({ { gMajor, 0.95f }, { cMajor, 0.85f } });
    steps (20, gLeads);
    step (GetParam().interruption);
    ASSERT_EQ (shown(), cMajor);

    EXPECT_EQ (stepsUntilShown (gMajor, gLeads), 24);
}

INSTANTIATE_TEST_SUITE_P (
    Interruptions, ChallengeInterruption,
    ::testing::Values (
        InterruptionCase { "AnotherKeyOnTop", ranking ({ { dMajor, 0.96f }, { gMajor, 0.95f }, { cMajor, 0.85f } }) },
        InterruptionCase { "LeadOfOnly0_05", ranking ({ { gMajor, 0.90f }, { cMajor, 0.85f } }) },
        InterruptionCase { "HeldKeyOnTop", ranking ({ { cMajor, 0.90f }, { gMajor, 0.85f } }) },
        InterruptionCase { "RelativeKeyOnTop", ranking ({ { aMinor, 0.96f }, { gMajor, 0.95f }, { cMajor, 0.85f } }) }),
    [] (const ::testing::TestParamInfo<InterruptionCase>& p) { return std::string (p.param.name); });

TEST_F (KeyDecision, LeadOfExactly0_06IsNoChallenge)
{
    runUntil (16.0, ranking ({ { cMajor, 0.0f } }, -0.5f));

    // 0.06f - 0.0f is exactly 0.06f: no lead. 0.0625 is one.
    EXPECT_EQ (stepsUntilShown (gMajor, ranking ({ { gMajor, 0.06f }, { cMajor, 0.0f } }, -0.5f), 100), 0);
    EXPECT_EQ (stepsUntilShown (gMajor, ranking ({ { gMajor, 0.0625f }, { cMajor, 0.0f } }, -0.5f)), 24);
}

namespace
{
struct RelativeCase
{
    double sampleRate;
    int stepsToTakeOver; // the first step count of at least three seconds
    int stepsToReturn;   // the first step count of at least one second
};

class RelativeTakeover : public KeyDecision, public ::testing::WithParamInterface<RelativeCase>
{};
} // namespace

// The relative key takes over once it has led by more than 0.03 for three seconds; it never does
// while it leads by 0.03 or less, or by turns with the held key. The confirmed pair covers both
// keys, but the held key is sure only while no key leads it by more than it would need to take
// over.
TEST_P (RelativeTakeover, NeedsAClearLeadForThreeSeconds)
{
    useSampleRate (GetParam().sampleRate);
    runUntil (16.0, clearCMajor);
    ASSERT_EQ (state.confirmedPair, cPair);

    const KeyCandidates aMinorLeads = ranking ({ { aMinor, 0.95f }, { cMajor, 0.80f }, { gMajor, 0.6f } });
    const KeyCandidates cMajorLeads = ranking ({ { cMajor, 0.95f }, { aMinor, 0.90f }, { gMajor, 0.6f } });

    // Taking turns at the top, each just short of three seconds: no takeover.
    for (int turn = 0; turn < 10; ++turn)
    {
        steps (GetParam().stepsToTakeOver - 1, aMinorLeads);
        ASSERT_EQ (shown(), cMajor) << "turn " << turn;
        EXPECT_TRUE (snapshot.notSureYet) << "turn " << turn;
        step (cMajorLeads);
        EXPECT_FALSE (snapshot.notSureYet) << "turn " << turn;
    }

    // A lead of exactly 0.03 (0.03f - 0.0f) is no lead.
    steps (300, ranking ({ { aMinor, 0.03f }, { cMajor, 0.0f } }, -0.5f));
    EXPECT_EQ (shown(), cMajor);
    EXPECT_EQ (state.challengerKey, -1);
    EXPECT_FALSE (snapshot.notSureYet);
    steps (5, clearCMajor);

    const int taken = stepsUntilShown (aMinor, aMinorLeads);
    EXPECT_EQ (taken, GetParam().stepsToTakeOver);
    EXPECT_EQ (second(), cMajor);
    EXPECT_EQ (state.confirmedPair, cPair);
    EXPECT_FALSE (snapshot.notSureYet);

    // The key it took over from comes back sooner, as music returning from its relative key
    // does; after that the relative key needs its three seconds again.
    EXPECT_EQ (stepsUntilShown (cMajor, ranking ({ { cMajor, 0.95f }, { aMinor, 0.85f } })), GetParam().stepsToReturn);
    EXPECT_EQ (stepsUntilShown (aMinor, aMinorLeads), GetParam().stepsToTakeOver);
}

INSTANTIATE_TEST_SUITE_P (HopLengths, RelativeTakeover,
                          ::testing::Values (RelativeCase { 48000.0, 36, 12 }, RelativeCase { 44100.0, 33, 11 }),
                          [] (const ::testing::TestParamInfo<RelativeCase>& p) { return "At" + std::to_string (static_cast<int> (p.param.sampleRate)) + "Hz"; });

namespace
{
struct ConfidenceCase
{
    const char* name;
    KeyCandidates ranked;
    float confidence;
    bool relativeClose;
};

std::ostream& operator<< (std::ostream& os, const ConfidenceCase& c)
{
    return os << c.name;
}

class KeyConfidence : public KeyDecision, public ::testing::WithParamInterface<ConfidenceCase>
{};
} // namespace

// With C major held after 16 s and every gate open: confidence = clamp (margin / 0.2, 0, 1) x
// clamp (held score, 0, 1), margin = the better of the held key and its relative minus the best
// key with other notes.
TEST_P (KeyConfidence, IsTheClampedMarginTimesTheHeldScore)
{
    runUntil (16.0, clearCMajor);
    step (GetParam().ranked);

    ASSERT_EQ (shown(), cMajor);
    EXPECT_NEAR (snapshot.confidence, GetParam().confidence, 2e-4);
    EXPECT_EQ (snapshot.relativeClose, GetParam().relativeClose);
}

INSTANTIATE_TEST_SUITE_P (
    Measures, KeyConfidence,
    ::testing::Values (
        // Scores of the C-major profile: C 1.0, A minor 0.8610, and E minor, the best key with
        // other notes, 0.7110: a margin beyond full confidence.
        ConfidenceCase { "MajorProfile", scoreKeys (cMajorChroma, Chroma {}), 1.0f, true },
        ConfidenceCase { "RelativeAboveHeld", ranking ({ { aMinor, 0.9f }, { cMajor, 0.8f }, { gMajor, 0.75f } }), 0.6f, true },
        ConfidenceCase { "MarginBeyondFull", ranking ({ { cMajor, 0.7f }, { gMajor, 0.4f }, { aMinor, 0.3f } }), 0.7f, false },
        ConfidenceCase { "RelativeJustOutOfRange", ranking ({ { cMajor, 0.7f }, { aMinor, 0.49f }, { gMajor, 0.4f } }), 0.7f, false },
        ConfidenceCase { "NegativeHeldScore", ranking ({ { cMajor, -0.1f } }, -0.5f), 0.0f, false },
        ConfidenceCase { "RivalAhead", ranking ({ { gMajor, 0.85f }, { cMajor, 0.8f } }), 0.0f, false }),
    [] (const ::testing::TestParamInfo<ConfidenceCase>& p) { return std::string (p.param.name); });

namespace
{
struct GateCase
{
    const char* name;
    double evidenceSeconds;
    Chroma chroma;
    int changeCount;
    double secondsSinceTonal;
    bool hasEvidence;
    bool tuningSettled;
    bool open;
};

std::ostream& operator<< (std::ostream& os, const GateCase& c)
{
    return os << c.name;
}

class ConfidenceGate : public ::testing::TestWithParam<GateCase>
{};

// Strongest class 2.5: 16 % of it is 0.4.
constexpr Chroma fourAboveShare { 2.5, 0, 2.0, 0, 2.0, 0, 0, 0.41, 0, 0.39, 0, 0 };
constexpr Chroma threeAboveShare { 2.5, 0, 2.0, 0, 2.0, 0, 0, 0.39, 0, 0.39, 0, 0.39 };
} // namespace

TEST_P (ConfidenceGate, ClosesConfidenceToZero)
{
    const GateCase& c = GetParam();

    AnalysisSnapshot snapshot = defaultSnapshot();
    snapshot.endSeconds = 6.0;
    snapshot.hasEvidence = c.hasEvidence;
    KeyDecisionState state;

    decideKey (scoreKeys (cMajorChroma, Chroma {}), 4096.0 / 48000.0,
               { .chromaSum = c.chroma,
                 .changeCount = c.changeCount,
                 .evidenceSeconds = c.evidenceSeconds,
                 .secondsSinceTonal = c.secondsSinceTonal,
                 .evidenceStart = 0.0,
                 .tuningSettled = c.tuningSettled },
               state, snapshot);

    EXPECT_NEAR (snapshot.confidence, c.open ? 1.0f : 0.0f, 2e-4);
    // Before 15 s only the confidence itself can make the result sure.
    EXPECT_EQ (snapshot.notSureYet, ! c.open);
    EXPECT_EQ (state.confirmedPair, -1);
}

INSTANTIATE_TEST_SUITE_P (
    Gates, ConfidenceGate,
    ::testing::Values (
        //        name                         evidence  chroma           changes  sinceTonal  hasEvidence  tuning  open
        GateCase { "AllOpen", 5.0, fourAboveShare, 3, 1.0, true, true, true },
        GateCase { "UnderFiveSecondsEvidence", 4.99, fourAboveShare, 3, 0.0, true, true, false },
        GateCase { "ThreeActivePitchClasses", 6.0, threeAboveShare, 3, 0.0, true, true, false },
        GateCase { "NoChromaAtAll", 6.0, Chroma {}, 3, 0.0, true, true, false },
        GateCase { "TwoHarmonicChanges", 6.0, fourAboveShare, 2, 0.0, true, true, false },
        GateCase { "OverOneSecondWithoutTonal", 6.0, fourAboveShare, 3, 1.01, true, true, false },
        GateCase { "NoEvidence", 6.0, fourAboveShare, 3, 0.0, false, true, false },
        GateCase { "TuningNotSettled", 6.0, fourAboveShare, 3, 0.0, true, false, false }),
    [] (const ::testing::TestParamInfo<GateCase>& p) { return std::string (p.param.name); });

TEST_F (KeyDecision, ConfidenceAloneIsSureOnlyWhileItLastsBeforeFifteenSeconds)
{
    runUntil (10.0, clearCMajor);
    EXPECT_FALSE (snapshot.notSureYet);
    EXPECT_EQ (state.confirmedPair, -1);

    step (weakCMajor);
    EXPECT_TRUE (snapshot.notSureYet);

    runUntil (15.0, weakCMajor);
    step (clearCMajor);
    EXPECT_EQ (state.confirmedPair, cPair);
    steps (200, weakCMajor);
    EXPECT_FALSE (snapshot.notSureYet);
}

TEST_F (KeyDecision, ConfirmationDroppedWhenHeldKeyMovesToAnotherPair)
{
    ASSERT_NO_FATAL_FAILURE (confirmCMajorThenWeaken());

    // Once G major holds, its lead of 0.07 is too small to be sure: 0.35 x 0.87.
    const KeyCandidates gLeads = ranking ({ { gMajor, 0.87f }, { cMajor, 0.8f } });
    // While C major still holds, it trails by more than a takeover needs: not sure.
    steps (23, gLeads);
    EXPECT_EQ (shown(), cMajor);
    EXPECT_TRUE (snapshot.notSureYet);

    step (gLeads);
    EXPECT_EQ (shown(), gMajor);
    EXPECT_TRUE (snapshot.notSureYet);
    EXPECT_EQ (state.confirmedPair, -1);

    // Confirmed again by the same rule, now for G major's pair.
    step (ranking ({ { gMajor, 0.9f }, { eMinor, 0.8f }, { cMajor, 0.6f } }));
    EXPECT_EQ (state.confirmedPair, gPair);
    EXPECT_FALSE (snapshot.notSureYet);
}

TEST_F (KeyDecision, ConfirmationDroppedAfterFiveSecondsOfRivalLead)
{
    ASSERT_NO_FATAL_FAILURE (confirmCMajorThenWeaken());

    // G major outscores the C pair, but by too little to challenge: 59 steps of 85.3 ms are
    // the first to reach 5 s. An interrupted lead counts from the start again.
    const KeyCandidates gAhead = ranking ({ { gMajor, 0.83f }, { cMajor, 0.8f } });
    steps (40, gAhead);
    step (weakCMajor);
    steps (58, gAhead);
    EXPECT_FALSE (snapshot.notSureYet);

    step (gAhead);
    EXPECT_EQ (shown(), cMajor);
    EXPECT_TRUE (snapshot.notSureYet);

    step (weakCMajor);
    EXPECT_TRUE (snapshot.notSureYet);
    EXPECT_EQ (state.confirmedPair, -1);
}

TEST_F (KeyDecision, ConfirmationDroppedAfterMoreThanOneSecondWithoutTonalFrames)
{
    ASSERT_NO_FATAL_FAILURE (confirmCMajorThenWeaken());

    secondsSinceTonal = 1.0;
    step (weakCMajor);
    EXPECT_FALSE (snapshot.notSureYet);

    secondsSinceTonal = 1.0 + hop;
    step (clearCMajor);
    EXPECT_TRUE (snapshot.notSureYet);
    EXPECT_EQ (state.confirmedPair, -1);

    secondsSinceTonal = 0.0;
    step (weakCMajor);
    EXPECT_TRUE (snapshot.notSureYet);

    step (clearCMajor);
    EXPECT_FALSE (snapshot.notSureYet);
    EXPECT_EQ (state.confirmedPair, cPair);
}

namespace
{
// The chord a piece stops on, against C major held with A minor close behind.
struct FinalChordCase
{
    const char* name;
    Chroma chroma;
    int bass; // the pitch class the bass voted for
    double seconds;
    float relativeScore; // A minor's, against C major's 0.9
    int held;            // the key held afterwards
};

std::ostream& operator<< (std::ostream& os, const FinalChordCase& c)
{
    return os << c.name;
}

class EndOnFinalChord : public ::testing::TestWithParam<FinalChordCase>
{};

constexpr Chroma aMinorTriad { 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0 }; // A C E
constexpr Chroma cMajorTriad { 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0 }; // C E G
constexpr Chroma aMinorSeventh { 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0 }; // A C E G
constexpr int cRoot = 0, aRoot = 9, fRoot = 5;
} // namespace

TEST_P (EndOnFinalChord, SettlesBetweenTheHeldKeyAndItsRelative)
{
    const FinalChordCase& c = GetParam();
    KeyDecisionState state;
    state.heldKey = cMajor;
    Chroma bass {};
    bass[static_cast<std::size_t> (c.bass)] = 3.0;

    const bool moved = endOnFinalChord (ranking ({ { cMajor, 0.9f }, { aMinor, c.relativeScore }, { gMajor, 0.7f } }),
                                        { .chroma = c.chroma, .bassVotes = bass, .seconds = c.seconds }, state);

    EXPECT_EQ (state.heldKey, c.held);
    EXPECT_EQ (moved, c.held != cMajor);
    if (moved)
    {
        // C major, left, may come back as the key taken over from.
        EXPECT_EQ (state.previousKey, cMajor);
        EXPECT_EQ (state.challengerKey, -1);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, EndOnFinalChord,
    ::testing::Values (
        //               name                              chroma         bass   seconds  A minor  held
        FinalChordCase { "RelativeTonicHeld", aMinorTriad, aRoot, 2.0, 0.85f, aMinor },
        FinalChordCase { "RelativeTonicWithItsSeventh", aMinorSeventh, aRoot, 2.0, 0.85f, aMinor },
        FinalChordCase { "RelativeLeadingAlready", aMinorTriad, aRoot, 1.5, 0.95f, aMinor },
        FinalChordCase { "HeldKeysOwnTonic", cMajorTriad, cRoot, 2.0, 0.85f, cMajor },
        FinalChordCase { "ChordTooShort", aMinorTriad, aRoot, 1.4, 0.85f, cMajor },
        FinalChordCase { "BassOnAnotherRoot", aMinorTriad, fRoot, 2.0, 0.85f, cMajor },
        FinalChordCase { "BassOnTheRootButCMajorSounds", cMajorTriad, aRoot, 2.0, 0.85f, cMajor },
        FinalChordCase { "RelativeTooFarBehind", aMinorTriad, aRoot, 2.0, 0.69f, cMajor }),
    [] (const ::testing::TestParamInfo<FinalChordCase>& p) { return std::string (p.param.name); });

TEST (FinalChordWithoutAKey, ChangesNothing)
{
    KeyDecisionState state;
    Chroma bass {};
    bass[aRoot] = 1.0;
    EXPECT_FALSE (endOnFinalChord (ranking ({ { aMinor, 0.9f } }), { .chroma = aMinorTriad, .bassVotes = bass, .seconds = 3.0 }, state));
    EXPECT_EQ (state.heldKey, -1);

    // A silent final chord has no bass to name its root.
    state.heldKey = cMajor;
    EXPECT_FALSE (endOnFinalChord (ranking ({ { cMajor, 0.9f }, { aMinor, 0.85f } }), { .chroma = aMinorTriad, .bassVotes = Chroma {}, .seconds = 3.0 }, state));
    EXPECT_EQ (state.heldKey, cMajor);
}
