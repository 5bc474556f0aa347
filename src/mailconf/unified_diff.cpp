/*
 * Produces a unified diff in three stages: the texts are split into lines that remember a missing
 * final newline, an edit script is built by trimming the common head and tail and matching the
 * middle with a longest-common-subsequence table, and the script is cut into hunks with three
 * lines of context, nearby changes merged.
 */
#include "mailconf/unified_diff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace twql::mailconf {

namespace {

constexpr size_t kContext = 3;
// Beyond this many line pairs the middle is not matched: its table would pass 8 MB.
constexpr size_t kMaxMatchedPairs = 4'000'000;

struct Line {
    std::string_view text;
    // False only for a final line with no trailing newline, so "a" and "a\n" compare as different
    // lines.
    bool newline = true;
    bool operator==(const Line&) const = default;
};

std::vector<Line> splitKeepingEnd(std::string_view text) {
    std::vector<Line> lines;
    size_t start = 0;
    // An empty text yields no lines, and a trailing newline adds no empty last line: "x\ny\n"
    // gives two lines.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({text.substr(start), false});
            break;
        }
        lines.push_back({text.substr(start, nl - start), true});
        start = nl + 1;
    }
    return lines;
}

struct Op {
    char kind;  // ' ', '-', '+'
    size_t oldIndex;
    size_t newIndex;
};

// The edit script: old lines kept, removed ('-') and added ('+'), in order, removals of a
// change before its additions.
std::vector<Op> editScript(const std::vector<Line>& a, const std::vector<Line>& b) {
    const size_t n = a.size(), m = b.size();
    size_t head = 0;
    while (head < n && head < m && a[head] == b[head]) ++head;
    // Bounded by what the head left, so head and tail never overlap; e.g. old "a b" against new "a
    // b b" gives head 2, tail 0, and the extra "b" becomes one addition.
    size_t tail = 0;
    while (tail < n - head && tail < m - head && a[n - 1 - tail] == b[m - 1 - tail]) ++tail;

    std::vector<Op> ops;
    for (size_t i = 0; i < head; ++i) ops.push_back({' ', i, i});
    const size_t rows = n - head - tail, cols = m - head - tail;
    size_t i = 0, j = 0;
    // An empty middle or one past the cap skips the table; the loops after it then emit the rest
    // as removals and additions. The cap also keeps min(rows, cols) at most 2000.
    if (rows > 0 && cols > 0 && rows * cols <= kMaxMatchedPairs) {
        // common[r][c]: length of the longest common subsequence of the middles from r and c
        // on; it is at most min(rows, cols) <= 2000, so 16 bits hold it.
        std::vector<uint16_t> common((rows + 1) * (cols + 1), 0);
        auto at = [&](size_t r, size_t c) -> uint16_t& { return common[r * (cols + 1) + c]; };
        // Filled from the bottom-right, since each cell needs the cells below and to the right;
        // the extra last row and column stay 0.
        for (size_t r = rows; r-- > 0;)
            for (size_t c = cols; c-- > 0;)
                at(r, c) = a[head + r] == b[head + c] ? static_cast<uint16_t>(at(r + 1, c + 1) + 1)
                                                      : std::max(at(r + 1, c), at(r, c + 1));
        while (i < rows && j < cols) {
            if (a[head + i] == b[head + j]) {
                ops.push_back({' ', head + i, head + j});
                ++i, ++j;
            } else if (at(i + 1, j) >= at(i, j + 1)) {
                ops.push_back({'-', head + i, head + j});
                ++i;
            } else {
                ops.push_back({'+', head + i, head + j});
                ++j;
            }
        }
    }
    // Whatever the walk or a skipped table leaves is emitted here, old lines as removals first,
    // then new lines as additions, each holding the other side's index at the point of change.
    for (; i < rows; ++i) ops.push_back({'-', head + i, head + j});
    for (; j < cols; ++j) ops.push_back({'+', head + i, head + j});
    for (size_t k = 0; k < tail; ++k) ops.push_back({' ', n - tail + k, m - tail + k});
    return ops;
}

// "-START,COUNT" as diff writes it: no ",1"; an empty range starts at the line before it.
std::string range(char sign, size_t firstIndex, size_t count) {
    // An empty range names the line before it, e.g. adding to an empty file gives "-0,0";
    // otherwise the zero-based index becomes one-based.
    size_t start = count == 0 ? firstIndex : firstIndex + 1;
    return count == 1 ? fmt::format("{}{}", sign, start) : fmt::format("{}{},{}", sign, start, count);
}

void appendLine(std::string& out, char kind, const Line& line) {
    out += kind;
    out += line.text;
    out += '\n';
    if (!line.newline) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(std::string_view oldText, std::string_view newText, std::string_view oldLabel,
                        std::string_view newLabel) {
    // Equal texts give an empty string, without even the two header lines.
    if (oldText == newText) return "";
    const std::vector<Line> a = splitKeepingEnd(oldText), b = splitKeepingEnd(newText);
    const std::vector<Op> ops = editScript(a, b);

    std::string out = fmt::format("--- {}\n+++ {}\n", oldLabel, newLabel);
    size_t next = 0;
    while (true) {
        auto change = std::find_if(ops.begin() + static_cast<std::ptrdiff_t>(next), ops.end(),
                                   [](const Op& op) { return op.kind != ' '; });
        if (change == ops.end()) break;
        size_t first = static_cast<size_t>(change - ops.begin());
        // Leading context never reaches back into the previous hunk, which ends at next.
        size_t start = first > next + kContext ? first - kContext : next;
        // Changes with at most twice the context between them share a hunk.
        size_t lastChange = first;
        // A change within 2*kContext+1 ops of the last one joins this hunk: changes at ops 10 and
        // 17, six unchanged lines apart, share one; at 18 they would not.
        for (size_t k = first + 1; k < ops.size() && k - lastChange <= 2 * kContext + 1; ++k)
            if (ops[k].kind != ' ') lastChange = k;
        size_t end = std::min(ops.size(), lastChange + 1 + kContext);

        size_t oldCount = 0, newCount = 0;
        for (size_t k = start; k < end; ++k) {
            if (ops[k].kind != '+') ++oldCount;
            if (ops[k].kind != '-') ++newCount;
        }
        // Both starts come from the hunk's first op, which carries an old and a new index whatever
        // its kind.
        out += fmt::format("@@ {} {} @@\n", range('-', ops[start].oldIndex, oldCount),
                           range('+', ops[start].newIndex, newCount));
        for (size_t k = start; k < end; ++k) {
            const Op& op = ops[k];
            // Added lines come from the new text, kept and removed lines from the old.
            appendLine(out, op.kind, op.kind == '+' ? b[op.newIndex] : a[op.oldIndex]);
        }
        // The search for the next change starts after this hunk's trailing context.
        next = end;
    }
    return out;
}

}  // namespace twql::mailconf
