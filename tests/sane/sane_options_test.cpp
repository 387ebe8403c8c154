// The SANE backend's options loaded in-process: descriptors, values brought within their constraints, refusals, reload flags, what the mode and source change, automatic values, and the parameters they give before a scan.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sane/sane_backend_support.h"

namespace {

using namespace rmspi::test;

// The session is opened anew for each test, so every test starts from the default option values
// and none depends on what another has set.
class SaneOptions : public ::testing::Test, public SaneSession {
protected:
    // No scan is made here: the page only has to be there.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(openWith("ideal=1;page=white")); }

    // The expectation does not stop the test, so a missing descriptor is replaced by an empty one
    // to keep the reference valid. Tests ask again after changing an option, because capabilities
    // and constraints can change with it.
    const SANE_Option_Descriptor& descriptor(const std::string& name) {
        const SANE_Option_Descriptor* d = sane.getOptionDescriptor(handle, optionIndex(name));
        EXPECT_NE(d, nullptr);
        static const SANE_Option_Descriptor none{};
        return d != nullptr ? *d : none;
    }

    // Option 0 holds the number of options, itself included, so valid indexes run from 0 to one
    // less than this.
    SANE_Word optionCount() {
        SANE_Word count = -1;
        EXPECT_EQ(sane.controlOption(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
        return count;
    }

    // Inactive options still have a descriptor; only this capability bit tells that they take no
    // part at present.
    bool active(const std::string& name) { return (descriptor(name).cap & SANE_CAP_INACTIVE) == 0; }

    std::vector<SANE_Word> wordList(const std::string& name) {
        const SANE_Option_Descriptor& d = descriptor(name);
        EXPECT_EQ(d.constraint_type, SANE_CONSTRAINT_WORD_LIST);
        // The constraint is a union, so its word_list may be read only when the type says that it
        // is one.
        if (d.constraint_type != SANE_CONSTRAINT_WORD_LIST) return {};
        // The first word of a SANE word list is its length. For {5, 50, 75, 150, 300, 600} the
        // range starts after the 5 and ends 5 words later.
        return {d.constraint.word_list + 1, d.constraint.word_list + 1 + d.constraint.word_list[0]};
    }

    SANE_Parameters parameters() {
        SANE_Parameters p{};
        EXPECT_EQ(sane.getParameters(handle, &p), SANE_STATUS_GOOD);
        return p;
    }
};

std::vector<std::string> stringList(const SANE_Option_Descriptor& d) {
    std::vector<std::string> names;
    if (d.constraint_type != SANE_CONSTRAINT_STRING_LIST) return names;
    // Unlike a word list, a string list has no length in front and ends with a null pointer.
    for (const SANE_String_Const* name = d.constraint.string_list; *name != nullptr; ++name) names.push_back(*name);
    return names;
}

struct DescriptorCase {
    const char* name;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Constraint_Type constraint;
    // In bytes, as SANE counts it: for a string this is the longest value with its terminator, for
    // a vector all its words together.
    SANE_Int size;
    bool automatic;
    bool activeByDefault;
};

TEST_F(SaneOptions, DescriptorsCarryTheStandardNamesTypesUnitsAndConstraints) {
    constexpr SANE_Int kWord = sizeof(SANE_Word);
    // The string sizes follow from the longest names: "Lineart" has 7 characters and needs 8
    // bytes, "Transparency Adapter" has 20 and needs 21. A gamma vector holds one word for each of
    // the 256 values of an 8-bit sample.
    const DescriptorCase cases[] = {
        {"mode", SANE_TYPE_STRING, SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST, 8, false, true},
        {"depth", SANE_TYPE_INT, SANE_UNIT_BIT, SANE_CONSTRAINT_WORD_LIST, kWord, false, true},
        {"resolution", SANE_TYPE_INT, SANE_UNIT_DPI, SANE_CONSTRAINT_WORD_LIST, kWord, false, true},
        {"preview", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, kWord, false, true},
        {"source", SANE_TYPE_STRING, SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST, 21, false, true},
        {"tl-x", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, kWord, true, true},
        {"tl-y", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, kWord, true, true},
        {"br-x", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, kWord, true, true},
        {"br-y", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, kWord, true, true},
        {"threshold", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, kWord, true, false},
        {"custom-gamma", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, kWord, false, true},
        {"gamma-vector", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, 256 * kWord, false, false},
        {"gamma-vector-r", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, 256 * kWord, false, false},
        {"gamma-vector-g", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, 256 * kWord, false, false},
        {"gamma-vector-b", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, 256 * kWord, false, false},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SANE_Option_Descriptor& d = descriptor(c.name);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.unit, c.unit);
        EXPECT_EQ(d.constraint_type, c.constraint);
        EXPECT_EQ(d.size, c.size);
        EXPECT_NE(d.cap & SANE_CAP_SOFT_SELECT, 0);
        EXPECT_NE(d.cap & SANE_CAP_SOFT_DETECT, 0);
        // Compared in both directions: an option that wrongly offers an automatic value fails just
        // like one that lacks it.
        EXPECT_EQ((d.cap & SANE_CAP_AUTOMATIC) != 0, c.automatic);
        EXPECT_EQ(active(c.name), c.activeByDefault);
        EXPECT_NE(d.title, nullptr);
        EXPECT_NE(d.desc, nullptr);
    }

    // Option 0 counts the options, the group entries included; every descriptor is there.
    const SANE_Option_Descriptor* count = sane.getOptionDescriptor(handle, 0);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->type, SANE_TYPE_INT);
    EXPECT_STREQ(count->name, "");
    // The count can be read but not set, so the bit for setting by software has to be clear.
    EXPECT_EQ(count->cap & SANE_CAP_SOFT_SELECT, 0);
    const SANE_Word options = optionCount();
    std::set<std::string> names;
    int groups = 0;
    // Starts at 1 because option 0 was checked above. Groups are only headings and are counted
    // apart; the names of real options must be unique, since frontends look options up by name.
    for (SANE_Int k = 1; k < options; ++k) {
        const SANE_Option_Descriptor* d = sane.getOptionDescriptor(handle, k);
        ASSERT_NE(d, nullptr) << k;
        if (d->type == SANE_TYPE_GROUP) {
            ++groups;
            EXPECT_NE(d->title, nullptr);
        } else {
            EXPECT_TRUE(names.insert(d->name).second) << d->name;
        }
    }
    // With unique names and the same number as the table, no option can exist that the table
    // leaves out. 15 options, 3 groups and option 0 make 19 in all.
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_EQ(groups, 3);
    // The count itself is the first index beyond the end, so it has to give null, as do a negative
    // index and a null handle.
    EXPECT_EQ(sane.getOptionDescriptor(handle, options), nullptr);
    EXPECT_EQ(sane.getOptionDescriptor(handle, -1), nullptr);
    EXPECT_EQ(sane.getOptionDescriptor(nullptr, 1), nullptr);

