#include "mailconf/tool_run.h"

#include "core/process.h"
#include "core/strings.h"
#include "mailconf/dry_run.h"

namespace twql::mailconf {

Result<void> run(std::string_view name, const std::vector<std::string>& args, std::chrono::seconds limit) {
    // A dry run changes nothing on the host: the reloads and enables it would make are listed.
    if (DryRunRecord* dry = currentDryRun()) {
        std::string command(name);
        for (const std::string& arg : args) command += " " + arg;
        dry->deferred.push_back(std::move(command));
        return {};
    }
    RunOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.emplace_back(name);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output = OutputMode::Combined;
    options.deadline = Deadline::after(limit);
    auto ran = runTool(options);
    if (ran) return {};

    RunFailure& failure = ran.error();
    Error cause = std::move(failure.error);
    // The runner kills the group when the deadline passes and reports the signal; say why.
    if (options.deadline.expired() && cause.code != kRunExit) {
        cause.message = fmt::format("timed out after {}s", limit.count());
        cause.code = std::string(kRunDeadline);
    }
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    std::string_view output = trimSpace(failure.output);
    std::string text = output.empty() ? fmt::format("{} {}: {}", name, joined, cause.message)
                                      : fmt::format("{} {}: {}: {}", name, joined, cause.message, output);
    return std::unexpected(Error{std::move(text), std::move(cause.code)});
}

}  // namespace twql::mailconf
