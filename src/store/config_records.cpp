#include "store/config_records.h"

#include <charconv>

namespace twql::store {

namespace {

// Column counts of the tables and views behind the records; a field left out of a list
// would otherwise silently vanish from the JSON and from the UPDATE.
template <class Record>
constexpr size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(RecordFields<Record>::list)>>;
static_assert(kFieldCount<GlobalConfig> == 15);
static_assert(kFieldCount<DomainDefaults> == 13);
static_assert(kFieldCount<MailboxDefaults> == 16);
static_assert(kFieldCount<DomainOverrides> == 12);
static_assert(kFieldCount<MailboxOverrides> == 14);
static_assert(kFieldCount<EffectiveDomainConfig> == 16);
static_assert(kFieldCount<EffectiveMailboxConfig> == 27);

// The double whose shortest text is the float's shortest text, so the JSON writer shows
// the value as it was entered.
double widenForJson(float value) {
    std::string text = floatText(value);
    double wide = 0;
    std::from_chars(text.data(), text.data() + text.size(), wide);
    return wide;
}

void put(OrderedJson& j, std::string_view key, int64_t v) { j[std::string(key)] = v; }
void put(OrderedJson& j, std::string_view key, bool v) { j[std::string(key)] = v; }
void put(OrderedJson& j, std::string_view key, const std::string& v) { j[std::string(key)] = v; }
void put(OrderedJson& j, std::string_view key, float v) { j[std::string(key)] = widenForJson(v); }
void put(OrderedJson& j, std::string_view key, const DbTimestamp& v) { j[std::string(key)] = v.rfc3339; }

template <class T>
void put(OrderedJson& j, std::string_view key, const std::optional<T>& v) {
    if (v) put(j, key, *v);  // NULL: the key is left out
}

template <class Record>
OrderedJson recordJson(const Record& r) {
    OrderedJson j = OrderedJson::object();  // a record without values is {}, not null
    forEachField<Record>([&](const auto& f) { put(j, f.name, r.*f.member); });
    return j;
}

}  // namespace

std::string floatText(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, ec == std::errc() ? end : buf);
}

OrderedJson toJson(const GlobalConfig& r) { return recordJson(r); }
OrderedJson toJson(const DomainDefaults& r) { return recordJson(r); }
OrderedJson toJson(const MailboxDefaults& r) { return recordJson(r); }
OrderedJson toJson(const DomainOverrides& r) { return recordJson(r); }
OrderedJson toJson(const MailboxOverrides& r) { return recordJson(r); }
OrderedJson toJson(const EffectiveDomainConfig& r) { return recordJson(r); }
OrderedJson toJson(const EffectiveMailboxConfig& r) { return recordJson(r); }

}  // namespace twql::store
