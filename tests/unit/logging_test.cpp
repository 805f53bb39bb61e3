/*
 * Tests the logging module in layers: parsing filter directives from the environment, the bounded
 * line queue, the redacting writer, reading file creation times, and then the whole Logger. Logger
 * tests run in a temporary folder with a FakeClock and a creation_time hook that looks up names in
 * created_, so file names, timestamps, date-based sweeps and the file-count limit are all set by
 * the test. Each logger is started, given events, then stopped or flushed before its file is read,
 * because lines reach the file through a writer thread. The last test installs the process-wide
 * logger once and reads whatever files it wrote.
 */
#include "logging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velor::log {
namespace {

namespace chrono = std::chrono;
namespace fs = std::filesystem;

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the string's own
    // buffer. A failure throws, so no test runs without its folder.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velor-logging-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

chrono::year_month_day date(int y, unsigned m, unsigned d) {
    return chrono::year{y} / chrono::month{m} / chrono::day{d};
}

// Builds a UTC instant from a date and a time of day, with microseconds so tests can check the
// six-digit fraction.
chrono::system_clock::time_point at(chrono::year_month_day day, int h, int m, int s, int us = 0) {
    return chrono::sys_days(day) + chrono::hours(h) + chrono::minutes(m) + chrono::seconds(s) +
           chrono::microseconds(us);
}

// UTC now and the local date, set by the test and read by the writer thread.
class FakeClock {
public:
    void set(chrono::system_clock::time_point now) {
        // Stored as atomic microseconds since the epoch, so the writer thread can read the time
        // while the test changes it. Anything finer than a microsecond is dropped.
        micros_ = chrono::duration_cast<chrono::microseconds>(now.time_since_epoch()).count();
    }
    void set_local_date(chrono::year_month_day day) {
        local_days_ = chrono::sys_days(day).time_since_epoch().count();
    }
    chrono::system_clock::time_point now() const {
        return chrono::system_clock::time_point(chrono::microseconds(micros_.load()));
    }
    // Both functions capture this, so the FakeClock must outlive every logger built from it. The
    // fixture's loggers are locals in each test and are gone first.
    LogClock clock() {
        return {[this] { return now(); },
                [this] {
                    return chrono::year_month_day(
                        chrono::sys_days(chrono::days(local_days_.load())));
                }};
    }

private:
    std::atomic<std::int64_t> micros_{0};
    std::atomic<int> local_days_{0};
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text = "old\n") {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so that folder listings can be compared with fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

// getline leaves no empty entry after a final newline, so the line count equals the number of log
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---- filter ----

struct FilterCase {
    const char* name;
    // nullopt means the variable is unset, while an empty string means it is set but empty.
    std::optional<std::string> env;
    Level level;
    std::string target;
    bool passes;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesLikeTheDirectiveList) {
    const auto& c = GetParam();
    const auto filter =
        Filter::from_env(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt);
    EXPECT_EQ(filter.allows(c.level, c.target), c.passes);
}

// The cases show these rules. When the variable is unset, info and above pass everywhere. A bare
// word that is not a level or a digit names a target and allows every level for it. Digits 0 to 5
// map to levels, and 6 is a target. A bad level, a second '=', an empty target, a span directive
// or invalid UTF-8 makes the whole filter fall back to info. The longest matching prefix wins,
// matching is plain string prefix ("velor" covers "velor_lib"), target case matters, level case
// does not, and a later directive for the same target replaces an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Env, FilterTable,
    ::testing::Values(
        FilterCase{"UnsetInfo", std::nullopt, Level::info, "velor_lib", true},
        FilterCase{"UnsetLibraryWarn", std::nullopt, Level::warn, "hyper::client", true},
        FilterCase{"UnsetDebug", std::nullopt, Level::debug, "velor_lib", false},
        FilterCase{"ProgramDebug", "velor_lib=debug", Level::debug, "velor_lib::preferences", true},
        FilterCase{"ProgramDebugNoTrace", "velor_lib=debug", Level::trace, "velor_lib", false},
        FilterCase{"ProgramDebugNoLibraries", "velor_lib=debug", Level::error, "hyper", false},
        FilterCase{"BadLevelMeansInfo", "velor_lib=loud", Level::info, "hyper", true},
        FilterCase{"BadLevelMeansInfoNoDebug", "velor_lib=loud", Level::debug, "velor_lib", false},
        FilterCase{"WordIsTarget", "verbose", Level::error, "velor_lib", false},
        FilterCase{"WordTargetEveryLevel", "verbose", Level::trace, "verbose::x", true},
        FilterCase{"EmptyPassesNothing", "", Level::error, "velor_lib", false},
        FilterCase{"OnlyCommasPassNothing", " , ,", Level::error, "velor_lib", false},
        FilterCase{"AddedModuleTrace", "info,velor_lib::kube=trace", Level::trace,
                   "velor_lib::kube::watch", true},
        FilterCase{"AddedModuleOthersInfo", "info,velor_lib::kube=trace", Level::debug,
                   "velor_lib::preferences", false},
        FilterCase{"MoreSpecificLowers", "velor_lib=trace,velor_lib::kube=warn", Level::info,
                   "velor_lib::kube", false},
        FilterCase{"LessSpecificStill", "velor_lib=trace,velor_lib::kube=warn", Level::info,
                   "velor_lib::desktop", true},
        FilterCase{"LevelAnyCase", "velor_lib=DeBuG", Level::debug, "velor_lib", true},
        FilterCase{"TargetCaseMatters", "VELOR_LIB=debug", Level::error, "velor_lib", false},
        FilterCase{"DigitFour", "velor_lib=4", Level::debug, "velor_lib", true},
        FilterCase{"DigitFourNoTrace", "velor_lib=4", Level::trace, "velor_lib", false},
        FilterCase{"DigitZeroIsOff", "0", Level::error, "velor_lib", false},
        FilterCase{"DigitFiveEverything", "5", Level::trace, "h2", true},
        FilterCase{"OffWord", "OFF", Level::error, "velor_lib", false},
        FilterCase{"DigitSixIsTarget", "6", Level::error, "velor_lib", false},
        FilterCase{"DigitSixAfterEqualsMeansInfo", "velor_lib=6", Level::info, "x", true},
        FilterCase{"TwoEqualsMeansInfo", "velor_lib=debug=x", Level::info, "x", true},
        FilterCase{"EmptyTargetMeansInfo", "=debug", Level::info, "x", true},
        FilterCase{"SpanDirectiveMeansInfo", "velor_lib[watch]=trace", Level::debug, "velor_lib",
                   false},
        FilterCase{"InvalidUtf8MeansInfo", "velor_lib=trace,\xff", Level::debug, "velor_lib",
                   false},
        FilterCase{"SpacesAroundDirectives", " info , velor_lib=debug ", Level::debug, "velor_lib",
                   true},
        FilterCase{"LaterSameTargetWins", "velor_lib=debug,velor_lib=warn", Level::info,
                   "velor_lib", false},
        FilterCase{"PlainPrefix", "velor=trace", Level::trace, "velor_lib", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterTest, ParseReportsTheBadDirectiveAndMaxLevel) {
    // Unlike from_env, parse reports the failing directive instead of falling back to info.
    auto bad = Filter::parse("info,velor_lib=loud");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), ErrorCode::invalid_input);
    EXPECT_EQ(bad.error().detail(), "velor_lib=loud");

    auto good = Filter::parse("warn,velor_lib::kube=debug");
    ASSERT_TRUE(good.ok());
    // max_level is the most verbose level any directive allows, here debug from the module
    // directive. An empty filter gives off.
    EXPECT_EQ(good->max_level(), LevelFilter::debug);
    EXPECT_EQ(Filter::parse("").value().max_level(), LevelFilter::off);
}

// ---- queue and writer ----

TEST(LineQueueTest, FullQueueDropsAndCountsWithoutWaiting) {
    LineQueue queue(3);
    EXPECT_TRUE(queue.push("a"));
    EXPECT_TRUE(queue.push("b"));
    EXPECT_TRUE(queue.push("c"));
    // A full queue refuses a push at once and counts it. Two refused pushes give dropped() of 2.
    EXPECT_FALSE(queue.push("d"));
    EXPECT_FALSE(queue.push("e"));
    EXPECT_EQ(queue.dropped(), 2u);

    std::vector<std::string> batch;
    queue.pop_all(batch);
    EXPECT_EQ(batch, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(queue.push("f")); // room again once the writer took the lines

    queue.close();
    EXPECT_FALSE(queue.push("g"));
    queue.pop_all(batch);
    EXPECT_EQ(batch, (std::vector<std::string>{"f"}));
    // The batch held "f" before this call and is now empty, so pop_all replaces the batch's
    // contents instead of appending to it.
    queue.pop_all(batch);
    EXPECT_TRUE(batch.empty());
}

TEST(RedactingLogWriterTest, QueuesValidRedactedTextAndReportsWholeInput) {
    LineQueue queue(8);
    RedactingLogWriter writer(queue);
    const std::string line = "call Authorization: Bearer abc \xff\xfe token=xyz\n";
    // write reports the full input length, even though the redacted text it queues is a different
    // length.
    EXPECT_EQ(writer.write(line), line.size());
    std::vector<std::string> batch;
    queue.pop_all(batch);
    ASSERT_EQ(batch.size(), 1u);
    // The Authorization value and the token= value are each replaced by [REDACTED], and the two
    // invalid bytes each become U+FFFD.
    EXPECT_EQ(batch[0], "call Authorization: [REDACTED] \uFFFD\uFFFD token=[REDACTED]\n");
}

TEST(FileCreationTimeTest, ReadsTheFileSystem) {
    TempDir dir;
    const auto before = chrono::system_clock::now();
    write_file(dir.path() / "f");
    const auto after = chrono::system_clock::now();
    const auto created = file_creation_time(dir.path() / "f");
    ASSERT_TRUE(created.has_value());
    // File system clocks are coarse: allow a second either way.
    EXPECT_GE(*created, before - chrono::seconds(1));
    EXPECT_LE(*created, after + chrono::seconds(1));
    EXPECT_FALSE(file_creation_time(dir.path() / "missing").has_value());
}

// ---- logger ----

class LoggerTest : public ::testing::Test {
protected:
    // A fixed instant with a non-zero microsecond part, and the same local date, so every line has
    // a known timestamp and file name.
    LoggerTest() {
        clock_.set(at(date(2026, 3, 1), 12, 34, 56, 123456));
        clock_.set_local_date(date(2026, 3, 1));
    }

    LoggerOptions options(std::optional<std::string> filter = std::nullopt) {
        LoggerOptions o;
        o.folder = dir_.path();
        o.filter = std::move(filter);
        o.clock = clock_.clock();
        // Creation times by name; files the test did not date count as just created.
        o.creation_time =
            [this](const fs::path& path) -> std::optional<chrono::system_clock::time_point> {
            auto found = created_.find(path.filename().string());
            return found != created_.end() ? found->second : clock_.now();
        };
        return o;
    }

    // On failure the error is recorded as a test failure and nullptr is returned, so the caller's
    // ASSERT_TRUE(logger) ends the test.
    std::unique_ptr<Logger> start(std::optional<std::string> filter = std::nullopt) {
        auto logger = Logger::start(options(std::move(filter)));
        if (!logger.ok())
            ADD_FAILURE() << logger.error().message() << " "
                          << logger.error().detail().value_or("");
        return logger.ok() ? std::move(logger).value() : nullptr;
    }

    fs::path file(std::string_view name) const { return dir_.path() / name; }

    TempDir dir_;
    FakeClock clock_;
    std::map<std::string, chrono::system_clock::time_point> created_;
};

TEST_F(LoggerTest, WritesTheLineFormat) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto logger = start("trace");
    ASSERT_TRUE(logger);
    logger->event(Level::info, "velor_lib", "Velor started", {{"version", "1.9.0"}});
    logger->event(Level::error, "velor_lib::kube", "failed", {{"cluster", "prod"}, {"code", "7"}});
    logger->event(Level::warn, "h2", "reset", {});
    logger->event(Level::debug, "velor_lib::desktop", "shown", {});
    logger->event(Level::trace, "velor_lib", "tick", {});
    logger->stop();
    // The logger writes only to its file: nothing reaches stdout or stderr.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The format is the timestamp with six-digit microseconds and Z, then the level padded to five
    // characters (hence " INFO" and " WARN"), then target, colon and message, then the fields as
    // key=value. An event with no fields has no trailing space.
    EXPECT_EQ(read_file(file("velor.2026-03-01.log")),
              "2026-03-01T12:34:56.123456Z  INFO velor_lib: Velor started version=1.9.0\n"
              "2026-03-01T12:34:56.123456Z ERROR velor_lib::kube: failed cluster=prod code=7\n"
              "2026-03-01T12:34:56.123456Z  WARN h2: reset\n"
              "2026-03-01T12:34:56.123456Z DEBUG velor_lib::desktop: shown\n"
              "2026-03-01T12:34:56.123456Z TRACE velor_lib: tick\n");
}

// Log lines name clusters, users and hosts: the file is the user's alone.
TEST_F(LoggerTest, TheLogFileIsOwnerOnly) {
    auto logger = start();
    ASSERT_TRUE(logger);
    logger->stop();
    // Only the owner may read and write: mode 0600.
    EXPECT_EQ(fs::status(file("velor.2026-03-01.log")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LoggerTest, FilterDecidesWhatIsWritten) {
    auto logger = start("velor_lib=debug");
    ASSERT_TRUE(logger);
    logger->event(Level::debug, "velor_lib::preferences", "kept", {});
    logger->event(Level::info, "hyper", "dropped", {});
    logger->event(Level::trace, "velor_lib", "dropped", {});
    logger->stop();
    EXPECT_EQ(
        lines_of(read_file(file("velor.2026-03-01.log"))),
        std::vector<std::string>{"2026-03-01T12:34:56.123456Z DEBUG velor_lib::preferences: kept"});

    // The second logger writes nothing and leaves the earlier line in place, so the file is
    // appended to, not truncated.
    auto silent = start("");
    ASSERT_TRUE(silent);
    silent->event(Level::error, "velor_lib", "nothing passes", {});
    silent->stop();
    EXPECT_EQ(lines_of(read_file(file("velor.2026-03-01.log"))).size(), 1u);
}

TEST_F(LoggerTest, SpansPrefixEventsOnTheirThread) {
    auto logger = start();
    ASSERT_TRUE(logger);
    {
        Span outer("watch", {{"cluster", "prod"}, {"kind", "Pod"}});
        Span inner("relist");
        logger->event(Level::info, "velor_lib::kube", "listed", {{"items", "3"}});
        // Spans belong to the thread that opened them: the event from another thread has no
        // prefix.
        std::thread([&] { logger->event(Level::info, "velor_lib", "other thread", {}); }).join();
    }
    logger->event(Level::info, "velor_lib", "after", {});
    logger->stop();
    // The outer span shows its fields in braces and the inner one follows after a colon. The span
    // prefix comes before the target, and it is gone once both spans have closed.
    EXPECT_EQ(read_file(file("velor.2026-03-01.log")),
              "2026-03-01T12:34:56.123456Z  INFO watch{cluster=prod kind=Pod}:relist: "
              "velor_lib::kube: listed items=3\n"
              "2026-03-01T12:34:56.123456Z  INFO velor_lib: other thread\n"
              "2026-03-01T12:34:56.123456Z  INFO velor_lib: after\n");
}

TEST_F(LoggerTest, EveryLineIsRedactedAndValidUtf8) {
    auto logger = start();
    ASSERT_TRUE(logger);
    logger->event(Level::warn, "velor_lib::net", "sent Authorization: Bearer abc.def",
                  {{"token", "xyz"}, {"body", "caf\xe9"}});
    Span span("call", {{"password", "hunter2"}});
    logger->event(Level::info, "velor_lib", "bearer tok123", {});
    logger->stop();
    // Redaction covers the message, a field named token and a span field named password. The
    // lowercase "bearer" is written as "Bearer [REDACTED]". The lone invalid byte in the body
    // becomes U+FFFD.
    EXPECT_EQ(read_file(file("velor.2026-03-01.log")),
              "2026-03-01T12:34:56.123456Z  WARN velor_lib::net: sent Authorization: [REDACTED] "
              "token=[REDACTED] body=caf\uFFFD\n"
              "2026-03-01T12:34:56.123456Z  INFO call{password=[REDACTED]}: velor_lib: "
              "Bearer [REDACTED]\n");
}

TEST_F(LoggerTest, SweepRemovesOldFilesByLocalDate) {
    // Local date 2026-03-10 while UTC is still 03-09: the cut-off is 03-06 (local minus four).
    clock_.set(at(date(2026, 3, 9), 23, 30, 0));
    clock_.set_local_date(date(2026, 3, 10));
    // Only names that match the dated pattern with a valid date, and that are regular files, are
    // candidates for removal. The two dated files before the cut-off go, while the impossible
    // date, the .txt file and the other names stay.
    for (auto name : {"velor.2026-03-01.log", "velor.2026-03-05.log", "velor.2026-03-06.log",
                      "velor.2026-03-09.log", "notes.txt", "velor.backup.log",
                      "velor.2026-02-30.log", "velor.2025-12-31.txt"})
        write_file(file(name));
    fs::create_directory(file("velor.2026-03-02.log")); // removed as a file only: stays

    auto logger = start();
    ASSERT_TRUE(logger);
    logger->event(Level::info, "velor_lib", "today", {});
    logger->stop();

    EXPECT_EQ(entries(dir_.path()),
              (std::vector<std::string>{"notes.txt", "velor.2025-12-31.txt", "velor.2026-02-30.log",
                                        "velor.2026-03-02.log", "velor.2026-03-06.log",
                                        "velor.2026-03-09.log", "velor.backup.log"}));
    // Today's file is named by the UTC date and continues the existing one.
    EXPECT_EQ(read_file(file("velor.2026-03-09.log")),
              "old\n2026-03-09T23:30:00.000000Z  INFO velor_lib: today\n");
}

TEST_F(LoggerTest, FileLimitRemovesOldestByCreationTime) {
    clock_.set(at(date(2026, 3, 10), 8, 0, 0));
    clock_.set_local_date(date(2026, 3, 10));
    // Oldest first; the order differs from the names on purpose.
    const std::vector<std::string> by_age = {"velor.backup.log",     "velor.copy2.log",
                                             "velor.2026-03-09.log", "velor.copy1.log",
                                             "velor.2026-03-07.log", "velor.2026-03-08.log"};
    for (std::size_t i = 0; i < by_age.size(); ++i) {
        write_file(file(by_age[i]));
        // Creation times are one hour apart in by_age order, so index 0 is the oldest.
        created_[by_age[i]] = at(date(2026, 3, 7), 0, 0, 0) + chrono::hours(i);
    }
    // Not counted: a folder, a link to a folder, other names.
    fs::create_directory(file("velor.dir.log"));
    fs::create_directory_symlink(file("velor.dir.log"), file("velor.link.log"));
    write_file(file("notes.log"));
    write_file(file("velor.notes.txt"));

    auto logger = start();
    ASSERT_TRUE(logger);
    logger->stop();

    EXPECT_EQ(
        entries(dir_.path()),
        (std::vector<std::string>{"notes.log", "velor.2026-03-07.log", "velor.2026-03-08.log",
                                  "velor.2026-03-09.log", "velor.2026-03-10.log", "velor.copy1.log",
                                  "velor.dir.log", "velor.link.log", "velor.notes.txt"}));
}

TEST_F(LoggerTest, RestartOnTheSameDayAppends) {
    auto first = start();
    ASSERT_TRUE(first);
    first->event(Level::info, "velor_lib", "first run", {});
    first->stop();
    clock_.set(at(date(2026, 3, 1), 18, 0, 0));
    // The second start is later on the same UTC date, so it reopens the same file and appends to
    // it.
    auto second = start();
    ASSERT_TRUE(second);
    second->event(Level::info, "velor_lib", "second run", {});
    second->stop();
    EXPECT_EQ(read_file(file("velor.2026-03-01.log")),
              "2026-03-01T12:34:56.123456Z  INFO velor_lib: first run\n"
              "2026-03-01T18:00:00.000000Z  INFO velor_lib: second run\n");
}

TEST_F(LoggerTest, MidnightUtcStartsANewFileAndAppliesTheLimit) {
    clock_.set(at(date(2026, 3, 1), 23, 59, 59, 500000));
    // Four old files plus today's make five, which is within the limit at start, so none is
    // removed yet.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "velor.old" + std::to_string(i) + ".log";
        write_file(file(name));
        created_[name] = at(date(2026, 3, 1), 1 + i, 0, 0);
    }
    auto logger = start();
    ASSERT_TRUE(logger);
    logger->event(Level::info, "velor_lib", "before midnight", {});
    // Flushing makes the writer write the first line before the clock moves past midnight.
    logger->flush();
    EXPECT_EQ(entries(dir_.path()).size(), 5u); // four old files and today's

    // The local date stays on the first day, so at the roll-over no file is old enough for the
    // date sweep. Only the count limit removes a file.
    clock_.set(at(date(2026, 3, 2), 0, 0, 0, 500000));
    logger->event(Level::info, "velor_lib", "after midnight", {});
    logger->stop();

    EXPECT_EQ(read_file(file("velor.2026-03-01.log")),
              "2026-03-01T23:59:59.500000Z  INFO velor_lib: before midnight\n");
    EXPECT_EQ(read_file(file("velor.2026-03-02.log")),
              "2026-03-02T00:00:00.500000Z  INFO velor_lib: after midnight\n");
    // At the roll-over five files were there: the oldest went, then the new one was opened.
    EXPECT_EQ(entries(dir_.path()),
              (std::vector<std::string>{"velor.2026-03-01.log", "velor.2026-03-02.log",
                                        "velor.old1.log", "velor.old2.log", "velor.old3.log"}));
}

TEST_F(LoggerTest, ConcurrentEventsStayWholeAndInOrderPerThread) {
    auto logger = start();
    ASSERT_TRUE(logger);
    constexpr int threads = 4;
    constexpr int events = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < events; ++i)
                logger->event(Level::info, "velor_lib", "tick",
                              {{"thread", std::to_string(t)}, {"n", std::to_string(i)}});
        });
    }
    for (auto& worker : workers)
        worker.join();
    logger->stop();
    // The queue must not have dropped any of the 8000 lines.
    EXPECT_EQ(logger->dropped_lines(), 0u);

    std::vector<int> next(threads, 0);
    const auto lines = lines_of(read_file(file("velor.2026-03-01.log")));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * events));
    const std::string head = "2026-03-01T12:34:56.123456Z  INFO velor_lib: tick thread=";
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with(head)) << line;
        // Thread numbers are single digits because there are only four threads, so one character
        // identifies the thread.
        const int t = line[head.size()] - '0';
        // Each thread's n must rise by exactly one per line, so lines are neither split nor
        // reordered within a thread.
        ASSERT_EQ(line.substr(head.size() + 1), " n=" + std::to_string(next[t]));
        ++next[t];
    }
}

