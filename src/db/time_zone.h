// The rules of the time zone a database session runs in, so that the zone-less TIMESTAMP
// and DATE values the server writes in its local time can be turned into true instants.
// Rules come from the system's zone database (the same files PostgreSQL reads on this
// host) or from a POSIX TZ text ("<+05:30>-05:30", "EST5EDT,M3.2.0,M11.1.0").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::db {

class TimeZone {
public:
    // Loads a zone by the name the server reports in its TimeZone setting.
    static Result<std::shared_ptr<const TimeZone>> load(std::string_view name);
    static std::shared_ptr<const TimeZone> utc();

    const std::string& name() const { return name_; }

    // Seconds east of UTC in force at the instant (seconds since the epoch).
    int offsetAt(int64_t instant) const;

    // The instant at which the zone's clocks read `local` (seconds since the epoch of the
    // local reading). As the server does: a reading that occurs twice (clocks set back)
    // takes the offset in force after the change; one that never occurs (clocks set
    // forward) takes the offset in force before it.
    int64_t fromLocal(int64_t local) const;

    // A rule after the last listed transition (or the whole rule for a POSIX text).
    struct Rule {
        int stdOffset = 0;
        std::optional<int> dstOffset;  // no daylight saving time when empty
        // Start and end of daylight saving time: kind 'M' (month, week, weekday), 'J'
        // (day 1..365 without leap days) or 'D' (day 0..365); `time` seconds of local time.
        struct When {
            char kind = 'M';
            int month = 0, week = 0, day = 0;
            int time = 7200;
        };
        When start, end;
    };

private:
    int ruleOffset(int64_t instant) const;

    std::string name_;
    std::vector<int64_t> transitions_;  // ascending
    std::vector<int> offsets_;          // offset from each transition on
    int initialOffset_ = 0;             // before the first transition
    std::optional<Rule> rule_;
};

// Parses a POSIX TZ text; nothing when it is not one.
std::optional<TimeZone::Rule> parsePosixZone(std::string_view text);

// The zone of the database's sessions as a session last reported it; UTC until then.
// For readers that have only a value's text; rows read through a QueryResult carry the
// zone of their own session.
std::shared_ptr<const TimeZone> databaseTimeZone();
void setDatabaseTimeZone(std::shared_ptr<const TimeZone> zone);

}  // namespace twql::db
