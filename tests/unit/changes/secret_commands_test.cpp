// secret_reveal and secret_change_key through the dispatcher against the simulator: the values
// read and written, the checks before any request, and audit entries that name only the key.
#include "audit/change_hash.hpp"
#include "common/base64.hpp"
#include "unit/changes/changes_fixture.hpp"

namespace velor::kube::testing {
namespace {

// Each test gets a fresh namespace holding one Secret, creds, with three keys: text holds readable
// text, bytes holds the two bytes 0xFF 0xFE, and empty holds an empty value.
class SecretKeys : public ChangeCommands {
protected:
    void SetUp() override {
        ChangeCommands::SetUp();
        ns_ = fresh("sec");
        sim_.seed({{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "creds"}, {"namespace", ns_}}},
                   {"data",
                    {{"text", common::base64_encode("s3cr3t-plain")},
                     {"bytes", common::base64_encode("\xFF\xFE")},
                     {"empty", ""}}}});
    }

    // Arguments that name one key of creds; every command in these tests takes these four.
    Json key_args(const std::string& key) {
        return {{"id", id_}, {"namespace", ns_}, {"name", "creds"}, {"key", key}};
    }
    CallResult reveal(const std::string& key) { return call("secret_reveal", key_args(key)); }
    // The change goes under its own argument. Keys in extra are copied afterwards and may
    // overwrite the defaults.
    CallResult change(const std::string& key, Json change, Json extra = Json::object()) {
        auto args = key_args(key);
        args["change"] = std::move(change);
        for (auto& [k, value] : extra.items())
            args[k] = value;
        return call("secret_change_key", std::move(args));
    }
    // Reads the stored Secret's data map straight from the simulator, bypassing the commands.
    Json stored() { return object_of("/api/v1/namespaces/" + ns_ + "/secrets/creds")["data"]; }

    std::string ns_;
};

TEST_F(SecretKeys, RevealGivesTextOrBase64AndIsAuditedWithoutTheValue) {
    // Readable text comes back as is with binary false. The raw reply text is compact JSON with
    // value before binary.
    EXPECT_EQ(test::resolved_reply(reveal("text")),
              Json({{"value", "s3cr3t-plain"}, {"binary", false}}));
    EXPECT_EQ(reveal("text").text, R"({"value":"s3cr3t-plain","binary":false})");
    // The two non-text bytes come back base64-encoded with binary true.
    EXPECT_EQ(test::resolved_reply(reveal("bytes")), Json({{"value", "//4="}, {"binary", true}}));
    EXPECT_EQ(test::resolved_reply(reveal("empty")), Json({{"value", ""}, {"binary", false}}));
    // An absent key gives not_found, and that failure is audited too.
    auto missing = test::failed_reply(reveal("absent"));
    EXPECT_EQ(missing["code"], "not_found");
    EXPECT_EQ(missing["message"], "This key is not in the Secret (any more).");

    auto entries = object_entries();
    // Five entries, one per reveal call, counting the second reveal of text and the failed one.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["action"], "reveal");
    EXPECT_EQ(entries[0]["group"], "");
    EXPECT_EQ(entries[0]["version"], "v1");
    EXPECT_EQ(entries[0]["kind"], "Secret");
    EXPECT_EQ(entries[0]["name"], "creds");
    // The hash covers only the key's name, so the audit entry never depends on the value.
    EXPECT_EQ(entries[0]["changeHash"], audit::change_hash({{"key", "text"}}));
    EXPECT_EQ(entries[4]["error"], "not_found");
    EXPECT_EQ(audit_text().find("s3cr3t"), std::string::npos);
}

TEST_F(SecretKeys, RevealPassesNoGuardButAKeyChangeDoes) {
    // Read-only protection does not stop a reveal. It does refuse a key change before any request,
    // audited as secret-remove with code forbidden.
    protect({{"readOnly", true}});
    test::resolved_reply(reveal("text"));
    sim_.clear_requests();
    auto refused = test::failed_reply(change("text", {{"type", "remove"}}));
    EXPECT_EQ(refused["message"], "This cluster is opened read-only.");
    EXPECT_TRUE(changes_sent().empty());
    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["action"], "secret-remove");
    EXPECT_EQ(entries[1]["error"], "forbidden");
}

TEST_F(SecretKeys, SetAndRemoveSendOneMergePatchOfTheKey) {
    sim_.clear_requests();
    // A successful change replies with null.
    EXPECT_EQ(change("text", {{"type", "set"}, {"value", "hello"}, {"binary", false}}).text,
              "null");
    auto raw = common::base64_encode("\x01\x02\x03");
    // With binary true the value is already base64 and is sent unchanged. With binary false the
    // text is encoded first, as the first patch body shows.
    EXPECT_EQ(change("raw", {{"type", "set"}, {"value", raw}, {"binary", true}}).text, "null");
    EXPECT_EQ(change("empty", {{"type", "remove"}}).text, "null");
    // Removing a key that never existed still sends a patch, and the simulator accepts it.
    EXPECT_EQ(change("never-there", {{"type", "remove"}}).text, "null");
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 4u);
    for (const auto& patch : patches) {
        EXPECT_EQ(patch["method"], "PATCH");
        EXPECT_EQ(patch["path"], "/api/v1/namespaces/" + ns_ + "/secrets/creds");
        EXPECT_EQ(patch["headers"]["content-type"], "application/merge-patch+json");
        EXPECT_EQ(patch["rawQuery"], "fieldManager=velor");
    }
    EXPECT_EQ(patches[0]["body"], R"({"data":{"text":"aGVsbG8="}})");
    EXPECT_EQ(patches[1]["body"], R"({"data":{"raw":")" + raw + R"("}})");
    // A remove is a merge patch that sets the key to null, which deletes it from the stored data.
    EXPECT_EQ(patches[2]["body"], R"({"data":{"empty":null}})");
    auto data = stored();
    EXPECT_EQ(data["text"], "aGVsbG8=");
    EXPECT_EQ(data["raw"], raw);
    EXPECT_FALSE(data.contains("empty"));

    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["action"], "secret-set");
    EXPECT_EQ(entries[3]["action"], "secret-remove");
    EXPECT_EQ(entries[0]["changeHash"], audit::change_hash({{"key", "text"}}));
    // Neither the encoded nor the plain value reaches the audit log.
    EXPECT_EQ(audit_text().find("aGVsbG8"), std::string::npos);
    EXPECT_EQ(audit_text().find("hello"), std::string::npos);
}

