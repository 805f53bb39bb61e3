// The value rules of cluster fields and the change guard, as tables.
#include <gtest/gtest.h>

#include "clusters/guard.hpp"
#include "clusters/rules.hpp"

namespace velor::clusters {
namespace {

// The refusal's message, or "" when the rule passes.
template <class R> std::string message_of(const R& result) {
    // Works for both Status and Result, so each table can compare messages in one expression.
    return result.ok() ? std::string() : result.error().message();
}

// Used for the length limits: repeat("é", 64) is 64 characters but 128 UTF-8 bytes.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Surrounding white space, including Unicode spaces, is trimmed before storing. A tab at the edge
// is trimmed, but a tab, line break or U+0085 inside the name is refused. An all-blank name is
// refused, and the 64 limit counts characters, not bytes.
TEST(ClusterRules, Names) {
    struct Case {
        std::string name;
        std::string message;
        // The expected stored value; it is compared only when the rule passes.
        std::string stored = "";
    };
    const Case cases[] = {
        {"  prod eu  ", "", "prod eu"},
        {"prod\t", "", "prod"},
        {"\u00a0prod\u3000", "", "prod"}, // Unicode white space
        {"pr\tod", "The cluster name cannot contain line breaks or tabs."},
        {"pr\nod", "The cluster name cannot contain line breaks or tabs."},
        {"pr\u0085od", "The cluster name cannot contain line breaks or tabs."},
        {"   ", "Enter a cluster name."},
        {std::string(64, 'a'), "", std::string(64, 'a')},
        {std::string(65, 'a'), "The cluster name is too long (max 64 characters)."},
        {repeat("é", 64), "", repeat("é", 64)}, // characters, not bytes
        {repeat("é", 65), "The cluster name is too long (max 64 characters)."},
    };
    for (const auto& c : cases) {
        auto checked = check_cluster_name(c.name);
        EXPECT_EQ(message_of(checked), c.message) << c.name;
        if (checked.ok()) {
            EXPECT_EQ(*checked, c.stored);
        }
    }
}

// Record a is "Prod" and b is "Straße". "PROD" clashes with a, and the message quotes the name as
// typed. Passing a record's own id skips that record, so a can keep its name in another case.
// "STRAßE" still clashes with b when only a is skipped.
TEST(ClusterRules, NameUniquenessIgnoresCaseButNotTheRecordItself) {
    std::vector<ClusterRecord> list(2);
    list[0].id = "a";
    list[0].name = "Prod";
    list[1].id = "b";
    list[1].name = "Straße";
    auto taken = check_cluster_name_unique(list, "PROD", std::nullopt);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), "A cluster named \"PROD\" already exists.");
    EXPECT_EQ(taken.error().hint(), "Choose a different name.");
    EXPECT_TRUE(check_cluster_name_unique(list, "prod", "a").ok());
    EXPECT_FALSE(check_cluster_name_unique(list, "STRAßE", "a").ok());
    EXPECT_TRUE(check_cluster_name_unique(list, "Straße", "b").ok());
}

// For colour and namespace the expected detail is the refused value itself; for Argo addresses it
// is a short reason.
TEST(ClusterRules, ColoursNamespacesAndArgoAddresses) {
    struct Case {
        std::string rule;
        std::string value;
        std::string detail; // "" when the value passes
    };
    const std::string argo_scheme = "must start with https:// or http://";
    const std::string argo_host = "host and path only, no credentials or query";
    const std::string argo_chars = "only letters, digits and . - _ / : are allowed";
    const Case cases[] = {
        {"color", "#1a2B3c", ""},
        {"color", "#abc", "#abc"},
        {"color", "1a2b3c4", "1a2b3c4"},
        {"namespace", std::string(63, 'a'), ""},
        {"namespace", std::string(64, 'a'), std::string(64, 'a')},
        {"namespace", "-apps", "-apps"},
        {"namespace", "Apps", "Apps"},
        {"namespace", "a-b-1", ""},
        {"argo", "https://argocd.example.com/applications", ""},
        {"argo", "http://10.0.0.1:8080", ""},
        {"argo", "ftp://argocd.example.com", argo_scheme},
        {"argo", "HTTPS://argocd.example.com", argo_scheme},
        {"argo", "https://", argo_host},
        {"argo", "https://user@argocd.example.com", argo_host},
        {"argo", "https://argocd.example.com/?x=1", argo_host},
        {"argo", "https://argöcd.example.com", argo_chars},
        {"argo", "https://" + std::string(193, 'a'), "longer than 200 characters"},
        {"argo", "https://" + std::string(192, 'a'), ""},
    };
    for (const auto& c : cases) {
        // Any rule other than "color" or "namespace" is checked as an Argo address.
        Status status = c.rule == "color"       ? check_cluster_color(c.value)
                        : c.rule == "namespace" ? check_default_namespace(c.value)
                                                : check_argocd_url(c.value);
        if (c.detail.empty()) {
            EXPECT_TRUE(status.ok()) << c.rule << " " << c.value;
            continue;
        }
        ASSERT_FALSE(status.ok()) << c.rule << " " << c.value;
        EXPECT_EQ(status.error().code(), ErrorCode::invalid_input);
        EXPECT_EQ(status.error().detail(), c.detail) << c.rule << " " << c.value;
    }
    EXPECT_EQ(check_argocd_url("ftp://x").error().hint(), "Example: https://argocd.example.com");
    EXPECT_EQ(check_default_namespace("A").error().hint(),
              "Use lowercase letters, digits and '-' (max 63 characters).");
    // An absent colour passes.
    EXPECT_TRUE(check_cluster_color(std::nullopt).ok());
}

