/*
 * Checks MapWrapper, a container from string keys to values whose type is fixed by the argument
 * given at insertion. The cases fill a map through insert, emplace or merge and read it back
 * through extract, get_as_string, write_to_stream or the entries() walk, so that each way in is
 * tested against the ways out. Several of them rest on extract handing out a pointer to the stored
 * value itself, which is what makes write-through, stable addresses, deep copies and
 * address-keeping moves observable. Each test builds its own maps, so no order between tests is
 * needed.
 */
#include "data_library/data_wrappers/map_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quarl::data_wrappers::v2::MapWrapper;

// Sends one value through insert, extract, check_type and get_as_string, then through emplace.
// Callers spell out T, because the stored type follows the argument type: a plain -5 would be
// stored as int, while expect_round_trip<signed char>(-5, "-5") stores a signed char.
template <typename T>
void expect_round_trip(const T& value, const std::string& text) {
    // Failures in this helper are reported at the same lines for each type, so the trace is what
    // tells which instantiation failed.
    SCOPED_TRACE(typeid(T).name());
    MapWrapper map;
    map.insert("k", value);
    T* out = nullptr;
    // ASSERT, because out is dereferenced below. It returns from this helper alone, so the calling
    // test goes on with its next value.
    ASSERT_TRUE(map.extract("k", out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, value);
    EXPECT_EQ(map.check_type("k"), typeid(T));
    EXPECT_EQ(map.get_as_string("k"), text);

    // emplace stores the same value
    MapWrapper moved;
    // value is const, and moving from a const object would copy it; a local copy gives emplace a
    // true rvalue.
    T copy = value;
    moved.emplace("k", std::move(copy));
    // Map equality tolerates small differences in float and double, so the exact check of the
    // stored value is the one on *out above.
    EXPECT_EQ(moved, map);
}

TEST(MapWrapper, EveryValueTypeStoresExtractsAndPrints) {
    expect_round_trip<bool>(true, "1");
    expect_round_trip<bool>(false, "0");
    // The char types print as numbers: 65 has to give "65" and not the letter A.
    expect_round_trip<signed char>(-5, "-5");
    expect_round_trip<signed char>(65, "65");
    expect_round_trip<unsigned char>(200, "200");
    expect_round_trip<short>(-300, "-300");
    expect_round_trip<unsigned short>(65535, "65535");
    expect_round_trip<int>(-7, "-7");
    expect_round_trip<unsigned int>(4000000000u, "4000000000");
    // The expected digits need a 64-bit long, as on 64-bit Linux; where long has 32 bits this line
    // and the next would fail.
    expect_round_trip<long>(std::numeric_limits<long>::min(), "-9223372036854775808");
    expect_round_trip<unsigned long>(std::numeric_limits<unsigned long>::max(), "18446744073709551615");
    expect_round_trip<float>(0.1f, "0.100000");
    // Floating-point text has six fixed decimals and no exponent, so 1e-7 prints as zero although
    // the stored value is intact. The text therefore can't serve to restore a value.
    expect_round_trip<double>(1e-7, "0.000000");
    expect_round_trip<double>(0.5, "0.500000");
    expect_round_trip<double>(1e20, "100000000000000000000.000000");
    expect_round_trip<std::string>("", "");
    expect_round_trip<std::string>("text with spaces", "text with spaces");
}

// The two ways to fail differ in what they do to the caller's pointer, so a caller has to go by
// the returned bool: after a missing key the pointer may still hold an old, non-null address.
TEST(MapWrapper, ExtractMissingKeyLeavesPointerAndOtherTypeNullsIt) {
    MapWrapper map;
    map.insert("i32", 1);
    map.insert("f32", 1.0f);
    int sentinel = 0;

    // Starts at a real address, so that "left alone" can be told from "set to null".
    int* untouched = &sentinel;
    EXPECT_FALSE(map.extract("missing", untouched));
    EXPECT_EQ(untouched, &sentinel);

    // The cast merely supplies a non-null start value of the right pointer type; nothing is read
    // through it.
    long* as_int64 = reinterpret_cast<long*>(&sentinel);
    EXPECT_FALSE(map.extract("i32", as_int64));
    EXPECT_EQ(as_int64, nullptr);

    // A float entry is not widened to double, even though that conversion would lose nothing.
    double* as_double = reinterpret_cast<double*>(&sentinel);
    EXPECT_FALSE(map.extract("f32", as_double));
    EXPECT_EQ(as_double, nullptr);

    // Same size but other signedness is still another type. The pointer starts null here, so the
    // returned bool is the whole check.
    unsigned int* as_unsigned = nullptr;
    EXPECT_FALSE(map.extract("i32", as_unsigned));
    // void can't be the type of a stored value, so typeid(void) marks a missing key without
    // ambiguity.
    EXPECT_EQ(map.check_type("missing"), typeid(void));
}

TEST(MapWrapper, ExtractedPointerWritesThroughToTheEntry) {
    MapWrapper map;
    // The suffix matters: a plain 5 would be stored as int, and the extract as unsigned long below
    // would fail.
    map.insert("n", 5ul);
    unsigned long* value = nullptr;
    ASSERT_TRUE(map.extract("n", value));
    *value = 9;
    // The text is made from the current stored value, so the write through the pointer shows up
    // without another insert.
    EXPECT_EQ(map.get_as_string("n"), "9");
}

// Callers keep extracted pointers while they fill the same map: a value must
// stay where it is while other keys are added before and after it, removed
// and merged in, and the entries must stay in key order throughout.
TEST(MapWrapper, ExtractedValuesStayPutWhileOtherKeysComeAndGo) {
    MapWrapper map;
    map.insert("m", std::string("middle"));
    map.insert("n", 5ul);
    std::string* text = nullptr;
    unsigned long* number = nullptr;
    ASSERT_TRUE(map.extract("m", text));
    ASSERT_TRUE(map.extract("n", number));
    // Even numbers give keys such as "a0" that sort before "m", odd ones keys such as "z1" that
    // sort after "n", so the two watched entries have neighbours added on both sides.
    for (int i = 0; i < 200; ++i) {
        map.insert((i % 2 == 0 ? "a" : "z") + std::to_string(i), i);
    }
    // Takes out i = 0, 3, ..., 198, which is 67 keys from both sides of the watched entries.
    for (int i = 0; i < 200; i += 3) {
        map.remove((i % 2 == 0 ? "a" : "z") + std::to_string(i));
    }
    MapWrapper other;
    // "b" sorts before "m" and "y" after "n", so the merge also adds on both sides.
    other.insert("b", 1.5);
    other.insert("y", 2.5f);
    map.merge(other);

    std::string* text_again = nullptr;
    unsigned long* number_again = nullptr;
    ASSERT_TRUE(map.extract("m", text_again));
    ASSERT_TRUE(map.extract("n", number_again));
    // Compares addresses, not contents: an implementation that moved its entries while growing
    // would still find equal text but fail here.
    EXPECT_EQ(text_again, text);
    EXPECT_EQ(number_again, number);
    EXPECT_EQ(*text, "middle");
    *number = 7;
    EXPECT_EQ(map.get_as_string("n"), "7");

    std::vector<std::string> names;
    for (const auto entry : map.entries()) {
        names.push_back(entry.name());
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), map.size());
    // 2 watched keys + 200 added - 67 removed + 2 merged = 137; none of these keys coincide.
    EXPECT_EQ(map.size(), 2u + 200u - 67u + 2u);
}

