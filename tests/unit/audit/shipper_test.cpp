/*
 * Tests the shipper that reads the audit log and sends it to an Elasticsearch or Loki sink.
 * next_pause and the cursor helpers are checked as pure functions first. ShipperTest then runs
 * single passes of run_ship_pass against a FakeSink, with the sink settings saved in the Velor
 * folder and a cursor in the audit folder that records a file identity and a byte offset. Each
 * pass returns a PassOutcome whose kind and more flag decide the next pause. ShipperLoopTest runs
 * the whole ship_audit_log task and drives its sleeps through a manual clock.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/log_files.hpp"
#include "audit/shipper.hpp"
#include "audit/steps.hpp"
#include "audit_fixture.hpp"
#include "common/sha256.hpp"
#include "platform/secret_store.hpp"
#include "runtime/task.hpp"

namespace velor::audit {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = PassOutcome::Kind;
using test::append_text;
using test::entry_line;
using test::entry_lines;
using test::sample_entry;
using test::write_text;

// Idle and finished passes wait 30s and a pass that left more to send waits 1s. A failed pass
// doubles the previous pause up to 600s: 30 gives 60, 120, 240, 480, then 960 is capped to 600.
TEST(ShipperPause, FollowsTheOutcome) {
    PassOutcome idle{Kind::idle, false, std::nullopt};
    PassOutcome more{Kind::delivered, true, std::nullopt};
    PassOutcome done{Kind::delivered, false, std::nullopt};
    PassOutcome failed{Kind::failed, false, AppError::make(ErrorCode::connection, "x")};
    EXPECT_EQ(next_pause(idle, 1s), 30s);
    EXPECT_EQ(next_pause(more, 30s), 1s);
    EXPECT_EQ(next_pause(done, 1s), 30s);
    // A sink that keeps failing, from the first 30-second pause on.
    std::vector<runtime::Duration> pauses;
    runtime::Duration pause = 30s;
    for (int i = 0; i < 7; ++i)
        pauses.push_back(pause = next_pause(failed, pause));
    EXPECT_EQ(pauses, (std::vector<runtime::Duration>{60s, 120s, 240s, 480s, 600s, 600s, 600s}));
    EXPECT_EQ(next_pause(failed, 1s), 30s); // after a short pause the back-off starts over
}

// The file may be null in the cursor. Any malformed text is rejected: a wrong type, a missing
// offset, or an offset that is negative or not a whole number.
TEST(ShipperCursor, CompactFormAndTolerantReading) {
    EXPECT_EQ(cursor_json({"abc", 42}), R"({"file":"abc","offset":42})");
    EXPECT_EQ(cursor_json({std::nullopt, 0}), R"({"file":null,"offset":0})");
    EXPECT_EQ(parse_cursor(R"({"file":"abc","offset":42})"), (Cursor{"abc", 42}));
    for (const char* bad : {"", "{", "[]", R"({"file":1,"offset":2})", R"({"file":"a"})",
                            R"({"file":"a","offset":-1})", R"({"file":"a","offset":1.5})"})
        EXPECT_FALSE(parse_cursor(bad)) << bad;
}

class ShipperTest : public ::testing::Test {
protected:
    // Puts the manual clock and the runtime's blocking pool into the options, so passes run on the
    // test runtime and stamp times from the injected clock.
    ShipperTest() {
        options_.clock = &clock_;
        options_.pool = &runtime_.blocking_pool();
        options_.request_timeout = 5s;
    }

    fs::path velor() const { return temp_.path() / "Velor"; }
    fs::path folder() const { return velor() / "audit"; }
    fs::path current() const { return folder() / "audit.jsonl"; }

    void use_elasticsearch(SinkAuth auth = NoAuth{}, bool enabled = true) {
        SinkConfig config{enabled, ElasticsearchTarget{fake_.url("http", "/"), "audit"}, auth};
        ASSERT_TRUE(save_sink_config(velor(), config).ok());
    }
    void use_loki(std::map<std::string, std::string> labels) {
        // The base URL ends in a double slash, yet the Loki test still finds its request at
        // /loki/api/v1/push.
        SinkConfig config{true, LokiTarget{fake_.url("http", "//"), std::move(labels)}, NoAuth{}};
        ASSERT_TRUE(save_sink_config(velor(), config).ok());
    }
    void append(int count, int first = 0) {
        for (int i = first; i < first + count; ++i)
            ASSERT_TRUE(append_audit_entry(log_, sample_entry("e" + std::to_string(i))).ok());
    }
    // Runs one pass to completion on the fixture's runtime and returns its outcome.
    PassOutcome pass() { return test::run_coroutine(runtime_, run_ship_pass(sink_, options_)); }
    // documents() counts the documents the fake keeps, where a resent id replaces the stored one,
    // while sent() counts every request, including ones that failed.
    std::size_t documents() { return fake_.store()["documents"].size(); }
    std::size_t sent() { return fake_.requests().size(); }
    std::optional<Cursor> cursor() { return read_cursor(folder()); }

    test::TempFolder temp_;
    test::FakeSink fake_;
    runtime::Runtime runtime_{2, 2};
    runtime::ManualClock clock_;
    ShipperOptions options_;
    std::shared_ptr<platform::MemorySecretStore> store_ =
        std::make_shared<platform::MemorySecretStore>();
    // The settings file lives in the Velor folder, the cursor in the audit folder, and any
    // credential sits under audit-sink in the in-memory store that tests can fill or break.
    AuditSink sink_{velor(), folder(), platform::SecretEntry(store_, "audit-sink")};
    AuditLog log_{folder()};
};

// 1200 entries go out as 500, 500 and 200. Only the last pass reports no more work, because it
// reached the end of the newest file, and a fourth pass finds nothing.
TEST_F(ShipperTest, ShipsInBatchesOf500WithFixedIds) {
    use_elasticsearch();
    append(1200);
    auto first = pass();
    EXPECT_EQ(first.kind, Kind::delivered);
    EXPECT_TRUE(first.more);
    EXPECT_EQ(documents(), 500u);
    EXPECT_TRUE(pass().more);
    auto last = pass();
    EXPECT_EQ(last.kind, Kind::delivered);
    EXPECT_FALSE(last.more); // audit.jsonl is the newest file
    EXPECT_EQ(documents(), 1200u);
    EXPECT_EQ(pass().kind, Kind::idle);

    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/_bulk");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/x-ndjson");
    auto first_line = entry_line(sample_entry("e0"));
    first_line.pop_back();
    // The first line of the bulk body is the action line, and its _id is the hash of the entry
    // line without its line feed.
    auto action = json::parse(test::split_first_line(requests[0]["body"].get<std::string>()));
    EXPECT_EQ(action,
              json({{"index", {{"_index", "audit"}, {"_id", common::sha256_hex(first_line)}}}}));
    // Every stored document's id is the hash of its own source, so a resent line always gets the
    // same id.
    for (const auto& document : fake_.store()["documents"])
        EXPECT_EQ(document["id"], common::sha256_hex(document["source"].get<std::string>()));

    auto status = sink_.status();
    EXPECT_EQ(status.shipped, 1200u);
    EXPECT_EQ(status.last_ok, "2024-01-01T00:00:00Z"); // the injected clock
    EXPECT_FALSE(status.last_error);
    EXPECT_EQ(cursor()->offset, fs::file_size(current()));
    EXPECT_EQ(cursor()->file, audit_file_identity(current()));
}

// Three entries are shipped, then two more (e3, e4) are appended before a rotation and two more
// (e5, e6) after it. The cursor still names the rotated file, so its rest goes first.
TEST_F(ShipperTest, FollowsTheCursorAcrossRotation) {
    use_elasticsearch();
    append(3);
    ASSERT_EQ(pass().kind, Kind::delivered);
    append(2, 3);
    ASSERT_FALSE(rotate_audit_log(folder()));
    append(2, 5);

    // The rest of the file that became audit.1.jsonl comes first.
    auto rest = pass();
    EXPECT_EQ(rest.kind, Kind::delivered);
    EXPECT_TRUE(rest.more);
    EXPECT_EQ(documents(), 5u);
    // Then the cursor moves to audit.jsonl without a request.
    auto moved = pass();
    EXPECT_EQ(moved.kind, Kind::delivered);
    EXPECT_TRUE(moved.more);
    EXPECT_EQ(sent(), 2u);
    EXPECT_EQ(cursor(), (Cursor{audit_file_identity(current()), 0}));
    // Then its lines.
    EXPECT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 7u);
    EXPECT_EQ(pass().kind, Kind::idle);
    EXPECT_EQ(sink_.status().shipped, 7u);
}

TEST_F(ShipperTest, WaitsForTheLineFeedAndCountsBlankLines) {
    use_elasticsearch();
    fs::create_directories(folder());
    auto a = entry_line(sample_entry("a"));
    auto b = entry_line(sample_entry("b"));
    write_text(current(), a + "\n  \n" + b.substr(0, 30));
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 1u);
    // a already ends in a line feed, so the added "\n" and "  \n" are a blank line and a line of
    // spaces: 1 plus 3 bytes past a. The 30-byte tail without a line feed is left for later.
    EXPECT_EQ(cursor()->offset, a.size() + 4); // the blank lines count, the cut line does not

    EXPECT_EQ(pass().kind, Kind::idle);
    append_text(current(), b.substr(30));
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 2u);
}

TEST_F(ShipperTest, DamagedLinesAreSkippedNotStuck) {
    use_elasticsearch();
    fs::create_directories(folder());
    auto bad = entry_line(sample_entry("badname"));
    bad.replace(bad.find("badname"), 7, "bad\xff");
    write_text(current(),
               entry_line(sample_entry("a")) + "{\"broken\n" + bad + entry_line(sample_entry("b")));
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 2u);
    // Lines that cannot be read are passed over, but the cursor still moves to the end of the
    // file, so they are never read again.
    EXPECT_EQ(cursor()->offset, fs::file_size(current()));
}

TEST_F(ShipperTest, RestartsAFileWhenTheCursorLiesBeyondIt) {
    use_elasticsearch();
    append(2);
    // An offset past the end of a file restarts that file at 0 and resends it.
    ASSERT_TRUE(write_cursor(folder(), {audit_file_identity(current()), 1'000'000}).ok());
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 2u);
    // A cursor naming no listed file starts at the oldest file.
    ASSERT_TRUE(write_cursor(folder(), {std::string(64, 'f'), 5}).ok());
    ASSERT_EQ(pass().kind, Kind::delivered);
    // Four indexing operations happened in all (2 plus 2), while documents() stays at 2 because
    // the resent lines carry the same ids.
    EXPECT_EQ(fake_.store()["indexed"], 4); // sent again, replacing the same documents
    EXPECT_EQ(documents(), 2u);
}

TEST_F(ShipperTest, RetriesAreFreeOfDuplicates) {
    use_elasticsearch();
    append(3);
    // The sink stores the batch but the answer is lost: the whole batch is sent again.
    fake_.script(json::array({{{"status", 503}, {"apply", true}}}));
    auto failed = pass();
    ASSERT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.error->message(), "The audit sink answered 503 Service Unavailable.");
    EXPECT_EQ(sink_.status().last_error, "The audit sink answered 503 Service Unavailable.");
    EXPECT_FALSE(cursor());
    EXPECT_EQ(sink_.status().shipped, 0u);

    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(fake_.store()["indexed"], 6);
    EXPECT_EQ(documents(), 3u);
    EXPECT_FALSE(sink_.status().last_error);
    EXPECT_EQ(sink_.status().shipped, 3u);
}

TEST_F(ShipperTest, RejectedItemsAreSkippedTransientOnesRetried) {
    use_elasticsearch();
    append(3);
    // An entry the index refuses for good is logged and skipped.
    fake_.script(json::array({{{"itemErrors", {{"1", {{"status", 400}}}}}}}));
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 2u);
    EXPECT_FALSE(sink_.status().last_error);
    EXPECT_EQ(cursor()->offset, fs::file_size(current()));

    // A refusal the cluster may lift later (429) keeps the cursor and fails the pass.
    append(2, 3);
    auto before = cursor();
    fake_.script(
        json::array({{{"itemErrors",
                       {{"0", {{"status", 429}, {"type", "es_rejected_execution_exception"}}}}}}}));
    auto failed = pass();
    ASSERT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.error->message(), "Elasticsearch refused some audit entries.");
    EXPECT_NE(failed.error->detail().value_or("").find("429"), std::string::npos);
    EXPECT_EQ(sink_.status().last_error, "Elasticsearch refused some audit entries.");
    EXPECT_EQ(cursor(), before);
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 4u);
}

TEST_F(ShipperTest, LokiStreamLabelsAndTimeStamps) {
    use_loki({{"app", "custom"}, {"env", "prod"}});
    fs::create_directories(folder());
    write_text(current(), entry_line(sample_entry("timed", "2025-03-04T10:15:30.5Z")) +
                              entry_line(sample_entry("untimed", "yesterday")));
    // The first answer is a 500 even though the fake stored the lines, so the second pass resends
    // them.
    fake_.script(json::array({{{"status", 500}, {"apply", true}}})); // stored, answer lost
    ASSERT_EQ(pass().kind, Kind::failed);
    ASSERT_EQ(pass().kind, Kind::delivered);

    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/loki/api/v1/push");
    EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");
    auto body = json::parse(requests[1]["body"].get<std::string>());
    auto stream = body["streams"].at(0);
    // The configured app label is replaced by velor, while other labels pass through unchanged.
    EXPECT_EQ(stream["stream"], json({{"app", "velor"}, {"env", "prod"}}));
    // The entry's own time is sent in nanoseconds. The entry whose time reads "yesterday" gets the
    // clock's time instead, the same instant the Elasticsearch test saw as last_ok.
    EXPECT_EQ(stream["values"].at(0).at(0), "1741083330500000000");
    EXPECT_EQ(stream["values"].at(1).at(0), "1704067200000000000"); // the clock's time
    auto line = entry_line(sample_entry("timed", "2025-03-04T10:15:30.5Z"));
    line.pop_back();
    EXPECT_EQ(stream["values"].at(0).at(1), line);
    EXPECT_EQ(fake_.store()["loki"].size(), 2u); // the retry added no copies
}

// Basic auth with no stored credential fails with a keyring error before any request. Once the
// secret is stored, the request carries an authorization header.
TEST_F(ShipperTest, MissingCredentialSendsNothing) {
    use_elasticsearch(BasicAuth{"shipper"});
    append(1);
    auto failed = pass();
    ASSERT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.error->code(), ErrorCode::keyring);
    EXPECT_EQ(sink_.status().last_error, "The audit sink credential is missing.");
    EXPECT_EQ(sent(), 0u);

    ASSERT_TRUE(store_->set("audit-sink", "pw").ok());
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_TRUE(fake_.requests()[0]["headers"].contains("authorization"));
}

// Neither a missing settings file nor a disabled sink sends anything or writes a cursor.
TEST_F(ShipperTest, IdleWithoutSettingsOrWhenDisabled) {
    append(1);
    EXPECT_EQ(pass().kind, Kind::idle);
    use_elasticsearch(NoAuth{}, false);
    EXPECT_EQ(pass().kind, Kind::idle);
    EXPECT_EQ(sent(), 0u);
    EXPECT_FALSE(cursor());
}

// The cursor path is a non-empty folder, so saving the cursor fails after the batch has gone out.
// The pass fails with a "cursor: " detail and shipped stays 0, and the next pass resends under the
// same ids.
TEST_F(ShipperTest, UnwritableCursorResendsLater) {
    use_elasticsearch();
    append(2);
    fs::create_directories(folder() / "shipped.cursor" / "x");
    auto failed = pass();
    ASSERT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.error->message(), "The audit sink settings could not be saved or read.");
    EXPECT_EQ(failed.error->detail().value_or("").rfind("cursor: ", 0), 0u);
    EXPECT_EQ(sink_.status().shipped, 0u);
    fs::remove_all(folder() / "shipped.cursor");
    ASSERT_EQ(pass().kind, Kind::delivered);
    EXPECT_EQ(documents(), 2u);
}

TEST_F(ShipperTest, ABatchNeverMixesTwoFiles) {
    append(2);
    auto listed = list_audit_files(folder(), current());
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_FALSE(rotate_audit_log(folder()));
    append(1, 10); // a new audit.jsonl at the listed path
    // The listed entry still holds the identity of the file that was rotated away. The new
    // audit.jsonl at the same path does not match it, so the batch is marked stale and has no
    // lines, and a batch never takes lines from a different file.
    auto batch = read_batch(listed[0], 0, false);
    ASSERT_TRUE(batch.ok());
    EXPECT_TRUE(batch->stale);
    EXPECT_TRUE(batch->lines.empty());
}

// The task itself, driven by the injected clock and the wake-up signal.
class ShipperLoopTest : public ShipperTest {
protected:
    ShipperLoopTest() {
        // Records each pause the loop chooses and wakes pause_number.
        options_.on_pause = [this](runtime::Duration pause) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(pause);
            changed_.notify_all();
        };
    }
    // The wait is bounded at 2000 steps of 5ms, about 10s.
    ~ShipperLoopTest() override {
        // The task uses the fixture's sink and clock: it must be gone before they are.
        task_.abort();
        for (int i = 0; i < 2000 && !task_.is_finished(); ++i)
            std::this_thread::sleep_for(5ms);
    }

    void start() {
        // The deleter does nothing, so the task can share the fixture-owned sink without freeing
        // it. This is why the destructor must stop the task first.
        auto sink = std::shared_ptr<AuditSink>(&sink_, [](AuditSink*) {});
        task_ =
            runtime_.spawn([sink, options = options_] { return ship_audit_log(sink, options); });
    }
    // Waits for the loop to choose its `count`-th pause and go to sleep; gives that pause.
    runtime::Duration pause_number(std::size_t count) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return pauses_.size() >= count; }));
        auto pause = pauses_.size() >= count ? pauses_[count - 1] : runtime::Duration(0);
        lock.unlock();
        EXPECT_TRUE(clock_.wait_for_sleepers(1));
        return pause;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<runtime::Duration> pauses_;
    runtime::Task task_;
};

TEST_F(ShipperLoopTest, DrainsABacklogOneSecondApartThenPolls) {
    use_elasticsearch();
    append(1200);
    start();
    // The loop's first sleep is 30s, so advancing 29s must not send anything yet.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(29s);
    EXPECT_EQ(sent(), 0u); // the first pass comes 30 seconds after start
    clock_.advance(1s);
    EXPECT_EQ(pause_number(1), 1s);
    EXPECT_EQ(documents(), 500u);
    clock_.advance(1s);
    EXPECT_EQ(pause_number(2), 1s);
    clock_.advance(1s);
    EXPECT_EQ(pause_number(3), 30s);
    EXPECT_EQ(documents(), 1200u);
    EXPECT_EQ(sent(), 3u);
}

TEST_F(ShipperLoopTest, BacksOffWhileFailingAndWakesOnSettings) {
    use_elasticsearch();
    append(1);
    // Three scripted 503 answers make the pauses grow from 30s to 60s, 120s and 240s.
    fake_.script(json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}));
    start();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(30s);
    EXPECT_EQ(pause_number(1), 60s);
    clock_.advance(60s);
    EXPECT_EQ(pause_number(2), 120s);
    clock_.advance(120s);
    EXPECT_EQ(pause_number(3), 240s);
    // New settings give a pass at once; it succeeds and resets the pause.
    sink_.wake_shipper();
    EXPECT_EQ(pause_number(4), 30s);
    EXPECT_EQ(documents(), 1u);
    EXPECT_EQ(sent(), 4u);
}

} // namespace
} // namespace velor::audit
