// One callable made of several lambdas, for std::visit over a closed set
// of alternatives: an alternative without its lambda fails to compile
// instead of reaching a branch written for another one.
#pragma once

namespace kestrolan {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace kestrolan
