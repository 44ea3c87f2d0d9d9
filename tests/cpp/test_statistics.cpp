/*
 * Checks the text that `Statistics::table()` renders against rows rebuilt here from a label and a
 * value. A default record pins the labels, their order and the zero formats in one whole-string
 * comparison. A second record carries values at and past the column width and is read back line by
 * line, so that one overlong value can be seen to widen its own line while the others keep their
 * width.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "statistics/statistics.hpp"

using spherefill::Statistics;

namespace {
const std::string border = "+--------------------------------+-----------------+\n";

// Labels are padded on the right to 30 characters and values on the left to 15. A label must not
// exceed 30, because the unsigned subtraction would wrap.
std::string row(const std::string& label, const std::string& value) {
    std::string text = "| " + label + std::string(30 - label.size(), ' ') + " | ";
    if (value.size() < 15) {
        text += std::string(15 - value.size(), ' ');
    }
    return text + value + " |\n";
}
}  // namespace

TEST(StatisticsTable, FreshRecordIsAllZeros) {
    const std::string expected = border + row("sphere count", "0") + row("packing fraction geometry", "0.000000") +
                                 row("packing fraction simulator", "0.000000") + row("attempted insertions", "0") +
                                 row("accepted insertions", "0") + row("rejected insertions", "0") +
                                 row("consecutive rejections", "0") + row("radius min", "0.000000") +
                                 row("radius max", "0.000000") + row("radius mean", "0.000000") +
                                 row("radius median", "0.000000") + row("radius std", "0.000000") +
                                 row("total_runtime [seconds]", "0.000000") + border + "\n";
    const std::string table = Statistics{}.table();
    EXPECT_EQ(table, expected);
    // Two borders and 13 rows of 53 characters, newline included, make 795; the closing blank line
    // adds one.
    EXPECT_EQ(table.size(), 796u);
}

TEST(StatisticsTable, WideValuesPushTheirRowOnly) {
    Statistics s;
    s.attempted_insertions = 18446744073709551615ULL;
    s.radius_max = 100000000.0;
    s.radius_min = 99999999.0;
    s.sphere_count = 3;
    s.radius_mean = -0.5;
    std::istringstream lines(s.table());
    std::string line;
    std::size_t index = 0;
    while (std::getline(lines, line)) {
        switch (index) {
            case 1: EXPECT_EQ(line + "\n", row("sphere count", "3")); break;
            case 4:
                // The 20 digits overrun the 15-character column by 5, so the line grows from 52 to
                // 57.
                EXPECT_EQ(line, "| attempted insertions           | 18446744073709551615 |");
                EXPECT_EQ(line.size(), 57u);
                break;
            case 8: EXPECT_EQ(line + "\n", row("radius min", "99999999.000000")); break;
            // 100000000.000000 has 16 characters, one too many, whereas the 99999999.000000 above
            // fills the column exactly.
            case 9: EXPECT_EQ(line.size(), 53u); break;
            case 10: EXPECT_EQ(line + "\n", row("radius mean", "-0.500000")); break;
            case 14: EXPECT_EQ(line + "\n", border); break;
            case 15: EXPECT_EQ(line, ""); break;
            default: EXPECT_EQ(line.size(), 52u) << index; break;
        }
        ++index;
    }
    EXPECT_EQ(index, 16u);
}
