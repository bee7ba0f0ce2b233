#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace cli
{
// A number as a person writes it: rounded to at most `places` decimals, without trailing zeros
// ("157.9", "96", "0.85"), never "-0" and never an exponent.
inline std::string decimal (double value, int places)
{
    if (! std::isfinite (value))
        return "0";
    char text[64];
    std::snprintf (text, sizeof text, "%.*f", places, value);
    std::string s = text;
    if (s.find ('.') != std::string::npos)
    {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
    }
    return s == "-0" ? "0" : s;
}
} // namespace cli