// An absent or blank label stores no group, and other labels are trimmed. Letters and digits
// outside ASCII pass. Environment names are refused in any case, as are labels over 32 characters
// or containing '/'.
TEST(ClusterRules, GroupLabels) {
    struct Case {
        std::optional<std::string> label;
        std::string message;
        std::optional<std::string> stored = std::nullopt;
    };
    const std::string environment = "A group label cannot be an environment name.";
    const std::string invalid = "This is not a valid group name.";
    const Case cases[] = {
        {std::nullopt, ""},
        {"   ", ""},
        {" Team-1_a.b ", "", "Team-1_a.b"},
        {"Équipe ٣", "", "Équipe ٣"},
        {"PROD", environment},
        {"Preprod", environment},
        {"vyn", environment},
        {std::string(32, 'g'), "", std::string(32, 'g')},
        {std::string(33, 'g'), invalid},
        {"team/a", invalid},
    };
    for (const auto& c : cases) {
        auto checked = check_group_label(c.label);
        EXPECT_EQ(message_of(checked), c.message) << c.label.value_or("<none>");
        if (checked.ok()) {
            EXPECT_EQ(*checked, c.stored);
        }
    }
    EXPECT_EQ(check_group_label("team/a").error().hint(),
              "Use letters, digits, space, '-', '_' or '.' (max 32 characters).");
    // Environment names get their own hint, different from the one for invalid characters.
    EXPECT_EQ(check_group_label("Test").error().hint(),
              "Leave it empty to use the cluster's environment group.");
}

// Read-only refuses first, even for a dry run or a correct confirmation. Otherwise a dry run
// passes, and a record without confirm_changes passes. With it, a confirmation must be given. On
// prod the trimmed text must equal the name exactly, while on test and vyn any text, even "",
// passes. Preprod without confirmation is refused.
TEST(ChangeGuard, Table) {
    struct Case {
        bool read_only;
        bool confirm;
        Environment environment;
        bool dry_run;
        std::optional<std::string> confirmation;
        std::string message; // "" when allowed
    };
    const std::string read_only = "This cluster is opened read-only.";
    const std::string needs = "Changes on this cluster need confirmation.";
    const std::string prod_name = "Type the cluster name to confirm a change on PROD.";
    const Case cases[] = {
        {true, false, Environment::test, true, std::nullopt, read_only},
        {true, true, Environment::prod, false, "Prod-EU", read_only},
        {false, true, Environment::prod, true, std::nullopt, ""},
        {false, false, Environment::prod, false, std::nullopt, ""},
        {false, true, Environment::prod, false, std::nullopt, needs},
        {false, true, Environment::prod, false, "  Prod-EU\u3000", ""},
        {false, true, Environment::prod, false, "prod-eu", prod_name},
        {false, true, Environment::prod, false, "Prod-EU!", prod_name},
        {false, true, Environment::prod, false, "", prod_name},
        {false, true, Environment::test, false, "", ""},
        {false, true, Environment::vyn, false, "anything", ""},
        {false, true, Environment::preprod, false, std::nullopt, needs},
    };
    for (const auto& c : cases) {
        ClusterRecord record;
        record.name = "Prod-EU";
        record.read_only = c.read_only;
        record.confirm_changes = c.confirm;
        record.environment = c.environment;
        // The guard takes an optional view. It points into c.confirmation, which outlives the
        // call.
        std::optional<std::string_view> confirmation;
        if (c.confirmation)
            confirmation = *c.confirmation;
        auto status = guard_cluster_change(record, c.dry_run, confirmation);
        EXPECT_EQ(message_of(status), c.message)
            << environment_name(c.environment) << " ro=" << c.read_only << " dry=" << c.dry_run
            << " confirmation=" << c.confirmation.value_or("<none>");
        if (!status.ok()) {
            EXPECT_EQ(status.error().code(), ErrorCode::forbidden);
            EXPECT_FALSE(status.error().detail().has_value());
            // Every refusal uses forbidden and has no detail, and only the read-only refusal
            // carries a hint.
            EXPECT_EQ(status.error().hint().has_value(), c.message == read_only);
        }
    }
}

} // namespace
} // namespace velor::clusters
