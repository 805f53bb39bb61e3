// The dispatcher end to end: name matching, state taking, argument reading with its rejection
// texts, the three ways of running, and how a body's outcome becomes the reply.
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/scale_memory.hpp"
#include "lib.hpp"
#include "support/app/test_shell.hpp"

namespace velor {
namespace {

using commands::ArgKind;
using commands::ArgSpec;
using commands::BodyOutput;
using commands::BodyResult;
using commands::CallContext;
using commands::CommandSpec;
using commands::RunMode;
using nlohmann::json;
using test::Bodies;
using test::CommandHarness;
using Kind = CallResult::Kind;

// What an echo body saw of one argument.
json echo_arg(const CallContext& context, const ArgSpec& arg) {
    // An argument reads as the string "none" whenever context.present reports it missing. The
    // accept table shows this for absent keys and for null optional values, so a test can tell
    // "not given" from any real value. A null value of kind any still comes through as null.
    if (!context.present(arg.key))
        return "none";
    // Each kind is read through its own typed getter, so the echo shows the value after the
    // dispatcher's conversion. For example, an f64 sent as 5 is echoed as 5.0.
    switch (arg.kind) {
    case ArgKind::text:
    case ArgKind::word:
        return context.text(arg.key);
    case ArgKind::u32:
        return context.u32(arg.key);
    case ArgKind::u16:
        return context.u16(arg.key);
    case ArgKind::s64:
        return context.s64(arg.key);
    case ArgKind::f64:
        return context.f64(arg.key);
    case ArgKind::boolean:
        return context.boolean(arg.key);
    case ArgKind::text_list:
        return context.texts(arg.key);
    // A channel has no JSON form, so its id is echoed as text. The argument "__CHANNEL__:7"
    // becomes "channel:7".
    case ArgKind::channel:
        return "channel:" + std::to_string(context.channel(arg.key).id());
    // Records, record lists and any-kind values are echoed as the JSON the dispatcher holds for
    // them, so their keys can be compared directly.
    case ArgKind::record:
    case ArgKind::record_list:
    case ArgKind::any:
        return context.json(arg.key);
    }
    // This line is only reached for a kind value that the switch does not list.
    return nullptr;
}

// The body builds an object keyed by every argument the called command declares. A test can then
// read back what the body saw under any key, including "none" for keys that were left out.
BodyResult echo(CallContext& context) {
    json seen = json::object();
    for (const auto& arg : context.spec().args)
        seen[std::string(arg.key)] = echo_arg(context, arg);
    // BodyOutput wraps the object as the body's value; the Outcomes table shows such a value is
    // serialized compactly.
    return BodyOutput(std::move(seen));
}

// Echo is registered for every command in the table. Each spec's mode decides between
// register_sync and register_task, because the dispatcher throws logic_error for a body registered
// the wrong way (see BodiesAreRegisteredForTheirOwnWayOfRunning).
void register_echo_bodies(Dispatcher& dispatcher) {
    for (const auto& spec : commands::command_table()) {
        if (spec.mode == RunMode::sync)
            dispatcher.register_sync(spec.name, echo);
        else
            dispatcher.register_task(
                spec.name, [](CallContext& context) -> boost::asio::awaitable<BodyResult> {
                    // The task form returns the sync echo's result without ever suspending.
                    co_return echo(context);
                });
    }
}

// A valid value for every argument of a command.
json valid_args(const CommandSpec& spec) {
    // Each value is chosen to pass its kind's reader. The value 1 fits u32, u16 and s64; 1.5 is a
    // true fraction for f64; lists hold one element. A record gets an empty object, which a
    // registered typed reader may still refuse.
    json args = json::object();
    for (const auto& arg : spec.args) {
        json& value = args[std::string(arg.key)];
        switch (arg.kind) {
        case ArgKind::text:
            value = "x";
            break;
        case ArgKind::u32:
        case ArgKind::u16:
        case ArgKind::s64:
            value = 1;
            break;
        case ArgKind::f64:
            value = 1.5;
            break;
        case ArgKind::boolean:
            value = true;
            break;
        case ArgKind::text_list:
            value = json::array({"a"});
            break;
        case ArgKind::record:
            value = json::object();
            break;
        case ArgKind::record_list:
            value = json::array({json::object()});
            break;
        case ArgKind::word:
            // Takes the first allowed word, so the spec's word list must not be empty.
            value = std::string(arg.words.front());
            break;
        case ArgKind::any:
            // An any-kind argument gets a small object rather than null, so the value seen is
            // clearly the one sent.
            value = json{{"kind", "Pod"}};
            break;
        case ArgKind::channel:
            // A channel must be a string of the form "__CHANNEL__:<id>". The rejection table shows
            // that both the prefix and a number fitting u32 are required.
            value = "__CHANNEL__:1";
            break;
        }
    }
    return args;
}

// Searches the table linearly for an exact name match. It returns nullptr for unknown names so
// that call_with can still call them with empty arguments.
const CommandSpec* find_spec(std::string_view name) {
    for (const auto& spec : commands::command_table()) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

// Throws logic_error for a name missing from the table, so a mistyped command in a test fails
// loudly instead of dereferencing null.
const CommandSpec& spec_of(std::string_view name) {
    if (const auto* spec = find_spec(name))
        return *spec;
    throw std::logic_error("no command " + std::string(name));
}

// The harness starts with no bodies (Bodies::none) and then gets echo bodies for every command.
// Each resolved reply therefore shows the arguments exactly as the dispatcher read them.
class EchoDispatcher : public ::testing::Test {
protected:
    EchoDispatcher() : harness_(Bodies::none) { register_echo_bodies(harness_.dispatcher()); }

    // The command's valid arguments with `changes` applied (a null change with `drop` removes
    // the key).
    CallResult call_with(std::string_view name, const json& changes,
                         const std::vector<std::string>& drop = {}) {
        // Unknown names, used by the name-matching rejections, start from an empty object. Known
        // names start from valid_args, so only the changed or dropped key can be wrong.
        const auto* spec = find_spec(name);
        json args = spec ? valid_args(*spec) : json::object();
        // Changes overwrite or add keys. A null change sets the key to JSON null; it does not
        // remove the key, which is what drop is for.
        for (const auto& [key, value] : changes.items())
            args[key] = value;
        // Drops run after changes. In key_in_other_case_is_absent, "ID" is added and "id" removed,
        // which proves key lookup is case-sensitive.
        for (const auto& key : drop)
            args.erase(key);
        return harness_.call(name, args);
    }

    CommandHarness harness_;
};

// One row of the rejection table: the command to call, the changes and drops applied to its valid
// arguments, and the exact text the call must be rejected with.
struct RejectionCase {
    std::string label;
    std::string name;
    json changes;
    std::vector<std::string> drop;
    std::string text; // the whole rejection text
};

// Prints only the label, so gtest's failure output names the row instead of dumping its JSON.
void PrintTo(const RejectionCase& c, std::ostream* os) {
    *os << c.label;
}

class Rejections : public EchoDispatcher, public ::testing::WithParamInterface<RejectionCase> {};

// A rejected call never reaches the echo body. The whole text must match, including backticks,
// quoting and escaping.
TEST_P(Rejections, CallIsRejectedWithTheReadersText) {
    const auto& c = GetParam();
    auto result = call_with(c.name, c.changes, c.drop);
    EXPECT_EQ(result.kind, Kind::rejected) << result.text;
    EXPECT_EQ(result.text, c.text);
}

// Every argument-reader rejection is the reader's message prefixed with the argument's key and the
// command's name.
const std::string window_rows = "invalid args `offset` for command `resource_window_rows`: ";
// Only channel_as_number uses this prefix. A non-string channel gets the ordinary type message,
// while a malformed channel string gets its own "invalid channel value" text with no prefix at
// all.
const std::string watch_event = "invalid args `onEvent` for command `resource_watch`: ";

// Names must match exactly: case, a trailing space, a prefix and the empty name all give "Command
// <name> not found". Integers are checked for range per width, and any float is refused even when
// integral (2.0 for u32). In first_bad_argument_is_reported, both subscription and offset are bad,
// but only subscription's error appears, with its quote escaped as \".
INSTANTIATE_TEST_SUITE_P(
    Table, Rejections,
    ::testing::Values(
        RejectionCase{"name_differs_in_case",
                      "Cluster_disconnect",
                      json::object(),
                      {},
                      "Command Cluster_disconnect not found"},
        RejectionCase{"name_with_trailing_space",
                      "cluster_disconnect ",
                      json::object(),
                      {},
                      "Command cluster_disconnect  not found"},
        RejectionCase{"name_prefix",
                      "cluster_disconnec",
                      json::object(),
                      {},
                      "Command cluster_disconnec not found"},
        RejectionCase{"empty_name", "", json::object(), {}, "Command  not found"},
        RejectionCase{"missing_required_key",
                      "cluster_disconnect",
                      json::object(),
                      {"id"},
                      "invalid args `id` for command `cluster_disconnect`: command "
                      "cluster_disconnect missing required key id"},
        RejectionCase{"key_in_other_case_is_absent",
                      "cluster_disconnect",
                      json{{"ID", "a"}},
                      {"id"},
                      "invalid args `id` for command `cluster_disconnect`: command "
                      "cluster_disconnect missing required key id"},
        RejectionCase{"required_text_null",
                      "cluster_disconnect",
                      json{{"id", nullptr}},
                      {},
                      "invalid args `id` for command `cluster_disconnect`: invalid type: null, "
                      "expected a string"},
        RejectionCase{"u32_negative",
                      "resource_window_rows",
                      json{{"offset", -1}},
                      {},
                      window_rows + "invalid value: integer `-1`, expected u32"},
        RejectionCase{"u32_fraction",
                      "resource_window_rows",
                      json{{"offset", 1.5}},
                      {},
                      window_rows + "invalid type: floating point `1.5`, expected u32"},
        RejectionCase{"u32_integral_float",
                      "resource_window_rows",
                      json{{"offset", 2.0}},
                      {},
                      window_rows + "invalid type: floating point `2.0`, expected u32"},
        RejectionCase{"u32_too_large",
                      "resource_window_rows",
                      json{{"offset", 4294967296ULL}},
                      {},
                      window_rows + "invalid value: integer `4294967296`, expected u32"},
        RejectionCase{"u32_string",
                      "resource_window_rows",
                      json{{"offset", "1"}},
                      {},
                      window_rows + "invalid type: string \"1\", expected u32"},
        RejectionCase{"first_bad_argument_is_reported",
                      "resource_window_rows",
                      json{{"subscription", "a\"b"}, {"offset", -1}},
                      {},
                      "invalid args `subscription` for command `resource_window_rows`: invalid "
                      "type: string \"a\\\"b\", expected u32"},
        RejectionCase{"u16_too_large",
                      "exec_resize",
                      json{{"cols", 70000}},
                      {},
                      "invalid args `cols` for command `exec_resize`: invalid value: integer "
                      "`70000`, expected u16"},
        RejectionCase{"s64_fraction",
                      "logstore_series",
                      json{{"step", 2.5}},
                      {},
                      "invalid args `step` for command `logstore_series`: invalid type: "
                      "floating point `2.5`, expected i64"},
        RejectionCase{"s64_too_large",
                      "argocd_rollback",
                      json{{"historyId", 9223372036854775808ULL}},
                      {},
                      "invalid args `historyId` for command `argocd_rollback`: invalid value: "
                      "integer `9223372036854775808`, expected i64"},
        RejectionCase{"f64_string",
                      "monitoring_query_range",
                      json{{"start", "0"}},
                      {},
                      "invalid args `start` for command `monitoring_query_range`: invalid type: "
                      "string \"0\", expected f64"},
        RejectionCase{"boolean_string",
                      "resource_watch_idle",
                      json{{"idle", "true"}},
                      {},
                      "invalid args `idle` for command `resource_watch_idle`: invalid type: "
                      "string \"true\", expected a boolean"},
        RejectionCase{"text_list_element",
                      "news_mark_read",
                      json{{"ids", json::array({1})}},
                      {},
                      "invalid args `ids` for command `news_mark_read`: invalid type: integer "
                      "`1`, expected a string"},
        RejectionCase{"text_list_not_array",
                      "news_mark_read",
                      json{{"ids", "a"}},
                      {},
                      "invalid args `ids` for command `news_mark_read`: invalid type: string "
                      "\"a\", expected a sequence"},
        RejectionCase{"record_not_object",
                      "resource_list",
                      json{{"target", "pods"}},
                      {},
                      "invalid args `target` for command `resource_list`: invalid type: string "
                      "\"pods\", expected struct WatchTarget"},
        RejectionCase{"record_list_element",
                      "resource_counts",
                      json{{"targets", json::array({json::object(), 3})}},
                      {},
                      "invalid args `targets` for command `resource_counts`: invalid type: "
                      "integer `3`, expected struct WatchTarget"},
        RejectionCase{"unknown_word",
                      "exec_start",
                      json{{"shell", "zsh"}},
                      {},
                      "invalid args `shell` for command `exec_start`: unknown variant `zsh`, "
                      "expected one of `auto`, `bash`, `sh`"},
        RejectionCase{"word_not_string",
                      "host_open_folder",
                      json{{"folderId", 7}},
                      {},
                      "invalid args `folderId` for command `host_open_folder`: invalid type: "
                      "integer `7`, expected a string"},
        RejectionCase{"any_value_missing",
                      "resource_create",
                      json::object(),
                      {"manifest"},
                      "invalid args `manifest` for command `resource_create`: command "
                      "resource_create missing required key manifest"},
        RejectionCase{"channel_without_prefix",
                      "resource_watch",
                      json{{"onEvent", "7"}},
                      {},
                      "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` "
                      "format"},
        RejectionCase{"channel_without_number",
                      "resource_watch",
                      json{{"onEvent", "__CHANNEL__:"}},
                      {},
                      "invalid channel value `__CHANNEL__:`, expected a string in the "
                      "`__CHANNEL__:ID` format"},
        RejectionCase{"channel_number_too_large",
                      "resource_watch",
                      json{{"onEvent", "__CHANNEL__:4294967296"}},
                      {},
                      "invalid channel value `__CHANNEL__:4294967296`, expected a string in the "
                      "`__CHANNEL__:ID` format"},
        RejectionCase{"channel_as_number",
                      "resource_watch",
                      json{{"onEvent", 7}},
                      {},
                      watch_event + "invalid type: integer `7`, expected a string"}),
    [](const auto& info) { return info.param.label; });

// One row where the call must resolve and the body must have seen `seen` under `key`.
struct AcceptCase {
    std::string label;
    std::string name;
    json changes;
    std::vector<std::string> drop;
    std::string key;
    json seen; // what the body saw under `key`
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.label;
}

class Accepted : public EchoDispatcher, public ::testing::WithParamInterface<AcceptCase> {};

// Only one key of the echo is compared, so the other arguments' values do not matter to the row.
TEST_P(Accepted, BodySeesTheValue) {
    const auto& c = GetParam();
    auto result = call_with(c.name, c.changes, c.drop);
    ASSERT_EQ(result.kind, Kind::resolved) << result.text;
    EXPECT_EQ(json::parse(result.text).at(c.key), c.seen);
}

// The largest u32 and u16 values are accepted; one past each is rejected above. An integer given
// for f64 is seen as 5.0. Absent or null optional values read as "none", and a null any-kind value
// passes through as null. Keys the spec does not declare are ignored, and the echo still shows id
// "x" from valid_args.
INSTANTIATE_TEST_SUITE_P(
    Table, Accepted,
    ::testing::Values(
        AcceptCase{"u32_largest",
                   "resource_window_rows",
                   json{{"offset", 4294967295ULL}},
                   {},
                   "offset",
                   4294967295ULL},
        AcceptCase{"u16_largest", "exec_resize", json{{"cols", 65535}}, {}, "cols", 65535},
        AcceptCase{"s64_negative", "argocd_rollback", json{{"historyId", -5}}, {}, "historyId", -5},
        AcceptCase{"f64_fraction", "monitoring_query_range", json{{"step", 2.5}}, {}, "step", 2.5},
        AcceptCase{
            "f64_from_integer", "monitoring_query_range", json{{"start", 5}}, {}, "start", 5.0},
        AcceptCase{"optional_absent",
                   "resource_action",
                   json::object(),
                   {"confirmation"},
                   "confirmation",
                   "none"},
        AcceptCase{"optional_null",
                   "resource_action",
                   json{{"confirmation", nullptr}},
                   {},
                   "confirmation",
                   "none"},
        AcceptCase{"optional_given",
                   "resource_action",
                   json{{"confirmation", "prod"}},
                   {},
                   "confirmation",
                   "prod"},
        AcceptCase{"optional_record_null",
                   "audit_sink_set",
                   json{{"config", nullptr}},
                   {},
                   "config",
                   "none"},
        AcceptCase{
            "optional_u32_absent", "helm_export", json::object(), {"revision"}, "revision", "none"},
        AcceptCase{
            "optional_boolean_null", "helm_charts", json{{"force", nullptr}}, {}, "force", "none"},
        AcceptCase{"any_value_null",
                   "resource_create",
                   json{{"manifest", nullptr}},
                   {},
                   "manifest",
                   nullptr},
        AcceptCase{"channel",
                   "resource_watch",
                   json{{"onEvent", "__CHANNEL__:7"}},
                   {},
                   "onEvent",
                   "channel:7"},
        AcceptCase{"record_keys_passed_on",
                   "resource_list",
                   json{{"target", json{{"kind", "Pod"}}}},
                   {},
                   "target",
                   json{{"kind", "Pod"}}},
        AcceptCase{"word", "portforward_start", json{{"kind", "pod"}}, {}, "kind", "pod"},
        AcceptCase{
            "unknown_keys_ignored", "cluster_disconnect", json{{"extra", 1}}, {}, "id", "x"}),
    [](const auto& info) { return info.param.label; });

// Every command in the table must resolve with valid_args under echo bodies, which checks the
// argument generator and each spec's readers together.
TEST_F(EchoDispatcher, EveryCommandReachesItsBody) {
    for (const auto& spec : commands::command_table()) {
        auto result = harness_.call(spec.name, valid_args(spec));
        EXPECT_EQ(result.kind, Kind::resolved) << spec.name << ": " << result.text;
    }
}

// A payload that is not an object is read as having no keys. An array makes the first required key
// missing, and a bare string is also rejected.
TEST_F(EchoDispatcher, PayloadThatIsNotAnObjectHasNoKeys) {
    auto result = harness_.call("cluster_disconnect", json::array({"x"}));
    EXPECT_EQ(result.text, "invalid args `id` for command `cluster_disconnect`: command "
                           "cluster_disconnect missing required key id");
    result = harness_.call("resource_describe", json("x"));
    EXPECT_EQ(result.kind, Kind::rejected);
}

// Reading the first argument from a bytes payload fails with a message that names bytes, instead
// of the usual missing-key text.
TEST_F(EchoDispatcher, BytesPayloadIsRejectedAtTheFirstArgument) {
    auto result = harness_.call("cluster_disconnect", Payload::bytes({1, 2, 3}));
    EXPECT_EQ(result.text, "invalid args `id` for command `cluster_disconnect`: command "
                           "cluster_disconnect expected a value for key id but the IPC call used a "
                           "bytes payload");
    // A command without arguments reads nothing, so the payload's form does not matter.
    EXPECT_EQ(harness_.call("host_folders", Payload::bytes({1})).kind, Kind::resolved);
    // app_info declares no arguments, so the extra key in the object is never read.
    EXPECT_EQ(harness_.call("app_info", json{{"anything", 1}}).kind, Kind::resolved);
}

// Returns true when the rejection names one of the spec's record or record_list arguments. That is
// the one rejection an unbuilt command may give for valid_args, since a typed reader may refuse
// the empty object.
bool rejects_a_record(const CommandSpec& spec, const std::string& text) {
    for (const auto& arg : spec.args) {
        bool record = arg.kind == ArgKind::record || arg.kind == ArgKind::record_list;
        if (record && text.starts_with("invalid args `" + std::string(arg.key) + "`"))
            return true;
    }
    return false;
}

// With the default bodies, each command falls into one of three cases. It is built and must not
// answer "not built", it is rejected on a record argument, or it fails with exactly the not-built
// error. Both app commands must count as built.
TEST(Dispatcher, UnbuiltCommandsAnswerNotBuiltAndBuiltOnesDoNot) {
    CommandHarness harness;
    // The not-built answer is an internal error, serialized compactly, with null detail and hint.
    const std::string not_built =
        R"({"code":"internal","message":"This command is not built yet.","detail":null,"hint":null})";
    for (const auto& spec : commands::command_table()) {
        auto result = harness.call(spec.name, valid_args(spec));
        if (harness.dispatcher().is_built(spec.name)) {
            EXPECT_NE(result.text, not_built) << spec.name;
        } else if (result.kind == Kind::rejected) {
            // A record whose typed reader is registered may refuse the empty object.
            EXPECT_TRUE(rejects_a_record(spec, result.text)) << spec.name << ": " << result.text;
        } else {
            EXPECT_EQ(result.kind, Kind::failed) << spec.name;
            EXPECT_EQ(result.text, not_built) << spec.name;
        }
    }
    EXPECT_TRUE(harness.dispatcher().is_built("app_info"));
    EXPECT_TRUE(harness.dispatcher().is_built("app_open_repository"));
}

// There is no body at all, yet the missing id is still reported. This shows arguments are read
// before the dispatcher looks for a body.
TEST(Dispatcher, ArgumentsAreReadEvenWithoutABody) {
    CommandHarness harness(Bodies::none);
    auto result = harness.call("clusters_health", json::object());
    EXPECT_EQ(result.kind, Kind::rejected);
    EXPECT_EQ(result.text, "invalid args `id` for command `clusters_health`: command "
                           "clusters_health missing required key id");
}

// The dispatcher is built without the harness, so the `memory` state is never registered. An empty
// object is passed, yet the reply names the state rather than an argument, so states are checked
// first.
TEST(Dispatcher, MissingStateIsReportedBeforeAnyArgument) {
    runtime::Runtime runtime(1, 1);
    auto app = std::make_shared<App>(runtime, std::make_shared<test::TestShell>());
    auto dispatcher = Dispatcher::create(app);
    CallResult seen;
    // invoke returns true because the name is known, even though the call ends up rejected.
    ASSERT_TRUE(dispatcher->invoke("scale_memory_list", json::object(), nullptr,
                                   [&](CallResult r) { seen = std::move(r); }));
    EXPECT_EQ(seen.kind, Kind::rejected);
    EXPECT_EQ(seen.text,
              "command scale_memory_list needs the state `memory`, which was never registered");
    // The runtime is stopped explicitly before the test's locals are destroyed.
    runtime.stop();
}

// For an unknown name, invoke returns false and never calls the reply callback, and find gives
// nullptr. For a known name, find returns the spec carrying that name.
TEST(Dispatcher, UnknownNameIsNotHandled) {
    CommandHarness harness;
    bool replied = false;
    EXPECT_FALSE(harness.dispatcher().invoke("no_such_command", json::object(), nullptr,
                                             [&](CallResult) { replied = true; }));
    EXPECT_FALSE(replied);
    EXPECT_EQ(harness.dispatcher().find("no_such_command"), nullptr);
    ASSERT_NE(harness.dispatcher().find("news_open"), nullptr);
    EXPECT_EQ(harness.dispatcher().find("news_open")->name, "news_open");
}

// A sync body's reply is delivered within invoke, so `seen` is already filled when invoke returns.
TEST(Dispatcher, SyncBodyRepliesBeforeInvokeReturns) {
    CommandHarness harness(Bodies::none);
    harness.dispatcher().register_sync("scale_memory_list",
                                       [](CallContext&) -> BodyResult { return json("sync"); });
    std::optional<CallResult> seen;
    ASSERT_TRUE(harness.dispatcher().invoke("scale_memory_list", json{{"id", "a"}},
                                            harness.page_ptr(),
                                            [&](CallResult r) { seen = std::move(r); }));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->text, "\"sync\"");
}

// The body blocks on a shared future until the test opens the gate. If invoke waited for the body,
// it would never return and the test would hang.
TEST(Dispatcher, TaskIsHandedOverWithoutWaitingForIt) {
    CommandHarness harness(Bodies::none);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    harness.dispatcher().register_task(
        "clusters_health", [opened](CallContext&) -> boost::asio::awaitable<BodyResult> {
            opened.wait();
            co_return json("done");
        });
    std::promise<std::pair<CallResult, std::thread::id>> replied;
    auto reply = replied.get_future();
    ASSERT_TRUE(harness.dispatcher().invoke(
        "clusters_health", json{{"id", "a"}}, harness.page_ptr(), [&](CallResult r) {
            replied.set_value({std::move(r), std::this_thread::get_id()});
        }));
    // invoke has returned while the body is still held at the gate.
    gate.set_value();
    // The wait is bounded, so a lost reply fails the test instead of hanging it.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [result, thread] = reply.get();
    EXPECT_EQ(result.text, "\"done\"");
    // The reply is delivered from a thread other than the test's own.
    EXPECT_NE(thread, std::this_thread::get_id());
}

// A canned body result, paired with the reply kind and exact text it must produce.
struct OutcomeCase {
    std::string label;
    std::function<BodyResult()> body;
    Kind kind;
    std::string text;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.label;
}

// Each outcome is combined with two commands: scale_memory_list, registered with register_sync
// elsewhere, and clusters_health, registered with register_task. Every conversion is therefore
// checked through both ways of running.
class Outcomes : public ::testing::TestWithParam<std::tuple<OutcomeCase, std::string>> {};

TEST_P(Outcomes, BodyOutcomeBecomesTheReply) {
    const auto& [c, command] = GetParam();
    CommandHarness harness(Bodies::none);
    auto body = c.body;
    // The body is registered according to the command's mode, because registering it the other way
    // throws.
    if (spec_of(command).mode == RunMode::sync)
        harness.dispatcher().register_sync(command, [body](CallContext&) { return body(); });
    else
        harness.dispatcher().register_task(
            command,
            [body](CallContext&) -> boost::asio::awaitable<BodyResult> { co_return body(); });
    auto result = harness.call(command, valid_args(spec_of(command)));
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.text, c.text);
}

// An empty BodyOutput becomes null, and a std::string becomes an escaped JSON string. Raw output
// is sent verbatim, keeping its own key order. Errors always carry detail and hint, as null when
// unset. A thrown exception becomes internal_error built from its message.
INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Combine(
        ::testing::Values(
            OutcomeCase{"nothing_is_null", [] { return BodyResult(BodyOutput{}); }, Kind::resolved,
                        "null"},
            OutcomeCase{"text_is_a_json_string", [] { return BodyResult(std::string("a\"b")); },
                        Kind::resolved, "\"a\\\"b\""},
            OutcomeCase{"value_is_compact",
                        [] {
                            // nlohmann::json objects keep their keys sorted, and {2} becomes the
                            // array [2]. The value is therefore dumped as {"a":[2],"b":1}, not in
                            // the order written.
                            return BodyResult(json{{"b", 1}, {"a", {2}}});
                        },
                        Kind::resolved, R"({"a":[2],"b":1})"},
            OutcomeCase{"raw_text_unchanged",
                        [] { return BodyResult(BodyOutput::raw(R"({"z":1,"a":2})")); },
                        Kind::resolved, R"({"z":1,"a":2})"},
            OutcomeCase{"error_without_detail_or_hint",
                        [] { return BodyResult(AppError::make(ErrorCode::not_found, "Gone.")); },
                        Kind::failed,
                        R"({"code":"not_found","message":"Gone.","detail":null,"hint":null})"},
            OutcomeCase{
                "error_with_detail_and_hint",
                [] {
                    return BodyResult(AppError::make(ErrorCode::io, "Failed.")
                                          .with_detail("disk full")
                                          .with_hint("Free some space."));
                },
                Kind::failed,
                R"({"code":"io","message":"Failed.","detail":"disk full","hint":"Free some space."})"},
            OutcomeCase{"exception_is_the_internal_error",
                        []() -> BodyResult { throw std::runtime_error("boom"); }, Kind::failed,
                        internal_error("boom").serialize_compact()}),
        ::testing::Values("scale_memory_list", "clusters_health")),
    [](const auto& info) { return std::get<0>(info.param).label + "_" + std::get<1>(info.param); });

