// What the parts of the guardrail tools share (scanner, sweep, summary, classifier):
// the character classes as the pattern engine sees them, and the UTF-8 decoding that
// replaces each invalid byte by U+FFFD.
#pragma once

#include "vendrask/guardrails/skarvel.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::guardrails::skarvel::detail {

enum : std::uint8_t {
    DIGIT = 1,  // \d: decimal digit of any script
    WORD = 2,   // \w: letter, number or underscore
    SPACE = 4,  // \s: the 29 white-space code points
};

inline constexpr char32_t REPLACEMENT = 0xFFFD;
inline constexpr char32_t TABLE_LIMIT = 0x800;

// Inclusive code-point ranges, sorted.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// The classes as PCRE2 itself sees them (its Unicode tables may differ from ICU's in
// version): every code point is run through the engine once, when the tables are built.
struct ClassTables {
    std::array<std::uint8_t, TABLE_LIMIT> low{};
    Ranges digits;  // all of them (digit values are read from here)
    Ranges words;   // from TABLE_LIMIT up

    ClassTables();

    std::uint8_t flags(char32_t cp) const {
        if (cp < TABLE_LIMIT) return low[cp];
        return flags_high(cp);
    }
    std::uint8_t flags_high(char32_t cp) const;
    // The value of a decimal digit (-1 for anything else).
    int digit_value(char32_t cp) const;
};

// Built once per process; the module builds them when the library is loaded.
const ClassTables& tables();

// Decodes one sequence at p[i] (p[i] >= 0x80): the code point and its length, or
// U+FFFD and 1 when the bytes there are not valid UTF-8 (PCRE2's rules: no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::pair<char32_t, std::size_t> decode_multibyte(const unsigned char* p, std::size_t i, std::size_t n);

inline std::pair<char32_t, std::size_t> decode_one(const unsigned char* p, std::size_t i, std::size_t n) {
    if (p[i] < 0x80) return {p[i], 1};
    return decode_multibyte(p, i, n);
}

// The Luhn check of a number's digit values (count of them, of which at most the first
// 20 are read: more than 19 digits fail anyway): 13 to 19 digits passing the checksum.
bool luhn_values(const int* values, std::size_t count);

// One raw match of a pattern: start and end in code points of the cleaned text, and the
// byte offset of its start in the text as given.
struct RawMatch {
    std::size_t start;
    std::size_t end;
    std::size_t start_byte;
};

// The raw matches of one kind, appended in blocks of a fixed size: a block once
// written is never moved, so a list of any length is written once (no copy as it
// grows). Clearing keeps the blocks the sweep just used (at least KEPT_BLOCKS) and
// frees the rest: a thread's next sweep of a message of the same size allocates
// nothing, and the blocks of one huge message are freed by the next sweep that needs
// fewer.
class MatchList {
public:
    static constexpr std::size_t BLOCK = 2048;
    static constexpr std::size_t KEPT_BLOCKS = 32;

    void push_back(const RawMatch& m) {
        if (fill_ == BLOCK) [[unlikely]] next_block();
        current_[fill_++] = m;
    }
    std::size_t size() const { return used_ == 0 ? 0 : (used_ - 1) * BLOCK + fill_; }
    RawMatch& operator[](std::size_t i) { return blocks_[i / BLOCK][i % BLOCK]; }
    const RawMatch& operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
    // Keeps the first `count` matches (count <= size()).
    void truncate(std::size_t count) {
        used_ = (count + BLOCK - 1) / BLOCK;
        fill_ = used_ == 0 ? BLOCK : count - (used_ - 1) * BLOCK;
        current_ = used_ == 0 ? nullptr : blocks_[used_ - 1].get();
    }
    // Calls f(m) for every match, in the order appended.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t b = 0; b < used_; ++b) {
            const RawMatch* block = blocks_[b].get();
            const std::size_t count = b + 1 == used_ ? fill_ : BLOCK;
            for (std::size_t i = 0; i < count; ++i) f(block[i]);
        }
    }
    // Empties the list, its blocks kept for reuse.
    void rewind() {
        used_ = 0;
        fill_ = BLOCK;
        current_ = nullptr;
    }
    // Empties the list at the end of a sweep.
    void clear() {
        const std::size_t keep = std::max(KEPT_BLOCKS, peak_);
        if (blocks_.size() > keep) blocks_.resize(keep);
        peak_ = 0;
        rewind();
    }

private:
    void next_block();

    std::vector<std::unique_ptr<RawMatch[]>> blocks_;
    std::size_t used_ = 0;     // blocks in use
    std::size_t peak_ = 0;     // the most blocks in use since the last clear
    std::size_t fill_ = BLOCK;  // entries written in the last block in use
    RawMatch* current_ = nullptr;
};

using MatchLists = std::array<MatchList, PII_KINDS.size()>;

// Code points per chunk of the scan, and the margins decoded before and after a chunk
// (wide enough for every match but long e-mail addresses and long white-space runs,
// which the scanner follows through the text itself).
inline constexpr std::size_t SCAN_CHUNK = std::size_t{1} << 14;
inline constexpr std::size_t SCAN_MARGIN = 64;

// Every match of each kind's pattern over `text`, per kind in sweep order, left to
// right and non-overlapping (as a search resumed at each match's end finds them); card
// matches failing the Luhn check are left out. The text is decoded and scanned in
// chunks of `chunk` code points (at least 1) with margins of `margin` (at least 1), so
// the scratch memory does not grow with the text.
void scan_matches(std::string_view text, MatchLists& out, std::size_t chunk = SCAN_CHUNK, std::size_t margin = SCAN_MARGIN);

// _detect with the given chunk and margin sizes (tests use tiny ones to put chunk
// boundaries everywhere).
PIIReport detect_in_chunks(std::string_view text, std::size_t chunk, std::size_t margin);

// The sample of a match: its first `count` code points (invalid bytes as U+FFFD) from
// `start_byte`, stripped of white space at both ends.
std::string sample_at(std::string_view text, std::size_t start_byte, std::size_t count);

// Asks the kernel to back the whole 2 MB pages inside a large block (a report of a
// huge message) with huge pages, so that filling it takes a few page faults instead
// of one per 4 KB page. Blocks under 8 MB, and systems without the advice, are left
// as they are.
void advise_large_block(const void* data, std::size_t bytes) noexcept;

// Builds every table and pattern the tools use (character tables, compiled hint
// patterns); false when that failed (the first call then reports the failure).
bool warm_up() noexcept;
// The classifier's share of it (its compiled hint patterns).
bool warm_up_classifier();

}  // namespace vendrask::guardrails::skarvel::detail
