// The model-provider simulator started from a test: a scripted answer streams to the
// program's HTTP client in each provider's format, the request is recorded with its headers,
// and its faults reach the client as statuses and broken bodies.
#include "support/provider_sim.hpp"

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net_test.hpp"

namespace velor::net {
namespace {

using namespace testing;
using nlohmann::json;

struct Streamed {
    int status = 0;
    std::string content_type;
    std::optional<std::string> retry_after;
    std::string body;
    std::size_t chunks = 0;
    std::optional<NetError> body_error;
};

class ProviderSimulatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new test::ProviderSimulator(test::ProviderSimulator::start());
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(sim_->stop(), 0);
        delete sim_;
    }
    void SetUp() override { sim_->reset(); }

    NetResult<Streamed> post(const std::string& path, Headers headers, const json& body) {
        headers.emplace_back("Content-Type", "application/json");
        Request request{.method = "POST",
                        .url = sim_->url() + path,
                        .headers = std::move(headers),
                        .body = body.dump()};
        auto client = HttpClient::build({});
        if (!client.ok())
            return client.error();
        return run_async(rt_, [](HttpClient c, Request r) -> asio::awaitable<NetResult<Streamed>> {
            VELOR_NET_CO_TRY(auto response, co_await c.send(std::move(r)));
            Streamed out;
            out.status = response.status;
            out.content_type = std::string(response.header("content-type").value_or(""));
            if (auto after = response.header("retry-after"))
                out.retry_after = std::string(*after);
            auto read = co_await response.for_each_chunk([&](std::string_view chunk) {
                ++out.chunks;
                out.body += chunk;
                return true;
            });
            if (!read.ok())
                out.body_error = read.error();
            co_return out;
        }(std::move(*client), std::move(request)));
    }

    static test::ProviderSimulator* sim_;
    runtime::Runtime rt_{2};
};

test::ProviderSimulator* ProviderSimulatorTest::sim_;

const json kAnswer = {
    {"text", "Three pods run."},
    {"toolCalls", json::array({{{"name", "list_resources"}, {"arguments", {{"kind", "Pod"}}}}})},
    {"usage", {{"input", 12}, {"output", 3}}}};

TEST_F(ProviderSimulatorTest, StreamsAScriptedAnswerInEachProviderFormat) {
    struct Case {
        const char* name;
        std::string path;
        Headers headers;
        std::string key_header, key_value;
        std::vector<std::string> markers;
    } cases[] = {
        {"openai",
         "/v1/chat/completions",
         {{"Authorization", "Bearer sk-o"}},
         "authorization",
         "Bearer sk-o",
         {R"("content":"Three )", R"("name":"list_resources")", R"("finish_reason":"tool_calls")",
          "data: [DONE]\n\n"}},
        {"openai-compatible",
         "/compat/v1/chat/completions",
         {{"Authorization", "Bearer sk-c"}},
         "authorization",
         "Bearer sk-c",
         {R"("arguments":"{\"kind)", "data: [DONE]\n\n"}},
        {"anthropic",
         "/v1/messages",
         {{"x-api-key", "sk-a"}, {"anthropic-version", "2023-06-01"}},
         "x-api-key",
         "sk-a",
         {"event: content_block_delta\ndata: ", R"("type":"text_delta","text":"Three )",
          R"("type":"tool_use")", R"("type":"input_json_delta")", R"("stop_reason":"tool_use")",
          "event: message_stop\n"}},
        {"gemini",
         "/v1beta/models/gemini-x:streamGenerateContent?alt=sse",
         {{"x-goog-api-key", "g-k"}},
         "x-goog-api-key",
         "g-k",
         {R"("parts":[{"text":"Three )",
          R"("functionCall":{"name":"list_resources","args":{"kind":"Pod"}})", "\r\n\r\n",
          R"("finishReason":"STOP")"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->reset();
        sim_->queue(kAnswer);
        auto streamed = post(c.path, c.headers, {{"model", "m-1"}, {"stream", true}});
        ASSERT_NET_OK(streamed);
        EXPECT_EQ(streamed->status, 200);
        EXPECT_TRUE(streamed->content_type.starts_with("text/event-stream"));
        EXPECT_FALSE(streamed->body_error);
        for (const auto& marker : c.markers)
            EXPECT_NE(streamed->body.find(marker), std::string::npos) << marker << "\n"
                                                                      << streamed->body;
        auto recorded = sim_->requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["headers"][c.key_header], c.key_value);
        EXPECT_EQ(recorded[0]["body"]["model"], "m-1");
    }
}

json with_faults(const json& faults) {
    json answer = kAnswer;
    answer.update(faults);
    return answer;
}

TEST_F(ProviderSimulatorTest, FaultsReachTheClient) {
    sim_->queue(json::array({{{"status", 429}, {"message", "Slow down."}, {"retryAfter", 9}},
                             with_faults({{"cutAfter", 3}}),
                             with_faults({{"chunkBytes", 5}, {"crlf", true}})}));
    const Headers auth{{"Authorization", "Bearer k"}};
    const json body{{"model", "m"}, {"stream", true}};

    auto limited = post("/v1/chat/completions", auth, body);
    ASSERT_NET_OK(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->retry_after, "9");
    EXPECT_EQ(json::parse(limited->body)["error"]["message"], "Slow down.");

    auto cut = post("/v1/chat/completions", auth, body);
    ASSERT_NET_OK(cut);
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->body_error) << cut->body;
    EXPECT_EQ(cut->body.find("[DONE]"), std::string::npos);

    auto split = post("/v1/chat/completions", auth, body);
    ASSERT_NET_OK(split);
    EXPECT_FALSE(split->body_error);
    EXPECT_NE(split->body.find("data: [DONE]\r\n\r\n"), std::string::npos);
    EXPECT_EQ(split->body.find("\n\n"), std::string::npos);
}

TEST_F(ProviderSimulatorTest, RequiredKeysRefuseOthersInTheProviderFormat) {
    sim_->require_keys({"sk-right"});
    sim_->queue(kAnswer);
    auto refused =
        post("/v1/messages", {{"x-api-key", "sk-wrong"}}, {{"model", "m"}, {"stream", true}});
    ASSERT_NET_OK(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(json::parse(refused->body)["error"]["type"], "authentication_error");
    auto taken =
        post("/v1/messages", {{"x-api-key", "sk-right"}}, {{"model", "m"}, {"stream", true}});
    ASSERT_NET_OK(taken);
    EXPECT_EQ(taken->status, 200);
}

} // namespace
} // namespace velor::net