// The body reads "cluster", which the spec does not declare. The dispatcher turns that into an
// internal failure whose detail names the key in backticks.
TEST(Dispatcher, BodyReadingAnUndeclaredArgumentFailsAsInternal) {
    CommandHarness harness(Bodies::none);
    harness.dispatcher().register_sync("scale_memory_list", [](CallContext& context) {
        return BodyResult(json(context.text("cluster")));
    });
    auto result = harness.call("scale_memory_list", json{{"id", "a"}});
    ASSERT_EQ(result.kind, Kind::failed);
    auto error = json::parse(result.text);
    EXPECT_EQ(error["code"], "internal");
    EXPECT_THAT(error["detail"].get<std::string>(), ::testing::HasSubstr("`cluster`"));
}

// context.state<T>() looks up a registered state by its type. The harness's ScaleMemory file is
// named "scale-memory.json".
TEST(Dispatcher, BodyGetsItsStatesByType) {
    CommandHarness harness(Bodies::none);
    harness.dispatcher().register_sync("scale_memory_list", [](CallContext& context) {
        return BodyResult(json(context.state<kube::ScaleMemory>().file().filename().string()));
    });
    EXPECT_EQ(harness.call("scale_memory_list", json{{"id", "a"}}).text, "\"scale-memory.json\"");
}

