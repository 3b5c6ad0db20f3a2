// Test support: the reference texts and golden outputs of the prompt builders, read
// from vendrask/prompts/testdata/ in the source tree.
//
//   prompt_texts.json   the fixed texts of each prompt module, keyed "module.NAME"
//   golden_outputs.json expected prompts and their dialect forms, keyed by case name
//
// Both files are produced at development time by the scripts beside them and
// reviewed; the tests only read them.
#pragma once

#include "core/json.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vendrask::testing::prompt_texts {

inline core::Json read_testdata(const std::string& file) {
    const std::string path = std::string(VENDRASK_SOURCE_DIR) + "/vendrask/prompts/testdata/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return core::Json::parse(content.str());
}

inline const core::Json& texts_json() {
    static const core::Json texts = read_testdata("prompt_texts.json");
    return texts;
}

// The reference text stored under `key` (throws when the key is missing).
inline std::string text(const std::string& key) { return texts_json().at(key).get<std::string>(); }

// The golden output of the case `name` (throws when the case is missing).
inline std::string golden(const std::string& name) {
    static const core::Json cases = read_testdata("golden_outputs.json");
    return cases.at(name).get<std::string>();
}

}  // namespace vendrask::testing::prompt_texts
