/*
 * Checks the helpers that build and split barcode names. A pattern with one integer field turns an
 * index into a normalised name, two such names join into one dual name, and a dual name splits
 * back into an outer and an inner part. The tests run tables of cases and put the current input
 * into the failure trace. Together they pin which malformed input throws, which merely returns
 * false, and that outputs keep their old values on failure.
 */
#include "data_library/util/barcode_naming.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

namespace bn = quarl::util::barcode_naming;

TEST(BarcodeNaming, PrefixConstants) {
    EXPECT_EQ(bn::DUAL_BARCODE_OUTER_PREFIX, "barcode_external");
    EXPECT_EQ(bn::DUAL_BARCODE_INNER_PREFIX, "_internal");
}

TEST(BarcodeNaming, GenerateNormalisedId) {
    struct Case {
        const char* pattern;
        int index;
        bool suffix;
        const char* expected;
    };
    // The field width is a minimum, so 123 and -5 pass through %02i uncut. The suffix flag adds an
    // "a" for index 12 but not for 13. A width of 64 is the largest one accepted here, as 65 is
    // among the rejected patterns below.
    const Case cases[] = {
            {"barcode%02i", 5, false, "barcode05"},
            {"barcode%02i", 12, true, "barcode12a"},
            {"barcode%02i", 12, false, "barcode12"},
            {"barcode%02i", 13, true, "barcode13"},
            {"barcode%02i", 123, false, "barcode123"},
            {"barcode%02i", -5, false, "barcode-5"},
            {"%i", 7, false, "7"},
            {"bc%3iX", 7, false, "bc  7X"},
            {"bc%03iX", 7, false, "bc007X"},
            {"bc%064i", 1, false, "bc0000000000000000000000000000000000000000000000000000000000000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.index));
        EXPECT_EQ(bn::generate_normalised_id(c.pattern, c.index, c.suffix), c.expected);
    }
}

TEST(BarcodeNaming, RejectedPatterns) {
    const char* patterns[] = {"", "bc", "bc%d", "bc%", "bc%%i", "bc%2.0i", "bc%-2i", "%i%i", "bc%2",
                              // field widths beyond the cap must not reach the formatter
                              "bc%65i", "bc%999999999999i"};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        try {
            bn::generate_normalised_id(pattern, 1, false);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The message must quote the pattern unchanged. An exception of another type is not
            // caught here and fails the test.
            EXPECT_EQ(std::string(e.what()), std::string("Invalid normalised pattern: ") + pattern);
        }
    }
}

TEST(BarcodeNaming, DualNames) {
    // The last two characters of each name are carried over, so "barcode12a" contributes "2a". A
    // name shorter than two characters throws.
    EXPECT_EQ(bn::generate_dual_normalised_id("barcode01", "barcode02"), "barcode_external01_internal02");
    EXPECT_EQ(bn::generate_dual_normalised_id("barcode12a", "barcode03"), "barcode_external2a_internal03");
    EXPECT_THROW(bn::generate_dual_normalised_id("1", "barcode02"), std::out_of_range);
    EXPECT_THROW(bn::generate_dual_normalised_id("barcode01", ""), std::out_of_range);
}

TEST(BarcodeNaming, ExtractDualBarcodes) {
    const std::string pattern = "barcode%02i";
    struct Case {
        const char* name;
        bool with_pattern;
        bool ok;
        const char* outer;
        const char* inner;
    };
    // Without a pattern the pieces come back as written, such as "external01". With one, the
    // number is parsed and formatted again: "01" becomes 1 and then "barcode01". That is why a
    // plus sign, a stray letter or a number too large for an int fails in the pattern rows.
    const Case cases[] = {
            {"barcode_external01_internal02", false, true, "external01", "internal02"},
            {"barcode_external01_internal02", true, true, "barcode01", "barcode02"},
            {"barcode_external12a_internal03", true, true, "barcode12a", "barcode03"},
            {"barcode_external-4_internal03", true, true, "barcode-4", "barcode03"},
            {"barcode_external01", false, false, "", ""},
            {"barcode_external01_internal02_x", false, false, "", ""},
            {"barcode_external01_inner02", false, false, "", ""},
            {"barcodes_external01_internal02", false, false, "", ""},
            {"barcode_external_internal02", false, false, "", ""},
            {"barcode_externalx1_internal02", true, false, "", ""},
            {"barcode_external01b_internal02", true, false, "", ""},
            {"barcode_external+1_internal02", true, false, "", ""},
            {"barcode_external99999999999_internal02", true, false, "", ""},
            {"", false, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marker values reveal a write to either output on a failed split.
        std::string outer = "untouched", inner = "untouched";
        const bool ok = bn::extract_dual_barcodes(c.name, c.with_pattern ? &pattern : nullptr, outer, inner);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(outer, c.ok ? c.outer : "untouched");
        EXPECT_EQ(inner, c.ok ? c.inner : "untouched");
    }

    // A bad pattern is a caller error and throws, unlike a bad name, which returns false.
    const std::string bad_pattern = "bc%d";
    std::string outer = "untouched", inner = "untouched";
    EXPECT_THROW(bn::extract_dual_barcodes("barcode_external01_internal02", &bad_pattern, outer, inner),
                 std::runtime_error);
    EXPECT_EQ(outer, "untouched");
}

}  // namespace
