/*
 * Sends documents through a processor's load and save calls and checks which values, link settings
 * and unknown content come out. Documents are built as XML text, packed into the host's binary
 * form, loaded, then read back either as parameter values or as the XML of a new save. Loaded link
 * settings show in a save at once but become live only when the link client ticks, so tests that
 * look at live settings tick first. Refusals are checked by comparing the whole saved text before
 * and after.
 */
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

namespace
{
// The text must be well-formed: parseXML gives a null pointer for anything else, and the result is
// dereferenced here. Tests that need damaged input damage the finished blob instead.
juce::MemoryBlock blobOf (const juce::String& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), block);
    return block;
}

void load (KeyProcessor& p, const juce::String& xml)
{
    const auto block = blobOf (xml);
    p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}

// Gives null if the saved bytes do not parse back. Saving is more than a read: a listen change
// still waiting to be announced is announced on the way, as a test below relies on.
std::unique_ptr<juce::XmlElement> saved (KeyProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
}

// Parameters hold a normalised 0 to 1 value; converting it back lets tests compare in the
// parameter's own units, so root 7 reads as 7.0. The id must name an existing parameter, since the
// pointer is not checked.
float value (const KeyProcessor& p, const char* id)
{
    auto* param = p.valueTreeState.getParameter (id);
    return param->convertFrom0to1 (param->getValue());
}

// Adds no schema_version of its own, so that a test can leave it out or give an unknown one.
juce::String document (const juce::String& rootAttributes, const juce::String& children)
{
    return "<HALVORA_KEY " + rootAttributes + ">" + children + "</HALVORA_KEY>";
}

// Apart from manual_override, each value differs from the default of 0 that the NaN cases below
// show, so a load that did nothing would be noticed.
const juce::String allParams = "<PARAM id=\"listen\" value=\"1\"/><PARAM id=\"root\" value=\"7\"/>"
                               "<PARAM id=\"scale\" value=\"1\"/><PARAM id=\"bypass\" value=\"1\"/>"
                               "<PARAM id=\"manual_override\" value=\"0\"/>";
} // namespace

TEST (State, FreshInstanceSavesEveryParameterWithSchemaAndLinkDefaults)
{
    KeyProcessor p;
    const auto xml = saved (p);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "HALVORA_KEY");
    EXPECT_EQ (xml->getIntAttribute ("schema_version"), 2);
    // The fallback of -1 tells a missing attribute from a stored 0.
    EXPECT_EQ (xml->getIntAttribute ("factory_program", -1), 0);
    EXPECT_EQ (xml->getIntAttribute ("link_group", -1), 1);
    EXPECT_EQ (xml->getIntAttribute ("link_follow", -1), 7);
    EXPECT_FALSE (xml->hasAttribute ("voice_type"));

    juce::StringArray ids;
    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
        ids.add (child->getStringAttribute ("id"));
    // Comparing the whole list checks the order and rules out duplicates as well as missing
    // entries.
    EXPECT_EQ (ids, (juce::StringArray { "listen", "root", "scale", "bypass", "manual_override" })) << xml->toString();
}

TEST (State, RoundTripKeepsValuesProgramLinkSettingsAndUnknownContent)
{
    KeyProcessor a;
    // link_follow is a set of bits: 13 is 8 + 4 + 1, so of the lowest four only the one worth 2 is
    // clear. The checks on the live settings below find followKey off and autoSend on.
    load (a, document ("schema_version=\"2\" link_group=\"3\" link_follow=\"13\" voice_type=\"3\" voice_style=\"1\" "
                       "voice_low_hz=\"180.5\" voice_high_hz=\"900\" voice_focus_hz=\"3000\" future_setting=\"x\"",
                       allParams + "<FUTURE kind=\"later\"/>"));
    EXPECT_EQ (value (a, "root"), 7.0f);
    EXPECT_EQ (value (a, "bypass"), 1.0f);

    const auto xml = saved (a);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getIntAttribute ("link_group"), 3);
    EXPECT_EQ (xml->getIntAttribute ("link_follow"), 13);
    EXPECT_EQ (xml->getIntAttribute ("voice_type"), 3);
    EXPECT_EQ (xml->getDoubleAttribute ("voice_low_hz"), 180.5);
    EXPECT_EQ (xml->getStringAttribute ("future_setting"), "x") << "unknown attributes survive";
    EXPECT_NE (xml->getChildByName ("FUTURE"), nullptr) << "unknown children survive";

    // The second instance gets the first one's bytes untouched, so this covers the path a host
    // takes when it restores a session.
    KeyProcessor b;
    juce::MemoryBlock block;
    a.getStateInformation (block);
    b.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
    for (const auto* id : { "listen", "root", "scale", "bypass", "manual_override" })
        EXPECT_EQ (value (b, id), value (a, id)) << id;
    // Loaded settings become live at the tick; settings() is read only after it.
    b.linkClient().tick();
    const auto& link = b.linkClient().settings();
    EXPECT_EQ (link.group, 3);
    EXPECT_TRUE (link.autoSend);
    EXPECT_FALSE (link.followKey);
    EXPECT_TRUE (link.hasVoice);
    EXPECT_EQ (link.voice.focusHz, 3000.0f);
}