// A minimal record type holding the one field the reader extracts.
struct Target {
    std::string kind;
};

// Non-objects are refused with the same invalid-type text the dispatcher's own reader gives.
// Objects without a string "kind" fail through missing_field.
common::Outcome<Target> read_target(const json& value) {
    if (!value.is_object())
        return common::Failure{commands::invalid_type(value, "struct WatchTarget")};
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string())
        return common::Failure{commands::missing_field("kind")};
    return Target{kind->get<std::string>()};
}

TEST(Dispatcher, RegisteredRecordReaderReadsItsRecordArguments) {
    CommandHarness harness(Bodies::none);
    auto& dispatcher = harness.dispatcher();
    // Registers the reader under the record name WatchTarget. Record arguments of that name are
    // then passed through read_target, and its failures come back with the usual argument prefix.
    dispatcher.register_record<Target>("WatchTarget", read_target);
    dispatcher.register_task("resource_list",
                             [](CallContext& context) -> boost::asio::awaitable<BodyResult> {
                                 co_return json(context.record<Target>("target").kind);
                             });
    dispatcher.register_task("resource_counts",
                             [](CallContext& context) -> boost::asio::awaitable<BodyResult> {
                                 json kinds = json::array();
                                 for (const auto& t : context.records<Target>("targets"))
                                     kinds.push_back(t.kind);
                                 co_return kinds;
                             });
    // Starts from valid_args, so every other argument of the command stays valid.
    json list_args = valid_args(spec_of("resource_list"));
    list_args["target"] = json{{"kind", "Pod"}};
    EXPECT_EQ(harness.call("resource_list", list_args).text, "\"Pod\"");

    // An object that lacks kind reaches the reader and is rejected with its missing-field text.
    list_args["target"] = json{{"plural", "pods"}};
    EXPECT_EQ(harness.call("resource_list", list_args).text,
              "invalid args `target` for command `resource_list`: missing field `kind`");

    json count_args = valid_args(spec_of("resource_counts"));
    count_args["targets"] = json::array({json{{"kind", "A"}}, json{{"kind", "B"}}});
    EXPECT_EQ(harness.call("resource_counts", count_args).text, R"(["A","B"])");
    // Record lists are read element by element, and one bad element rejects the whole argument.
    count_args["targets"] = json::array({json{{"kind", "A"}}, json::object()});
    EXPECT_EQ(harness.call("resource_counts", count_args).text,
              "invalid args `targets` for command `resource_counts`: missing field `kind`");
    // A non-array for a record list is refused with a sequence type error ("map, expected a
    // sequence"), not with the reader's missing-field text.
    count_args["targets"] = json::object();
    EXPECT_EQ(harness.call("resource_counts", count_args).text,
              "invalid args `targets` for command `resource_counts`: invalid type: map, expected "
              "a sequence");
}

