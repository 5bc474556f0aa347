// The answers of the list routes. Without `limit` or `after` the whole list, as it has
// always been answered ({"<member>": [...]}), sent as it is read once it is long; with
// either, one page in the same order and, when more follow, the cursor of the next page in
// "next" (`after` takes it back). Records are written straight as text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/error.h"
#include "core/json_text.h"
#include "http/router.h"
#include "store/list_page.h"

namespace twql::api {

struct PageRequest {
    int64_t limit = 0;
    std::optional<store::PageKey> after;
};

inline constexpr int64_t kDefaultPageRows = 100;
inline constexpr int64_t kMaxPageRows = 1000;

// `limit` (1..kMaxPageRows, kDefaultPageRows when absent) and `after`; nothing when neither
// is given. A failure is the 400 answer's message.
Result<std::optional<PageRequest>> readPageRequest(const http::Request& req);
// `after` alone: a bad one fails; nothing when absent.
Result<std::optional<store::PageKey>> readPageCursor(const http::Request& req);

// The opaque text of a page key, and back.
std::string pageCursor(const store::PageKey& key);
std::optional<store::PageKey> readCursorText(std::string_view text);

inline constexpr std::string_view kBadCursor = "after must be the next value of an earlier page";

// A page read with a client's cursor can fail on what the cursor holds (a value of the
// wrong form for the sort column); that is the client's error.
bool isCursorValueError(const Error& e);

// {"<member>":[...],"next":"..."}
template <class Record>
void answerPage(http::Context& c, std::string_view member, const Result<store::Page<Record>>& page,
                bool withCursor) {
    if (!page) {
        if (withCursor && isCursorValueError(page.error())) return c.res.error(400, kBadCursor);
        return c.res.error(500, page.error().message);
    }
    std::string text = fmt::format("{{\"{}\":[", member);
    for (size_t i = 0; i < page->records.size(); ++i) {
        if (i > 0) text += ',';
        appendJsonText(text, page->records[i]);
    }
    text += ']';
    if (page->next) text += fmt::format(",\"next\":{}", jsonText(Json(pageCursor(*page->next))));
    text += '}';
    c.res.text(200, http::kJsonContentType, std::move(text));
}

// {"<member>":[...]}: the first batch read now (a failure is the 500 answer); a list that
// does not fit in it is sent as a stream, a batch at a time.
template <class Record>
void answerWholeList(http::Context& c, std::string_view member,
                     Result<std::unique_ptr<store::ListReader<Record>>> opened) {
    if (!opened) return c.res.error(500, opened.error().message);
    std::shared_ptr<store::ListReader<Record>> reader = std::move(*opened);
    auto first = reader->next(c.req.deadline);
    if (!first) return c.res.error(500, first.error().message);
    std::string text = fmt::format("{{\"{}\":[", member);
    auto append = [](std::string& out, const std::vector<Record>& records, bool& firstRecord) {
        for (const Record& r : records) {
            if (!std::exchange(firstRecord, false)) out += ',';
            appendJsonText(out, r);
        }
    };
    bool firstRecord = true;
    append(text, *first, firstRecord);
    if (first->size() < static_cast<size_t>(store::ListReader<Record>::kBatchRows)) {
        text += "]}";
        return c.res.text(200, http::kJsonContentType, std::move(text));
    }
    c.res.status = 200;
    c.res.setHeader("Content-Type", http::kJsonContentType);
    c.res.written = true;
    // A failure after the first batch can only cut the answer short.
    c.res.stream = [reader, text = std::move(text), append, firstRecord, deadline = c.req.deadline,
                    what = std::string(member)](http::StreamSink& sink) mutable {
        for (;;) {
            if (!sink.write(text)) return;
            text.clear();
            auto batch = reader->next(deadline);
            if (!batch) return stderrLine(fmt::format("list {}: {}", what, batch.error().message));
            if (batch->empty()) break;
            append(text, *batch, firstRecord);
        }
        sink.write("]}");
    };
}

// A list route of a store with listPage and listBatches: the page asked for, or the whole list.
template <class Store>
void answerRecordList(http::Context& c, std::string_view member, const Store& store) {
    auto paging = readPageRequest(c.req);
    if (!paging) return c.res.error(400, paging.error().message);
    if (const auto& page = *paging)
        return answerPage(c, member, store.listPage(c.req.deadline, page->after, page->limit),
                          page->after.has_value());
    answerWholeList(c, member, store.listBatches(c.req.deadline));
}

}  // namespace twql::api