    EXPECT_EQ(stringList(descriptor("mode")), (std::vector<std::string>{"Lineart", "Gray", "Color"}));
    EXPECT_EQ(stringList(descriptor("source")), (std::vector<std::string>{"Flatbed", "Transparency Adapter"}));
    EXPECT_EQ(wordList("resolution"), (std::vector<SANE_Word>{50, 75, 150, 300, 600}));
    const SANE_Range* width = descriptor("tl-x").constraint.range;
    const SANE_Range* height = descriptor("br-y").constraint.range;
    EXPECT_EQ(width->min, 0);
    // 215.9 mm are 8.5 inches and 297.18 mm are 11.7 inches. SANE fixed-point numbers have 16
    // fractional bits, a step of about 0.000015 mm, so the values are compared with a tolerance.
    EXPECT_NEAR(SANE_UNFIX(width->max), 215.9, 1e-4);
    EXPECT_NEAR(SANE_UNFIX(height->max), 297.18, 1e-4);
    const SANE_Range* threshold = descriptor("threshold").constraint.range;
    EXPECT_EQ(threshold->min, 0);
    EXPECT_EQ(threshold->max, 255);
    EXPECT_EQ(threshold->quant, 1);
}

TEST_F(SaneOptions, DefaultsScanTheWholeFlatbedInColourAt150Dpi) {
    EXPECT_EQ(getString("mode"), "Color");
    EXPECT_EQ(getWord("depth"), 8);
    EXPECT_EQ(getWord("resolution"), 150);
    EXPECT_EQ(getString("source"), "Flatbed");
    EXPECT_EQ(getWord("preview"), SANE_FALSE);
    EXPECT_EQ(getWord("threshold"), 128);
    const SANE_Parameters p = parameters();
    EXPECT_EQ(p.format, SANE_FRAME_RGB);
    EXPECT_EQ(p.last_frame, SANE_TRUE);
    EXPECT_EQ(p.depth, 8);
    // 215.9 mm are 8.5 inches, and 8.5 * 150 = 1275 pixels; colour at 8 bits takes 3 bytes for
    // each of them.
    EXPECT_EQ(p.pixels_per_line, 1275);
    EXPECT_EQ(p.bytes_per_line, 3 * 1275);
    EXPECT_EQ(p.lines, 1755);
}

struct ConstrainCase {
    const char* mode;  // set first
    const char* option;
    SANE_Word wanted;
    SANE_Word taken;
};

TEST_F(SaneOptions, ValuesOutsideTheConstraintAreBroughtInAndFlaggedInexact) {
    // For word lists the nearest entry is taken: 100 dpi is 25 away from 75 and 50 away from 150,
    // so it becomes 75. For ranges the nearer end is taken, so a threshold of 300 becomes 255.
    const ConstrainCase cases[] = {
        {"Color", "resolution", 100, 75},         {"Color", "resolution", 1200, 600},
        {"Color", "resolution", 0, 50},           {"Color", "resolution", 300, 300},
        {"Color", "depth", 20, 16},               {"Color", "depth", 1, 8},
        {"Gray", "depth", 16, 8},                 {"Lineart", "depth", 8, 1},
        {"Lineart", "threshold", 300, 255},       {"Lineart", "threshold", -4, 0},
        {"Lineart", "threshold", 77, 77},         {"Color", "tl-x", SANE_FIX(-5.0), 0},
        {"Color", "br-x", SANE_FIX(300.0), SANE_FIX(215.9)}, {"Color", "tl-y", SANE_FIX(400.0), SANE_FIX(297.18)},
        {"Color", "br-y", SANE_FIX(100.5), SANE_FIX(100.5)},
    };
    for (const ConstrainCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.option + " " + std::to_string(c.wanted));
        // The mode goes first because it decides which depths exist and whether the threshold can
        // be set at all; in colour, setting it would be refused.
        ASSERT_EQ(setString("mode", c.mode), SANE_STATUS_GOOD);
        SANE_Word value = c.wanted;
        // All bits are set in -1, so if the backend left info untouched, the rows with an exact
        // value would fail on the inexact flag.
        SANE_Int info = -1;
        ASSERT_EQ(sane.controlOption(handle, optionIndex(c.option), SANE_ACTION_SET_VALUE, &value, &info),
                  SANE_STATUS_GOOD);
        // Millimetres are compared in their fixed-point form, where a difference of 2 is 2/65536
        // mm; this allows for rounding in the conversion.
        EXPECT_NEAR(value, c.taken, 2) << "the value written back";
        EXPECT_NEAR(getWord(c.option), c.taken, 2);
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.wanted != c.taken);
    }
    // A name in other letters is the option's own name, written back.
    char mode[16] = "gRaY";
    SANE_Int info = 0;
    // The backend writes the corrected name into the caller's buffer, so the buffer has to be
    // writable and at least as large as the option's size of 8 bytes.
    ASSERT_EQ(sane.controlOption(handle, optionIndex("mode"), SANE_ACTION_SET_VALUE, mode, &info), SANE_STATUS_GOOD);
    EXPECT_STREQ(mode, "Gray");
    EXPECT_NE(info & SANE_INFO_INEXACT, 0);
}