TEST (State, ReadingRules)
{
    {
        SCOPED_TRACE ("schema 1 documents predate Auto: they load as Manual");
        KeyProcessor p;
        // The document itself says manual_override 0, yet 1 is expected: for schema 1 the version
        // outweighs the entry.
        load (p, document ("schema_version=\"1\"", "<PARAM id=\"root\" value=\"7\"/><PARAM id=\"scale\" value=\"1\"/>"
                                                   "<PARAM id=\"manual_override\" value=\"0\"/>"));
        EXPECT_EQ (value (p, "manual_override"), 1.0f);
        EXPECT_EQ (value (p, "root"), 7.0f);
        EXPECT_EQ (value (p, "scale"), 1.0f);
    }
    {
        SCOPED_TRACE ("a missing bypass entry loads as off and is saved again");
        KeyProcessor p;
        // Bypass is off in a new instance, so it is switched on first; otherwise the check would
        // pass even if the load left it alone.
        p.bypassParam->setValueNotifyingHost (1.0f);
        load (p, document ("schema_version=\"2\"", "<PARAM id=\"root\" value=\"4\"/>"));
        EXPECT_EQ (value (p, "bypass"), 0.0f);
        EXPECT_EQ (value (p, "root"), 4.0f);
        const auto xml = saved (p);
        EXPECT_NE (xml->getChildByAttribute ("id", "bypass"), nullptr);
    }
    {
        SCOPED_TRACE ("out-of-range program");
        KeyProcessor p;
        // There is one program, so 0 is the only valid index and 5 falls back to it.
        load (p, document ("schema_version=\"2\" factory_program=\"5\"", allParams));
        EXPECT_EQ (p.getCurrentProgram(), 0);
    }

    // Out-of-range values are brought into range; NaN gets the default, and either way the value
    // saved again is the one in use.
    const struct
    {
        const char* id;
        const char* text;
        // In the parameter's own units, after clamping and snapping: root 40 becomes 11 and 5.4
        // becomes 5.
        float expected;
    } valueCases[] = {
        { "root", "40", 11.0f },      { "scale", "-3", 0.0f },     { "root", "inf", 11.0f },    { "root", "-inf", 0.0f },
        { "root", "1e40", 11.0f },    { "root", "nan", 0.0f },     { "root", "-nan", 0.0f },    { "listen", "nan", 0.0f },
        { "listen", "NaN", 0.0f },    { "bypass", "nan(1)", 0.0f }, { "scale", "nan", 0.0f },   { "manual_override", "nan", 0.0f },
        { "listen", "inf", 1.0f },    { "root", "5.4", 5.0f },
    };
    for (const auto& c : valueCases)
    {
        SCOPED_TRACE (juce::String (c.id) + "=" + c.text);
        KeyProcessor p;
        // Starting from 3 shows that a NaN root is replaced by the default 0 and does not merely
        // leave the old value in place.
        p.rootParam->setValueNotifyingHost (p.rootParam->convertTo0to1 (3.0f));
        load (p, document ("schema_version=\"2\"", "<PARAM id=\"" + juce::String (c.id) + "\" value=\"" + c.text + "\"/>"));
        EXPECT_EQ (value (p, c.id), c.expected);
        const auto xml = saved (p);
        // No expected value is negative, so the fallback of -1 makes a missing value attribute
        // fail.
        EXPECT_EQ (xml->getChildByAttribute ("id", c.id)->getDoubleAttribute ("value", -1.0), c.expected);
    }

    const struct
    {
        const char* attributes;
        // A group out of range becomes 0, not the nearest valid one. A missing attribute gives 0
        // too, although a new instance saves group 1.
        int group;
        // A missing link_follow reads as 7, the lowest three bits; 31 loses the bit worth 16 and
        // becomes 15.
        int follow;
        // A voice is kept or dropped as a whole, so this one flag predicts both the type and the
        // low limit in the saved document.
        bool hasVoice;
    } linkCases[] = {
        { "link_group=\"-1\"", 0, 7, false },
        { "link_group=\"9\" link_follow=\"3\"", 0, 3, false },
        { "link_group=\"4\" link_follow=\"31\"", 4, 15, false }, // bits above 3 ignored
        { "link_follow=\"0\"", 0, 0, false },                    // a missing group is Link off
        { "voice_type=\"1\" voice_low_hz=\"30\" voice_high_hz=\"500\"", 0, 7, false },
        { "voice_type=\"1\" voice_style=\"2\" voice_low_hz=\"80\" voice_high_hz=\"500\"", 0, 7, true },
        { "voice_type=\"1\" voice_low_hz=\"500\" voice_high_hz=\"80\"", 0, 7, false },
        { "voice_type=\"6\" voice_low_hz=\"80\" voice_high_hz=\"500\"", 0, 7, false },
        { "voice_type=\"1\" voice_low_hz=\"80\" voice_high_hz=\"500\" voice_focus_hz=\"1000\"", 0, 7, false },
        { "voice_low_hz=\"80\" voice_high_hz=\"500\"", 0, 7, false }, // no type: no voice at all
    };
    for (const auto& c : linkCases)
    {
        SCOPED_TRACE (c.attributes);
        KeyProcessor p;
        load (p, document (juce::String ("schema_version=\"2\" ") + c.attributes, allParams));
        const auto xml = saved (p); // the loaded settings are saved even before they become live
        EXPECT_EQ (xml->getIntAttribute ("link_group", -1), c.group);
        EXPECT_EQ (xml->getIntAttribute ("link_follow", -1), c.follow);
        EXPECT_EQ (xml->hasAttribute ("voice_type"), c.hasVoice);
        EXPECT_EQ (xml->hasAttribute ("voice_low_hz"), c.hasVoice) << "an invalid voice is not saved again";
    }
}