TEST(MapWrapper, StoringAnotherTypeReplacesTheEntry) {
    MapWrapper map;
    map.insert("k", std::string("x"));
    // An insert under an existing key takes over the type as well as the value, so the string can
    // no longer be extracted and the size stays 1.
    map.insert("k", 3);
    std::string* text = nullptr;
    int* number = nullptr;
    EXPECT_FALSE(map.extract("k", text));
    EXPECT_TRUE(map.extract("k", number));
    EXPECT_EQ(map.size(), 1u);
}

TEST(MapWrapper, EmplaceMovesTextInsertCopiesIt) {
    MapWrapper map;
    map.insert("k", 1.5);
    std::string value = "abc";
    // Replaces the double stored under "k" from an lvalue, which has to keep its text.
    map.insert("k", value);
    EXPECT_EQ(value, "abc");
    map.insert("literal", "lit");
    EXPECT_EQ(map.get_as_string("literal"), "lit");

    // A new text, so that "def" in the map can come from the emplace alone and not from the
    // earlier insert.
    value = "def";
    map.emplace("k", std::move(value));
    // The standard leaves a moved-from string valid but unspecified; the check relies on the
    // library's string move emptying its source, and so shows that the text was moved and not
    // copied.
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(map.get_as_string("k"), "def");
}