TEST_F(SaneOptions, InvalidValuesAndRequestsAreRefused) {
    SANE_Bool yes = SANE_TRUE;
    SANE_Word two = 2;
    SANE_Word word = 5;
    const SANE_Int threshold = optionIndex("threshold");
    // Sends one request and checks along the way that info was reset to 0, so a refused request
    // cannot leave a frontend with stale reload flags.
    const auto control = [this](SANE_Int option, SANE_Action action, void* value) {
        SANE_Int info = -1;
        const SANE_Status status = sane.controlOption(handle, option, action, value, &info);
        EXPECT_EQ(info, 0);
        return status;
    };
    // Unlike numbers, strings have no nearest value: a name that matches no entry is refused
    // instead of being replaced.
    EXPECT_EQ(setString("mode", "Halftone"), SANE_STATUS_INVAL);
    EXPECT_EQ(setString("source", "Automatic Document Feeder"), SANE_STATUS_INVAL);
    // A boolean takes only SANE_TRUE and SANE_FALSE; 2 is not read as true.
    EXPECT_EQ(control(optionIndex("preview"), SANE_ACTION_SET_VALUE, &two), SANE_STATUS_INVAL);
    EXPECT_EQ(control(0, SANE_ACTION_SET_VALUE, &word), SANE_STATUS_INVAL);
    EXPECT_EQ(control(1, SANE_ACTION_SET_VALUE, &word), SANE_STATUS_INVAL);  // a group
    EXPECT_EQ(control(1, SANE_ACTION_GET_VALUE, &word), SANE_STATUS_INVAL);
    EXPECT_EQ(control(-1, SANE_ACTION_GET_VALUE, &word), SANE_STATUS_INVAL);
    EXPECT_EQ(control(optionCount(), SANE_ACTION_GET_VALUE, &word), SANE_STATUS_INVAL);
    EXPECT_EQ(control(threshold, SANE_ACTION_SET_VALUE, &word), SANE_STATUS_INVAL);  // inactive in colour
    // The vector is inactive while custom-gamma is off. Here `word` is a single word, not 256, so
    // the refusal has to come before any entries are read.
    EXPECT_EQ(control(optionIndex("gamma-vector-r"), SANE_ACTION_SET_VALUE, &word), SANE_STATUS_INVAL);
    EXPECT_EQ(control(optionIndex("resolution"), SANE_ACTION_SET_VALUE, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(control(optionIndex("resolution"), SANE_ACTION_GET_VALUE, nullptr), SANE_STATUS_INVAL);
    // Only options with the automatic capability accept this action, and the mode has none.
    EXPECT_EQ(control(optionIndex("mode"), SANE_ACTION_SET_AUTO, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(control(optionIndex("resolution"), static_cast<SANE_Action>(7), &word), SANE_STATUS_INVAL);
    EXPECT_EQ(sane.controlOption(nullptr, 2, SANE_ACTION_GET_VALUE, &word, nullptr), SANE_STATUS_INVAL);
    // A pointer that open did not return is refused like a null handle.
    EXPECT_EQ(sane.controlOption(&word, 2, SANE_ACTION_GET_VALUE, &word, nullptr), SANE_STATUS_INVAL);
    // The one valid request in this test: it shows that the refusals above are not a general
    // failure, and that a null info pointer is allowed.
    EXPECT_EQ(sane.controlOption(handle, optionIndex("custom-gamma"), SANE_ACTION_SET_VALUE, &yes, nullptr),
              SANE_STATUS_GOOD);
    // Nothing refused has changed anything.
    EXPECT_EQ(getString("mode"), "Color");
    EXPECT_EQ(getString("source"), "Flatbed");
    EXPECT_EQ(getWord("preview"), SANE_FALSE);
    EXPECT_EQ(getWord("threshold"), 128);
}

struct ReloadCase {
    const char* option;
    // Null marks a row for a numeric option, which then uses `word`; otherwise `word` is ignored.
    const char* text;  // for string options
    SANE_Word word;
    SANE_Int info;
};

TEST_F(SaneOptions, ChangesAnnounceWhatTheFrontendMustReload) {
    // Reloading options is asked for when descriptors change, reloading parameters when the
    // image's format or size may change. A mode change does both, custom-gamma only switches
    // options, and the threshold does neither.
    constexpr SANE_Int kBoth = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
    // In order: each row starts from the state the rows before it left.
    const ReloadCase cases[] = {
        {"mode", "Gray", 0, kBoth},
        {"mode", "Gray", 0, 0},  // no change, nothing to reload
        {"resolution", nullptr, 300, SANE_INFO_RELOAD_PARAMS},
        {"preview", nullptr, SANE_TRUE, SANE_INFO_RELOAD_PARAMS},
        {"tl-x", nullptr, SANE_FIX(10.0), SANE_INFO_RELOAD_PARAMS},
        {"br-y", nullptr, SANE_FIX(50.0), SANE_INFO_RELOAD_PARAMS},
        {"custom-gamma", nullptr, SANE_TRUE, SANE_INFO_RELOAD_OPTIONS},
        {"source", "Transparency Adapter", 0, kBoth},
        {"mode", "Lineart", 0, kBoth},
        {"threshold", nullptr, 90, 0},
        {"mode", "Color", 0, kBoth},
        // The depth decides whether the gamma options take part.
        {"depth", nullptr, 16, kBoth},
        {"depth", nullptr, 16, 0},
        {"depth", nullptr, 8, kBoth},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.option);
        SANE_Int info = -1;
        if (c.text != nullptr)
            ASSERT_EQ(setString(c.option, c.text, &info), SANE_STATUS_GOOD);
        else
            ASSERT_EQ(setWord(c.option, c.word, &info), SANE_STATUS_GOOD);
        // The comparison is exact, so a flag too many fails as well, the inexact flag included;
        // each value in the table fits its constraint.
        EXPECT_EQ(info, c.info);
    }
}

TEST_F(SaneOptions, ModeDecidesDepthThresholdAndGammaTables) {
    EXPECT_EQ(wordList("depth"), (std::vector<SANE_Word>{8, 16}));
    ASSERT_EQ(setWord("custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);
    // Colour uses one table for each channel and grey the single one, so the two kinds are not
    // active together.
    EXPECT_TRUE(active("gamma-vector-r") && active("gamma-vector-g") && active("gamma-vector-b"));
    EXPECT_FALSE(active("gamma-vector"));
    EXPECT_FALSE(active("threshold"));

    // 48-bit colour takes no gamma table: the options leave, their values stay for later.
    ASSERT_EQ(setWord("depth", 16), SANE_STATUS_GOOD);
    EXPECT_FALSE(active("custom-gamma") || active("gamma-vector") || active("gamma-vector-r") ||
                 active("gamma-vector-g") || active("gamma-vector-b"));
    // The switch itself is inactive at 16 bits and cannot be set, but it can still be read, which
    // is how its kept value is checked.
    EXPECT_EQ(setWord("custom-gamma", SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(getWord("custom-gamma"), SANE_TRUE);
    EXPECT_EQ(parameters().depth, 16);

    ASSERT_EQ(setString("mode", "Gray"), SANE_STATUS_GOOD);
    EXPECT_EQ(wordList("depth"), std::vector<SANE_Word>{8});
    // The 16 bits chosen in colour do not carry over: grey offers only 8, and the depth follows
    // the list.
    EXPECT_EQ(getWord("depth"), 8);
    EXPECT_TRUE(active("gamma-vector"));
    EXPECT_FALSE(active("gamma-vector-r") || active("gamma-vector-g") || active("gamma-vector-b"));
    EXPECT_EQ(parameters().format, SANE_FRAME_GRAY);
    EXPECT_EQ(parameters().depth, 8);

    // Lineart takes no gamma table, only the threshold.
    ASSERT_EQ(setString("mode", "Lineart"), SANE_STATUS_GOOD);
    EXPECT_EQ(wordList("depth"), std::vector<SANE_Word>{1});
    EXPECT_EQ(getWord("depth"), 1);
    EXPECT_TRUE(active("threshold"));
    EXPECT_FALSE(active("custom-gamma") || active("gamma-vector") || active("gamma-vector-r"));
    EXPECT_EQ(parameters().depth, 1);

    // Back in colour, the colour depth chosen earlier holds again, and with it no gamma.
    ASSERT_EQ(setString("mode", "Color"), SANE_STATUS_GOOD);
    EXPECT_EQ(getWord("depth"), 16);
    // At 16 bits each pixel takes three samples of two bytes, 6 bytes in all.
    EXPECT_EQ(parameters().bytes_per_line, 6 * parameters().pixels_per_line);
    EXPECT_FALSE(active("custom-gamma") || active("gamma-vector-r"));
    // 8 bits bring the tables back as they were left.
    ASSERT_EQ(setWord("depth", 8), SANE_STATUS_GOOD);
    EXPECT_TRUE(active("custom-gamma") && active("gamma-vector-r") && active("gamma-vector-g") &&
                active("gamma-vector-b"));
    EXPECT_EQ(getWord("custom-gamma"), SANE_TRUE);
}

TEST_F(SaneOptions, SourceBringsItsAreaAndTheWindowFollowsIt) {
    SANE_Int info = 0;
    ASSERT_EQ(setString("source", "Transparency Adapter", &info), SANE_STATUS_GOOD);
    // 127 mm are 5 inches and 228.6 mm are 9 inches. The range of the coordinates is replaced when
    // the source changes, so frontends have to fetch the descriptors again.
    EXPECT_NEAR(SANE_UNFIX(descriptor("br-x").constraint.range->max), 127.0, 1e-4);
    EXPECT_NEAR(SANE_UNFIX(descriptor("tl-y").constraint.range->max), 228.6, 1e-4);
    // The whole flatbed became the whole film: 5 x 9 inches at 150 dpi.
    EXPECT_EQ(getWord("br-x"), descriptor("br-x").constraint.range->max);
    EXPECT_EQ(getWord("br-y"), descriptor("br-y").constraint.range->max);
    SANE_Parameters p = parameters();
    // 5 * 150 = 750 pixels and 9 * 150 = 1350 lines.
    EXPECT_EQ(p.pixels_per_line, 750);
    EXPECT_EQ(p.lines, 1350);

    ASSERT_EQ(setString("source", "Flatbed"), SANE_STATUS_GOOD);
    // It works the other way too: a window covering the whole film grows back to the whole flatbed
    // instead of staying at 127 mm.
    EXPECT_NEAR(SANE_UNFIX(getWord("br-x")), 215.9, 1e-4);
    // A window within both areas stays; edges beyond the film are brought onto it.
    ASSERT_EQ(setWord("tl-x", SANE_FIX(150.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("tl-y", SANE_FIX(20.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-y", SANE_FIX(60.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setString("source", "Transparency Adapter"), SANE_STATUS_GOOD);
    // The left edge at 150 mm lies beyond the film and is moved to its limit of 127 mm, while the
    // two vertical edges, at 20 and 60 mm, are within 228.6 mm and stay.
    EXPECT_NEAR(SANE_UNFIX(getWord("tl-x")), 127.0, 1e-4);
    EXPECT_NEAR(SANE_UNFIX(getWord("tl-y")), 20.0, 1e-4);
    EXPECT_NEAR(SANE_UNFIX(getWord("br-y")), 60.0, 1e-4);
    // The right edge, at 215.9 mm before, has been moved to 127 mm as well. Both edges now
    // coincide, so the window has no width and the parameters report 0 pixels instead of a
    // negative number.
    EXPECT_EQ(parameters().pixels_per_line, 0);
}

TEST_F(SaneOptions, AutomaticGeometryIsTheWholeAreaAndTheThresholdItsMiddle) {
    ASSERT_EQ(setWord("tl-x", SANE_FIX(20.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-y", SANE_FIX(40.0)), SANE_STATUS_GOOD);
    SANE_Int info = -1;
    ASSERT_EQ(sane.controlOption(handle, optionIndex("tl-x"), SANE_ACTION_SET_AUTO, nullptr, &info), SANE_STATUS_GOOD);
    // The automatic value is not flagged as inexact, since the caller asked for no particular
    // value; only the parameters have to be read again.
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(getWord("tl-x"), 0);
    ASSERT_EQ(sane.controlOption(handle, optionIndex("br-y"), SANE_ACTION_SET_AUTO, nullptr, &info), SANE_STATUS_GOOD);
    // For a lower or right edge automatic means the end of the range, for an upper or left edge
    // its start, so setting all four gives the whole area.
    EXPECT_EQ(getWord("br-y"), descriptor("br-y").constraint.range->max);
    EXPECT_EQ(parameters().lines, 1755);

    // The threshold is active only in this mode; in colour both calls below would be refused.
    ASSERT_EQ(setString("mode", "Lineart"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("threshold", 10), SANE_STATUS_GOOD);
    ASSERT_EQ(sane.controlOption(handle, optionIndex("threshold"), SANE_ACTION_SET_AUTO, nullptr, &info), SANE_STATUS_GOOD);
    // The middle of 0 to 255 is 127.5, taken as 128, the same as the default.
    EXPECT_EQ(getWord("threshold"), 128);
}

TEST_F(SaneOptions, PreviewScansTheSameWindowQuickly) {
    ASSERT_EQ(setWord("resolution", 600), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("depth", 16), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-x", SANE_FIX(100.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("preview", SANE_TRUE), SANE_STATUS_GOOD);
    // The parameters are kept while resolution and depth still stand at 600 and 16, so the
    // comparison below shows that the preview overrides both without changing them.
    const SANE_Parameters preview = parameters();
    ASSERT_EQ(setWord("preview", SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("resolution", 75), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("depth", 8), SANE_STATUS_GOOD);
    // The same window with the preview off, set by hand to the 75 dpi and 8 bits a preview is
    // expected to use; the two sets of parameters have to agree.
    const SANE_Parameters quick = parameters();
    EXPECT_EQ(preview.depth, 8);
    EXPECT_EQ(preview.pixels_per_line, quick.pixels_per_line);
    EXPECT_EQ(preview.bytes_per_line, quick.bytes_per_line);
    EXPECT_EQ(preview.lines, quick.lines);
    // 100 / 25.4 * 75 = 295.3, and the fraction is dropped.
    EXPECT_EQ(preview.pixels_per_line, 295);  // 100 mm at 75 dpi
}

TEST_F(SaneOptions, GammaEntriesAreBroughtInOneByOne) {
    // Without this the vectors are inactive and setting one would be refused.
    ASSERT_EQ(setWord("custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);
    std::vector<SANE_Word> curve(256);
    // An identity curve, so that an entry the backend moves or changes by mistake stands out; only
    // entries 0 and 200 are then put out of range, one on each side.
    for (int i = 0; i < 256; ++i) curve[i] = i;
    curve[0] = -3;
    curve[200] = 999;
    SANE_Int info = 0;
    ASSERT_EQ(sane.controlOption(handle, optionIndex("gamma-vector-g"), SANE_ACTION_SET_VALUE, curve.data(), &info),
              SANE_STATUS_GOOD);
    // Only the inexact flag is expected: a curve changes neither the descriptors nor the size of
    // the image.
    EXPECT_EQ(info, SANE_INFO_INEXACT);
    // Filled with -1, a value the backend cannot store, so an entry it failed to deliver would
    // show.
    std::vector<SANE_Word> stored(256, -1);
    ASSERT_EQ(sane.controlOption(handle, optionIndex("gamma-vector-g"), SANE_ACTION_GET_VALUE, stored.data(), nullptr),
              SANE_STATUS_GOOD);
    EXPECT_EQ(stored[0], 0);
    EXPECT_EQ(stored[200], 255);
    EXPECT_EQ(stored[100], 100);
    // The caller's array is compared with the stored one as a whole, so all 256 entries have to
    // agree, not just the two that were clamped.
    EXPECT_EQ(curve, stored) << "the clamped values are written back";
}

}  // namespace
