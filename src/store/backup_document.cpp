/*
 * Serializes backup snapshots and parses uploaded ones. Writing goes through
 * backup::forEachColumn, so each record type lists its columns once for both JSON forms. Reading
 * streams the body through parseClientJsonStreaming, handing each element of the domains,
 * mailboxes and aliases arrays to readDocument's callbacks, which bind it with Fields and pass it
 * to a RecordSink. bindBackupSnapshot collects those records and, once the whole body is read,
 * keeps only the records of the last array seen for each table.
 */
#include "store/backup_document.h"

#include <regex>

#include "core/client_json.h"
#include "core/json_record.h"

namespace twql::store {

namespace {

template <class Out, class Record>
void writeRecord(Out& out, const Record& record) {
    // forEachColumn calls the lambda with each column's name and value, so the same code serves
    // the tree and the text writer.
    backup::forEachColumn(record, [&out](std::string_view name, const auto& value) { out.put(name, value); });
}

template <class Record>
OrderedJson backupRecordJson(const Record& record) {
    JsonRecordTree tree;
    writeRecord(tree, record);
    return tree.take();
}

// Reading one uploaded record: each reader records the first type error.
class Fields {
public:
    Fields(const Json& object, std::string_view where) : o_(object), where_(where) {}

    // A key that is absent or null leaves out untouched.
    template <class T>
    void get(std::string_view key, T& out) {
        const Json* v = find(key);
        if (v) read(key, *v, out);
    }
    template <class T>
    void get(std::string_view key, std::optional<T>& out) {
        const Json* v = find(key);
        if (!v) return;
        T value{};
        if (read(key, *v, value)) out = std::move(value);
    }
    const std::string& error() const { return error_; }

private:
    const Json* find(std::string_view key) const {
        auto it = o_.find(std::string(key));
        return it == o_.end() || it->is_null() ? nullptr : &*it;
    }
    // Only the first error survives; returning false lets each reader end with `return bad(...)`.
    bool bad(std::string_view key, const char* what) {
        if (error_.empty()) error_ = fmt::format("field \"{}.{}\" must be {}", where_, key, what);
        return false;
    }
    bool read(std::string_view key, const Json& v, int64_t& out) {
        if (v.is_number_integer()) return out = v.get<int64_t>(), true;
        // A float counts as an integer only when it converts back exactly: 3.0 gives 3, while 3.5
        // is rejected.
        if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())))
            return out = static_cast<int64_t>(v.get<double>()), true;
        return bad(key, "an integer");
    }
    bool read(std::string_view key, const Json& v, double& out) {
        if (!v.is_number()) return bad(key, "a number");
        return out = v.get<double>(), true;
    }
    bool read(std::string_view key, const Json& v, bool& out) {
        if (!v.is_boolean()) return bad(key, "a boolean");
        return out = v.get<bool>(), true;
    }
    bool read(std::string_view key, const Json& v, std::string& out) {
        if (!v.is_string()) return bad(key, "a string");
        return out = v.get<std::string>(), true;
    }

    const Json& o_;
    // This is a view, so the name given to the constructor must outlive the Fields object.
    std::string_view where_;
    std::string error_;
};

template <class Record>
void bindRecord(Fields& f, Record& record) {
    backup::forEachColumn(record, [&f](std::string_view name, auto& member) { f.get(name, member); });
}

bool isRfc3339(const std::string& text) {
    // The text must be a full date, then T or t, then a time with an optional fraction, then Z, z
    // or a ±hh:mm offset; nothing else may surround it.
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
    return std::regex_match(text, form);
}

backup::Table tableOf(std::string_view member) {
    // Any member other than domains and mailboxes maps to aliases.
    return member == backup::kTableMembers[backup::kDomains]     ? backup::kDomains
           : member == backup::kTableMembers[backup::kMailboxes] ? backup::kMailboxes
                                                                 : backup::kAliases;
}

}  // namespace