TEST_F(LoggerTest, StopWritesOutTheQueueAndLaterEventsAreDiscarded) {
    auto logger = start();
    ASSERT_TRUE(logger);
    for (int i = 0; i < 1000; ++i)
        logger->event(Level::info, "velor_lib", "queued", {});
    // stop writes out all 1000 queued lines. The later event is discarded, and a second stop has
    // nothing more to write.
    logger->stop();
    logger->event(Level::info, "velor_lib", "too late", {});
    logger->stop();
    const auto lines = lines_of(read_file(file("velor.2026-03-01.log")));
    EXPECT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.back(), "2026-03-01T12:34:56.123456Z  INFO velor_lib: queued");
}

TEST_F(LoggerTest, FolderOrFileFailuresAreReturned) {
    write_file(file("plain"));
    auto options_under_file = options();
    // A folder path under a regular file cannot be created, so start returns an io error instead
    // of a logger.
    options_under_file.folder = file("plain") / "logs";
    auto no_folder = Logger::start(options_under_file);
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().code(), ErrorCode::io);
    EXPECT_EQ(no_folder.error().message(), "The log folder could not be created.");

    // A directory with today's file name makes the file open fail.
    fs::create_directory(file("velor.2026-03-01.log"));
    auto no_file = Logger::start(options());
    ASSERT_FALSE(no_file.ok());
    EXPECT_EQ(no_file.error().code(), ErrorCode::io);
    EXPECT_EQ(no_file.error().message(), "The log file could not be opened.");
}

