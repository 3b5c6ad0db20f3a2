// Assembly helpers for instruction texts written in the step-section markup.
//
// A prompt is a list of sections joined with one line break; each section begins and
// ends with its own line break, so consecutive sections stand one blank line apart and
// an empty section keeps its place in the join.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::prompts::sections {

// Plain concatenation of the pieces.
inline std::string cat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (auto p : pieces) {
        size += p.size();
    }
    std::string out;
    out.reserve(size);
    for (auto p : pieces) {
        out += p;
    }
    return out;
}

// The sections joined with "\n".
inline std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            out += '\n';
        }
        out += parts[i];
    }
    return out;
}

}  // namespace vendrask::prompts::sections
