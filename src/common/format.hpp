// Number formatting shared by the reprs of the record classes.
#pragma once

#include <string>

namespace vorn {

// `value` in fixed notation with exactly `digits` digits after the decimal point (none, and no
// point, for 0; a negative count is treated as 0). The digits are correctly rounded from the exact
// value of the 32-bit float, ties to even: 0.125 gives "0.12" and 0.375 gives "0.38" with 2 digits.
// The sign of a negative value, negative zero included, is kept ("-0.00"). NaN of either sign gives
// "NaN", the infinities "inf" and "-inf". The output never depends on the C locale.
std::string format_fixed(float value, int digits);

} // namespace vorn
