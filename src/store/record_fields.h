// Column-by-column description of a record: one list of (name, member) pairs per record
// fixes its JSON keys, its SELECT columns and its UPDATE parameters, all in the same order.
// The settings records (db/config_records.h) are described this way; the store, the JSON
// writer and the request binder walk the same list.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace twql::store {

// A TIMESTAMP column maintained by the database: read and shown (RFC 3339), never written.
struct DbTimestamp {
    std::string rfc3339;
};

template <class Record, class T>
struct Field {
    std::string_view name;  // JSON key and column name
    T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
    return {name, member};
}

// Specialised next to each described record: `static constexpr auto list = std::tuple{...}`.
template <class Record>
struct RecordFields;

template <class T>
inline constexpr bool kWritableField = !std::is_same_v<T, DbTimestamp>;

// Calls fn(field) for every field of Record, in order.
template <class Record, class Fn>
constexpr void forEachField(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, RecordFields<Record>::list);
}

template <class Record>
inline constexpr int kFieldCount = static_cast<int>(std::tuple_size_v<decltype(RecordFields<Record>::list)>);

// The record's columns in order, separated by ", ", each after prefix ("e." gives
// "e.a, e.b"): the column list of a SELECT that reads the record.
template <class Record>
std::string columnList(std::string_view prefix = {}) {
    std::string columns;
    forEachField<Record>([&](const auto& f) {
        if (!columns.empty()) columns += ", ";
        columns.append(prefix).append(f.name);
    });
    return columns;
}

}  // namespace twql::store