TEST(MapWrapper, MissingKeyErrorsCarryTheExactText) {
    MapWrapper map;
    map.insert("a", 1);
    try {
        map.get_as_string("k");
        // FAIL returns from the test, so a missing exception can't be hidden by the checks that
        // follow.
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'k' not found.");
    }
    try {
        // The key goes into the message as it is: the apostrophe inside it is neither escaped nor
        // doubled.
        map.remove("it's");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'it's' not found.");
    }
    // A remove that throws has to leave the other entries in place.
    EXPECT_EQ(map.size(), 1u);
    map.remove("a");
    EXPECT_TRUE(map.empty());
}

TEST(MapWrapper, WriteToStream) {
    std::ostringstream empty;
    // An empty map prints without inner spaces, unlike "{ (a=1) }".
    MapWrapper().write_to_stream(empty);
    EXPECT_EQ(empty.str(), "{}");

    MapWrapper one;
    one.insert("a", 1);
    std::ostringstream single;
    one.write_to_stream(single);
    EXPECT_EQ(single.str(), "{ (a=1) }");

    one.insert("b", std::string("x"));
    // The empty string is a legal key. It sorts before the others, and true prints as 1, which
    // gives "(=1)" at the front although it was inserted last.
    one.insert("", true);
    std::ostringstream several;
    one.write_to_stream(several);
    EXPECT_EQ(several.str(), "{ (=1), (a=1), (b=x) }");
}