TEST_F(LoggerTest, CreatesMissingFolders) {
    auto nested = options();
    // Folders missing at several levels are all created before the file is opened.
    nested.folder = file("a") / "b" / "logs";
    auto logger = Logger::start(nested);
    ASSERT_TRUE(logger.ok());
    (*logger)->stop();
    EXPECT_TRUE(fs::is_regular_file(nested.folder / "velor.2026-03-01.log"));
}

// The one test that installs the process-wide logger (it reads the real VELOR_LOG).
TEST(InitLoggingTest, InstallsOnceAndTheGuardFlushes) {
    // The static flag makes a repeated run in the same process skip instead of installing the
    // process-wide logger a second time.
    static bool installed_before = false;
    if (std::exchange(installed_before, true))
        GTEST_SKIP() << "the process-wide logger is installed once per process";
    TempDir dir;
    auto guard = init_logging(dir.path() / "logs");
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    // Whether info is written depends on the real environment, so the check on the file below
    // follows this flag.
    const bool written = enabled(Level::info, lib_target);
    info(lib_target, "Velor started", {{"version", VELOR_VERSION}});

    auto again = init_logging(dir.path() / "second");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), ErrorCode::internal);
    // A second install fails with an internal error and does not create its folder.
    EXPECT_FALSE(fs::exists(dir.path() / "second"));

    guard->reset(); // stops the writer after writing out the queue
    std::string text;
    // Every file in the folder is read, because the file name depends on the real clock.
    for (const auto& entry : fs::directory_iterator(dir.path() / "logs"))
        text += read_file(entry.path());
    if (written)
        EXPECT_TRUE(text.ends_with("  INFO velor_lib: Velor started version=" VELOR_VERSION "\n"))
            << text;
    else
        EXPECT_EQ(text, "");
}

} // namespace
} // namespace velor::log