// channel.send returns true while the page is open, and the events arrive under channel id 9 in
// the order sent. After the page closes, each send returns false, yet the call itself still
// resolves.
TEST(Dispatcher, ChannelEventsReachThePageInOrderUntilItIsGone) {
    CommandHarness harness(Bodies::none);
    harness.dispatcher().register_task(
        "diagnostics_watch", [](CallContext& context) -> boost::asio::awaitable<BodyResult> {
            const auto& channel = context.channel("onEvent");
            json sent = json::array();
            for (int i = 0; i < 3; ++i)
                sent.push_back(channel.send(json{{"seq", i}}));
            co_return sent;
        });
    // "__CHANNEL__:9" binds the argument to channel id 9 on the calling page.
    json args{{"id", "c"}, {"onEvent", "__CHANNEL__:9"}};
    EXPECT_EQ(harness.call("diagnostics_watch", args).text, "[true,true,true]");
    EXPECT_THAT(harness.page().events(9),
                ::testing::ElementsAre(R"({"seq":0})", R"({"seq":1})", R"({"seq":2})"));
    harness.page().close();
    EXPECT_EQ(harness.call("diagnostics_watch", args).text, "[false,false,false]");
}

// Registration throws logic_error when the way of running is wrong: sync into a task command, task
// into a sync command, or any unknown name. A task+blocking command accepts register_task. A
// refused registration leaves the command unbuilt.
TEST(Dispatcher, BodiesAreRegisteredForTheirOwnWayOfRunning) {
    CommandHarness harness(Bodies::none);
    auto& dispatcher = harness.dispatcher();
    auto sync_body = [](CallContext&) { return BodyResult(json(1)); };
    auto task_body = [](CallContext&) -> boost::asio::awaitable<BodyResult> { co_return json(2); };
    EXPECT_THROW(dispatcher.register_sync("clusters_list", sync_body), std::logic_error);
    EXPECT_THROW(dispatcher.register_task("app_info", task_body), std::logic_error);
    EXPECT_THROW(dispatcher.register_sync("no_such_command", sync_body), std::logic_error);
    EXPECT_NO_THROW(dispatcher.register_task("host_info", task_body)); // task+blocking
    EXPECT_FALSE(dispatcher.is_built("clusters_list"));

    // Registering a body twice replaces the first, so the later body answers with 3.
    dispatcher.register_sync("app_info", sync_body);
    dispatcher.register_sync("app_info", [](CallContext&) { return BodyResult(json(3)); });
    EXPECT_EQ(harness.call("app_info").text, "3");
}

// json() quotes and escapes a rejection's text as a JSON string. Resolved and failed texts are
// already JSON and pass through unchanged.
TEST(CallResultJson, RejectionTextIsSentAsAJsonString) {
    EXPECT_EQ((CallResult{Kind::rejected, "Command \"x\" not found"}).json(),
              R"("Command \"x\" not found")");
    EXPECT_EQ((CallResult{Kind::resolved, "[1]"}).json(), "[1]");
    EXPECT_EQ((CallResult{Kind::failed, "{}"}).json(), "{}");
}

} // namespace
} // namespace velor