namespace backup {

void appendRecordText(std::string& out, const BackupDomain& d) {
    JsonRecordText text(out);
    writeRecord(text, d);
}

void appendRecordText(std::string& out, const BackupMailbox& m) {
    JsonRecordText text(out);
    writeRecord(text, m);
}

void appendRecordText(std::string& out, const BackupAlias& a) {
    JsonRecordText text(out);
    writeRecord(text, a);
}

std::string documentHead(int64_t schemaVersion, std::string_view generatedAt) {
    // The object is left open with no closing brace, so the caller can append the table arrays and
    // close it.
    return fmt::format("{{\"schema_version\":{},\"generated_at\":{}", schemaVersion,
                       jsonText(Json(std::string(generatedAt))));
}

Result<void> readDocument(std::string_view body, DocumentReading& reading, const RecordSink& sink) {
    JsonElementReader reader;
    // A repeated member opens a new array: the count grows and the record count and error are
    // reset, so only the latest array's state is kept.
    reader.arrayOpened = [&](std::string_view member) {
        Table t = tableOf(member);
        TableReading& table = reading.tables[t];
        ++table.arrays;
        table.records = 0;
        table.error.clear();
        reading.arrayOrder.push_back(t);
    };
    reader.element = [&](std::string_view member, Json& entry) {
        Table t = tableOf(member);
        TableReading& table = reading.tables[t];
        // After the first bad element of an array, the rest of that array is skipped.
        if (!table.error.empty()) return;
        if (!entry.is_object()) {
            table.error = fmt::format("field \"{}\" must be an array of objects", member);
            return;
        }
        ++table.records;
        Fields f(entry, member);
        // take receives the array number so the sink can tell records of a replaced array from
        // those of the current one.
        auto bind = [&](auto record, const auto& take) {
            bindRecord(f, record);
            if (!f.error().empty()) return void(table.error = f.error());
            if (take) take(record, table.arrays);
        };
        if (t == kDomains) bind(BackupDomain{}, sink.domain);
        else if (t == kMailboxes) bind(BackupMailbox{}, sink.mailbox);
        else bind(BackupAlias{}, sink.alias);
    };
    auto parsed = parseClientJsonStreaming(body, {kTableMembers[0], kTableMembers[1], kTableMembers[2]}, reader);
    if (!parsed) return std::unexpected(parsed.error());
    Json& root = *parsed;
    if (!root.is_object()) return fail("request body must be a JSON object");
    Fields top(root, "snapshot");
    top.get("schema_version", reading.schema_version);
    top.get("generated_at", reading.generated_at);
    if (!top.error().empty()) return fail(top.error());
    // An absent or null generated_at is accepted; any other value must match the RFC 3339 form.
    if (root.contains("generated_at") && !root["generated_at"].is_null() && !isRfc3339(reading.generated_at))
        return fail("field \"generated_at\" must be an RFC 3339 time");
    for (size_t t = 0; t < kTableMembers.size(); ++t) {
        TableReading& table = reading.tables[t];
        auto it = root.find(std::string(kTableMembers[t]));
        // Only the member's final value decides. An array counts, and only then is its stored
        // error reported. A missing or null member counts as no records, and any other type is an
        // error.
        table.counts = it != root.end() && it->is_array();
        if (!table.counts) {
            table.records = 0;
            if (it != root.end() && !it->is_null()) return failf("field \"{}\" must be an array", kTableMembers[t]);
            continue;
        }
        if (!table.error.empty()) return fail(table.error);
    }
    return {};
}

}  // namespace backup

OrderedJson toJson(const BackupSnapshot& s) {
    auto arrayOrNull = [](const auto& records) {
        // An empty table is written as null, not as [].
        if (records.empty()) return OrderedJson(nullptr);
        OrderedJson list = OrderedJson::array();
        for (const auto& r : records) list.push_back(backupRecordJson(r));
        return list;
    };
    OrderedJson j;
    j["schema_version"] = s.schema_version;
    j["generated_at"] = s.generated_at;
    j["domains"] = arrayOrNull(s.domains);
    j["mailboxes"] = arrayOrNull(s.mailboxes);
    j["aliases"] = arrayOrNull(s.aliases);
    return j;
}

Result<BackupSnapshot> bindBackupSnapshot(std::string_view body) {
    BackupSnapshot s;
    // filling[t] holds the array number whose records the vector for table t currently holds.
    std::array<int, 3> filling{};  // the array whose records each vector holds
    auto keep = [&filling](auto& records, backup::Table t) {
        return [&records, &slot = filling[t]](auto& record, int array) {
            // The first record of a newer array discards the records of the earlier one.
            if (array != slot) records.clear(), slot = array;
            records.push_back(std::move(record));
        };
    };
    backup::RecordSink sink{keep(s.domains, backup::kDomains), keep(s.mailboxes, backup::kMailboxes),
                            keep(s.aliases, backup::kAliases)};
    backup::DocumentReading reading;
    if (auto read = backup::readDocument(body, reading, sink); !read) return std::unexpected(read.error());
    s.schema_version = reading.schema_version;
    s.generated_at = std::move(reading.generated_at);
    // Records of an array that a repeated member replaced do not count.
    auto drop = [&](auto& records, backup::Table t) {
        const auto& table = reading.tables[t];
        // Records are also dropped when the last array was empty or the member ended as a
        // non-array. For example, domains [a] followed by domains [] gives arrays 2 while filling
        // stays 1, so a is cleared.
        if (!table.counts || filling[t] != table.arrays) records.clear();
    };
    drop(s.domains, backup::kDomains), drop(s.mailboxes, backup::kMailboxes), drop(s.aliases, backup::kAliases);
    return s;
}

}  // namespace twql::store