TEST (State, ForeignOrUnknownDocumentsChangeNothing)
{
    KeyProcessor p;
    p.rootParam->setValueNotifyingHost (p.rootParam->convertTo0to1 (5.0f));
    // Group 2 differs both from the 4 in the documents below and from the 1 of a new instance, so
    // a refused document that still changed or reset the link would show.
    p.linkClient().joinGroup (2);
    const auto before = saved (p)->toString();

    const juce::String documents[] = {
        document ("schema_version=\"3\" link_group=\"4\"", allParams),
        document ("link_group=\"4\"", allParams), // no schema version
        "<OTHER_PLUGIN schema_version=\"2\">" + allParams + "</OTHER_PLUGIN>",
    };
    for (const auto& d : documents)
    {
        load (p, d);
        // Without the tick, link settings wrongly taken from a refused document might not have
        // gone live before the comparison.
        p.linkClient().tick();
        EXPECT_EQ (saved (p)->toString(), before) << d;
    }

    // Random bytes, truncated and damaged blobs.
    const auto good = blobOf (document ("schema_version=\"2\"", allParams));
    // The fixed seed gives the same damage on every run, so a failure can be repeated.
    juce::Random random (7);
    for (int i = 0; i < 300; ++i)
    {
        // Each round damages a fresh copy. Rounds 0 to 99 cut it to a shorter length, possibly 0;
        // 100 to 199 change one byte, by XOR with 1 to 255 so that it really changes; the rest
        // overwrite every byte at random.
        juce::MemoryBlock block (good);
        if (i < 100)
            block.setSize (static_cast<size_t> (random.nextInt (static_cast<int> (good.getSize()))));
        else if (i < 200)
            static_cast<char*> (block.getData())[random.nextInt (static_cast<int> (block.getSize()))] ^= static_cast<char> (1 + random.nextInt (255));
        else
            for (size_t b = 0; b < block.getSize(); ++b)
                static_cast<char*> (block.getData())[b] = static_cast<char> (random.nextInt (256));
        p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
    }
    // Null data of size 0 has to be survived as well.
    p.setStateInformation (nullptr, 0);
    // A damaged blob can still be a valid document that changes values: only those that are not
    // must change nothing. Check that the instance is still whole and saves a readable document.
    const auto after = saved (p);
    ASSERT_NE (after, nullptr);
    EXPECT_EQ (after->getIntAttribute ("schema_version"), 2);
}

TEST (State, SavingRightAfterPlaybackStartStoresAndAnnouncesListenFirst)
{
    // Declared before the harness, so it outlives the processor that holds a pointer to it.
    struct Listener final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float v) override
        {
            // Index 0 is listen, the first parameter.
            if (index == 0)
                listenAnnounced = v;
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        // Outside the 0 to 1 range of parameter values, so it means nothing has been announced
        // yet.
        float listenAnnounced = -1.0f;
    } listener;

    testsupport::ProcessorHarness h;
    h.processor.addListener (&listener);
    h.playHead.playing = true;
    h.block();
    // The block has switched listen on but left the announcement pending; the save that follows
    // has to deliver it.
    ASSERT_EQ (listener.listenAnnounced, -1.0f);

    const auto xml = saved (h.processor);
    EXPECT_EQ (listener.listenAnnounced, 1.0f) << "the host hears of the change before the document is made";
    EXPECT_EQ (xml->getChildByAttribute ("id", "listen")->getDoubleAttribute ("value"), 1.0);
    h.processor.removeListener (&listener);
}

TEST (State, OneProgramNamedDefault)
{
    KeyProcessor p;
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.getProgramName (1), "");
    p.rootParam->setValueNotifyingHost (p.rootParam->convertTo0to1 (3.0f));

    // An index out of range is ignored. It has to be tried before the valid one, which leaves the
    // announcement pending and would hide a wrong result here.
    p.setCurrentProgram (1);
    EXPECT_FALSE (p.isAnnouncementPending());
    p.setCurrentProgram (0);
    EXPECT_TRUE (p.isAnnouncementPending()) << "choosing the program re-announces the values";
    EXPECT_EQ (value (p, "root"), 3.0f) << "without changing them";
    EXPECT_EQ (p.getCurrentProgram(), 0);
}