// Equality needs the same keys, the same stored types and matching values, with a tolerance for
// float and double. The tolerance is absolute: 1.0000005 differs from 1.0 by 5e-7 and passes,
// 1.000002 differs by 2e-6 and fails. NaN and infinity are unequal even to themselves (inf - inf
// is NaN), so a map that holds one differs from its own copy.
TEST(MapWrapper, Equality) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        MapWrapper a;
        MapWrapper b;
        bool equal;
    };
    // The stored type is the deduced argument type: with(1) holds an int, with(1l) a long and
    // with(1.0f) a float.
    auto with = [](auto value) {
        MapWrapper m;
        m.insert("k", value);
        return m;
    };
    MapWrapper bigger = with(1);
    bigger.insert("z", 2);
    MapWrapper other_key;
    other_key.insert("j", 1);
    Case cases[] = {
            {"both empty", MapWrapper(), MapWrapper(), true},
            {"different sizes", with(1), bigger, false},
            {"different keys", with(1), other_key, false},
            {"float within 1e-6", with(1.0f), with(1.0000005f), true},
            {"float beyond 1e-6", with(1.0f), with(1.00001f), false},
            {"double within 1e-6", with(1.0), with(1.0000005), true},
            {"double beyond 1e-6", with(1.0), with(1.000002), false},
            {"nan never equal", with(nan), with(nan), false},
            {"infinity never equal", with(inf), with(inf), false},
            {"int32 against int64", with(1), with(1l), false},
            {"equal text", with(std::string("x")), with(std::string("x")), true},
            {"unequal text", with(std::string("x")), with(std::string("y")), false},
            {"unequal uint8", with(static_cast<unsigned char>(1)), with(static_cast<unsigned char>(2)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared in both directions, because a check that walks just one of the maps could miss
        // a key or type that the other one has.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(MapWrapper, MergeLetsTheOtherMapWin) {
    MapWrapper target;
    target.insert("a", std::string("x"));
    target.insert("b", std::string("y"));
    MapWrapper source;
    source.insert("a", 1);
    // Key "a" changes from string to int, "b" survives because source lacks it, and source keeps
    // its entry: merge copies rather than drains.
    target.merge(source);

    MapWrapper expected;
    expected.insert("a", 1);
    expected.insert("b", std::string("y"));
    EXPECT_EQ(target, expected);
    EXPECT_EQ(source.size(), 1u);
}

TEST(MapWrapper, ValidateReportsStoredTypesOfInvalidEntries) {
    MapWrapper map;
    map.insert("read_id", std::string("r1"));
    map.insert("channel", 7);
    map.insert("extra", 1.0f);
    // "channel" is stored as int but asked for as long, "extra" is not listed, and "absent" is
    // listed but not stored. The first two count as invalid; a listed key that is missing does
    // not.
    const MapWrapper::Schema schema{{"read_id", typeid(std::string)},
                                    {"channel", typeid(long)},
                                    {"absent", typeid(int)}};

    // The result carries the type found in the map, hence int for "channel" and not the long of
    // the schema.
    const MapWrapper::Schema expected{{"channel", typeid(int)}, {"extra", typeid(float)}};
    // With false as second argument validate merely reports, so all three entries are still there
    // for the next call.
    EXPECT_EQ(map.validate(schema, false), expected);
    EXPECT_EQ(map.size(), 3u);

    // With true it returns the same report and removes what it reports, which leaves 3 - 2 = 1
    // entry.
    EXPECT_EQ(map.validate(schema, true), expected);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.exists("read_id"));
    EXPECT_FALSE(map.exists("absent"));

    // An empty schema allows no key at all, so the last entry is reported and removed too.
    EXPECT_EQ(map.validate({}, true).size(), 1u);
    EXPECT_TRUE(map.empty());
}

TEST(MapWrapper, GetKeysListsNamesAndTypesInOrder) {
    MapWrapper map;
    map.insert("b", 2.0);
    map.insert("a", true);
    const auto keys = map.get_keys();
    ASSERT_EQ(keys.size(), 2u);
    // "b" went in first, so "a" at the front shows key order and not insertion order.
    EXPECT_EQ(keys.front().name, "a");
    EXPECT_EQ(keys.front().type, std::type_index(typeid(bool)));
    EXPECT_EQ(keys.back().name, "b");
    EXPECT_EQ(keys.back().type, std::type_index(typeid(double)));
}

TEST(MapWrapper, CopiesAreDeepAndMovesLeaveAnEmptyUsableSource) {
    // The object is as large as one pointer, so its entries must live outside it. Adding a data
    // member to MapWrapper stops the build here.
    static_assert(sizeof(MapWrapper) == sizeof(void*));
    MapWrapper original;
    original.insert("text", std::string("abc"));

    MapWrapper copy(original);
    std::string* text = nullptr;
    // Changes the copy through its pointer; if both maps shared storage, the original would read
    // "changed" as well.
    ASSERT_TRUE(copy.extract("text", text));
    *text = "changed";
    EXPECT_EQ(original.get_as_string("text"), "abc");

    copy = copy;  // self-assignment keeps the content
    EXPECT_EQ(copy.get_as_string("text"), "changed");
    copy = original;
    EXPECT_EQ(copy, original);

    MapWrapper moved(std::move(original));
    EXPECT_TRUE(original.empty());
    // A moved-from map must accept new entries, not merely be destructible.
    original.insert("again", 1);
    EXPECT_EQ(original.size(), 1u);
    EXPECT_EQ(moved.get_as_string("text"), "abc");

    // a move keeps addresses: the pointer now reads through the new owner
    std::string* before = nullptr;
    ASSERT_TRUE(moved.extract("text", before));
    MapWrapper target;
    target.insert("old", 1);
    // Move assignment first has to give up the old content of target, then take over the storage
    // of moved, so the pointer in before stays valid.
    target = std::move(moved);
    EXPECT_FALSE(target.exists("old"));
    EXPECT_EQ(*before, "abc");
    EXPECT_TRUE(moved.empty());
    moved.insert("x", 1);

    MapWrapper left, right;
    left.insert("l", 1);
    // Swapping with an empty map covers the side that has no entries to hand over.
    left.swap(right);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(right.exists("l"));

    right.clear();
    EXPECT_TRUE(right.empty());
    right.insert("after_clear", 1);
    EXPECT_EQ(right.size(), 1u);
}

// The entry walk sees every entry once, in ascending key order (whatever the
// order of insertion), with its type, and hands out the stored value itself
// for its own type only.
TEST(MapWrapper, EntriesWalkInKeyOrderWithTypedValues) {
    // insert and holds_value are closures because each case stores and reads another type, which a
    // plain table field could not express. The type_info reference stays valid, since typeid
    // objects live until the program ends.
    struct Case {
        const char* name;
        std::function<void(MapWrapper&)> insert;
        const std::type_info& type;
        std::function<bool(const MapWrapper::EntryView&)> holds_value;
    };
    const Case cases[] = {
            {"zeta", [](MapWrapper& m) { m.insert("zeta", std::string("last")); }, typeid(std::string),
             [](const MapWrapper::EntryView& e) { return e.get<std::string>() && *e.get<std::string>() == "last"; }},
            {"alpha", [](MapWrapper& m) { m.insert("alpha", 7); }, typeid(int),
             [](const MapWrapper::EntryView& e) { return e.get<int>() && *e.get<int>() == 7; }},
            {"alpha_2", [](MapWrapper& m) { m.insert("alpha_2", 2.5f); }, typeid(float),
             [](const MapWrapper::EntryView& e) { return e.get<float>() && *e.get<float>() == 2.5f; }},
            {"Beta", [](MapWrapper& m) { m.insert("Beta", 9ul); }, typeid(unsigned long),
             [](const MapWrapper::EntryView& e) { return e.get<unsigned long>() && *e.get<unsigned long>() == 9ul; }},
            {"", [](MapWrapper& m) { m.insert("", true); }, typeid(bool),
             [](const MapWrapper::EntryView& e) { return e.get<bool>() && *e.get<bool>(); }},
            {"mid", [](MapWrapper& m) { m.insert("mid", -1.0); }, typeid(double),
             [](const MapWrapper::EntryView& e) { return e.get<double>() && *e.get<double>() == -1.0; }},
    };
    MapWrapper map;
    // An empty map has to give a range that a loop doesn't enter.
    EXPECT_EQ(map.entries().begin(), map.entries().end());
    for (const auto& c : cases) {
        c.insert(map);
    }

    std::vector<std::string> names;
    for (const auto entry : map.entries()) {
        names.push_back(entry.name());
        const auto found = std::find_if(std::begin(cases), std::end(cases),
                                        [&](const Case& c) { return entry.name() == c.name; });
        // Stops before found is dereferenced if the walk yields a name that is not in the table.
        ASSERT_NE(found, std::end(cases)) << entry.name();
        SCOPED_TRACE(found->name);
        EXPECT_EQ(entry.type(), found->type);
        EXPECT_TRUE(found->holds_value(entry));
        // No conversion: a neighbouring type reads as nothing.
        if (found->type == typeid(int)) {
            // For the int entry the neighbours are long and unsigned int; the other entries are
            // asked for int.
            EXPECT_EQ(entry.get<long>(), nullptr);
            EXPECT_EQ(entry.get<unsigned int>(), nullptr);
        } else {
            EXPECT_EQ(entry.get<int>(), nullptr);
        }
        if (found->type == typeid(std::string)) {
            // The very value a look-up finds, not a copy.
            std::string* looked_up = nullptr;
            ASSERT_TRUE(map.extract(entry.name(), looked_up));
            EXPECT_EQ(entry.get<std::string>(), looked_up);
        }
    }
    // Order is by byte, so "Beta" (B is 0x42) comes before "alpha" (a is 0x61), and a prefix comes
    // before the longer name. Comparing the whole list also shows that no entry is skipped or seen
    // twice.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Beta", "alpha", "alpha_2", "mid", "zeta"}));
}

// An entry orders its name against a key exactly as std::string::compare
// does, wherever the first difference lies: in a first or later eight-byte
// word, in the tail, past the end of one of them, or in a byte above 127.
TEST(MapWrapper, EntryNameOrdersAsStringCompare) {
    // "duration" fills one eight-byte word exactly and "durationX" goes one byte beyond it, while
    // "duratioo" differs in the last byte of that word. The strings with a zero byte are given
    // their length, 10, because construction from a bare literal would stop at the zero and make
    // both "nul".
    const std::string names[] = {"",
                                 "a",
                                 "b",
                                 "duration",
                                 "durationX",
                                 "duratioo",
                                 "daq_offset",
                                 "daq_scaling",
                                 "flow_cell_product_code",
                                 "flow_cell_product_codf",
                                 "flow_cell_product_cod",
                                 "sequencing_kit",
                                 "sequencing_kit\xc3\xa9",
                                 std::string("nul\0inside", 10),
                                 std::string("nul\0insidf", 10),
                                 "\x80high",
                                 "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};
    // std::string::compare promises just the sign of its result, so it is reduced to -1, 0 or 1,
    // the exact values that compare_name has to return.
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const auto& name : names) {
        MapWrapper map;
        map.insert(name, 1);
        // entry is a view into map, so map has to outlive it, as it does in this loop body.
        const auto entry = *map.entries().begin();
        for (const auto& key : names) {
            SCOPED_TRACE("'" + name + "' against '" + key + "'");
            EXPECT_EQ(entry.compare_name(key), sign(name.compare(key)));
        }
    }
}

}  // namespace
