/*
 * Renders a Statistics as a bordered two-column text table. Numbers become strings first, then one
 * shared writer pads them into rows, so the returned string and the console output have the same
 * layout.
 */
#include "statistics.hpp"

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace spherefill {

namespace {

// The dashes span each column plus its two spaces: 30 + 2 = 32 and 15 + 2 = 17. Change them
// together with the setw widths in write_row.
constexpr const char* border = "+--------------------------------+-----------------+\n";

std::string integer_text(std::uint64_t value) {
    return std::to_string(value);
}

// Formatting here, not through the stream, keeps precision or notation flags set on std::cout from
// altering the six decimals.
std::string real_text(double value) {
    // 328 characters hold the longest "%f" rendering of any double.
    char buffer[328];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

void write_row(std::ostream& out, const char* label, const std::string& value) {
    // setw lasts for one output only, so each cell sets its own; fill and alignment persist on the
    // stream. Longer text is not cut: a 20-digit count pushes the right border out by five.
    out << "| " << std::setfill(' ') << std::left << std::setw(30) << label << " | " << std::right << std::setw(15)
        << value << " |\n";
}

void write_table(std::ostream& out, const Statistics& s) {
    out << border;
    write_row(out, "sphere count", integer_text(s.sphere_count));
    write_row(out, "packing fraction geometry", real_text(s.packing_fraction_geometry));
    write_row(out, "packing fraction simulator", real_text(s.packing_fraction_simulator));
    write_row(out, "attempted insertions", integer_text(s.attempted_insertions));
    write_row(out, "accepted insertions", integer_text(s.accepted_insertions));
    write_row(out, "rejected insertions", integer_text(s.rejected_insertions));
    write_row(out, "consecutive rejections", integer_text(s.consecutive_rejections));
    write_row(out, "radius min", real_text(s.radius_min));
    write_row(out, "radius max", real_text(s.radius_max));
    write_row(out, "radius mean", real_text(s.radius_mean));
    write_row(out, "radius median", real_text(s.radius_median));
    write_row(out, "radius std", real_text(s.radius_std));
    write_row(out, "total_runtime [seconds]", real_text(s.total_runtime_seconds));
    out << border << '\n';
}

}  // namespace

std::string Statistics::table() const {
    std::ostringstream out;
    write_table(out, *this);
    return out.str();
}

void Statistics::print() const {
    write_table(std::cout, *this);
    std::cout.flush();
}

}  // namespace spherefill
