// One server without a database, shared by a suite whose endpoints need only stand-in
// tools: PATH holds the stand-ins and the basic system tools, never the host's mail tools.
// Answers come back as (status, parsed body), -1 when there was no answer. Suites run one
// after another, so the derived suites can share the one set of pointers.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace twql::test {

class ToolServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startServer(SystemTools::Basic); }
    // Basic: the stand-ins, then /usr/bin and /bin. None: the stand-ins alone, for a suite
    // whose code under test would otherwise find a host tool the stand-ins do not cover.
    enum class SystemTools { Basic, None };
    static void startServer(SystemTools systemTools) {
        tools = new FakeTools();
        root = new TempDir();
        auto env = baseServerEnv(freePort(), unreachableDatabaseUrl());
        env["PATH"] = tools->dir().string() + (systemTools == SystemTools::Basic ? ":/usr/bin:/bin" : "");
        server = new ServerProcess(*root, env, std::string("# test\n"));
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
    }
    static void TearDownTestSuite() {
        delete server;
        delete root;
        delete tools;
        server = nullptr;
        root = nullptr;
        tools = nullptr;
    }

    static std::pair<int, nlohmann::json> get(const std::string& path) {
        auto r = server->client()->Get(path, authHeaders());
        if (!r) return {-1, {}};
        return {r->status, nlohmann::json::parse(r->body)};
    }
    static std::pair<int, nlohmann::json> post(const std::string& path, const std::string& body) {
        auto r = server->client()->Post(path, authHeaders(), body, "application/json");
        if (!r) return {-1, {}};
        return {r->status, nlohmann::json::parse(r->body)};
    }
    static httplib::Headers authHeaders() { return {{"X-API-Key", "test-api-key"}}; }

    static inline FakeTools* tools = nullptr;
    static inline TempDir* root = nullptr;
    static inline ServerProcess* server = nullptr;
};

}  // namespace twql::test