TEST_F(SecretKeys, ValuesThatCannotBeStoredAreRefusedAuditedAndNotSent) {
    struct Case {
        Json change;
        std::string message;
    };
    // 786,432 bytes of text encode to 786,432 / 3 × 4 = 1,048,576 base64 characters, exactly 1
    // MiB, so one more byte goes past the limit.
    const std::string limit_text(786'432, 'a'); // Base64 of exactly 1 MiB
    // An empty message marks a value that must be accepted. "hello" is five characters, not a
    // multiple of four. aGl= differs from the accepted aGk= only in bits that the padding leaves
    // unused. aGk lacks its padding.
    const std::vector<Case> cases = {
        {{{"type", "set"}, {"value", "hello"}, {"binary", true}}, "The value is not valid base64."},
        {{{"type", "set"}, {"value", "aGk="}, {"binary", true}}, ""},
        {{{"type", "set"}, {"value", "aGl="}, {"binary", true}}, "The value is not valid base64."},
        {{{"type", "set"}, {"value", "aGk"}, {"binary", true}}, "The value is not valid base64."},
        {{{"type", "set"}, {"value", limit_text}, {"binary", false}}, ""},
        {{{"type", "set"}, {"value", limit_text + "a"}, {"binary", false}},
         "The value is too large for a Secret (1 MiB)."},
    };
    for (const auto& c : cases) {
        sim_.clear_requests();
        auto result = change("k", c.change);
        // An accepted value sends exactly one patch.
        if (c.message.empty()) {
            EXPECT_EQ(result.text, "null");
            EXPECT_EQ(changes_sent().size(), 1u);
            continue;
        }
        auto failed = test::failed_reply(result);
        EXPECT_EQ(failed["code"], "invalid_input");
        EXPECT_EQ(failed["message"], c.message);
        EXPECT_TRUE(changes_sent().empty());
        // Value refusals are audited, unlike the key and name refusals in the next test.
        EXPECT_EQ(object_entries().back()["error"], "invalid_input");
    }
}

TEST_F(SecretKeys, KeyAndNameChecksRefuseWithoutAnEntry) {
    // Valid keys pass the key check and then fail for another reason, because none of them exist
    // in creds.
    const std::vector<std::string> good = {"tls.crt", "a-b_c.D9", std::string(253, 'k')};
    for (const auto& key : good)
        EXPECT_NE(test::failed_reply(reveal(key))["message"], "This is not a valid Secret key.");
    // Refused keys: empty, 254 characters, containing a slash, containing a space, and containing
    // a non-ASCII letter.
    const std::vector<std::string> bad = {"", std::string(254, 'k'), "a/b", "a b", "cl\xC3\xA9"};
    auto before = object_entries().size();
    for (const auto& key : bad) {
        EXPECT_EQ(test::failed_reply(reveal(key))["message"], "This is not a valid Secret key.");
        EXPECT_EQ(test::failed_reply(change(key, {{"type", "remove"}}))["message"],
                  "This is not a valid Secret key.");
    }
    auto args = key_args("k");
    args["namespace"] = "Bad_NS";
    EXPECT_EQ(test::failed_reply(call("secret_reveal", args))["message"],
              "This is not a valid namespace name.");
    // None of the key or namespace refusals leaves an audit entry.
    EXPECT_EQ(object_entries().size(), before);

    // With the audit log broken, both commands fail with io, and not even the reveal's read
    // reaches the simulator.
    break_audit_log();
    sim_.clear_requests();
    EXPECT_EQ(test::failed_reply(reveal("text"))["code"], "io");
    EXPECT_EQ(test::failed_reply(change("text", {{"type", "remove"}}))["code"], "io");
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SecretKeys, AnUnknownChangeTypeIsRefusedByTheReader) {
    // The argument reader rejects an unknown type before the command runs, and names the allowed
    // types in its message.
    auto result = change("k", {{"type", "rename"}});
    EXPECT_EQ(result.kind, CallResult::Kind::rejected);
    EXPECT_NE(result.text.find("unknown variant `rename`, expected one of `set`, `remove`"),
              std::string::npos)
        << result.text;
    // A set without binary is rejected the same way, so binary has no default.
    EXPECT_EQ(change("k", {{"type", "set"}, {"value", "x"}}).kind, CallResult::Kind::rejected);
}

} // namespace
} // namespace velor::kube::testing
