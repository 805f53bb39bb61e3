// The object state rules: node conditions, full volumes, expiring certificates, failed jobs.
#include <cmath>
#include <cstdio>

#include "diagnostics/helpers.hpp"
#include "diagnostics/rules.hpp"

namespace velor::diagnostics {

namespace {

// Binary gibibytes with one decimal: 1610612736 bytes becomes "1.5 GiB".
std::string gib_text(std::uint64_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f GiB",
                  static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
    return buffer;
}

// Rounds the quotient toward negative infinity, where / truncates toward zero: floor_div(-1,
// 86400) gives -1 rather than 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

// Flagged conditions each get their own finding, with an id built from the node uid and condition
// type. A node with two pressure conditions therefore yields two findings.
Findings check_node(const EngineSnapshot& s) {
    Findings out;
    for (const auto& node : s.nodes) {
        View json = node->view();
        ObjectRef ref{"Node", std::nullopt, text_or_empty(json, {"metadata", "name"}),
                      text_or_empty(json, {"metadata", "uid"})};
        for (View condition : at(json, {"status", "conditions"}).elements()) {
            std::string type = text_or_empty(condition, {"type"});
            auto status = text_at(condition, {"status"});
            std::string label;
            Severity severity = Severity::warning;
            // A Ready status other than "True", including Unknown or a missing status, counts as
            // NotReady. The pressure and network conditions count only when exactly "True".
            if (type == "Ready") {
                if (status == std::string("True"))
                    continue;
                label = "NotReady";
                severity = Severity::critical;
            } else if (type.ends_with("Pressure") || type == "NetworkUnavailable") {
                if (status != std::string("True"))
                    continue;
                label = type;
            } else {
                continue;
            }
            std::string message = text_or_empty(condition, {"message"});
            auto since = time_at(condition, {"lastTransitionTime"});
            out.push_back(finding_with_id(
                "node:" + ref.uid + ":" + type, "node", severity, ref, std::nullopt, label,
                message.empty() ? "Node " + ref.name + " reports " + label + "." : message,
                label == "NotReady"
                    ? "Check the kubelet and the machine (Rancher → node, or SSH); pods move away "
                      "after the eviction timeout."
                    : "Free resources on the node or move workloads; the kubelet may start "
                      "evicting pods.",
                {new_fact("Reason", text_or_empty(condition, {"reason"}))},
                since ? std::optional(instant_text(*since)) : std::nullopt));
        }
    }
    return out;
}

Findings check_pvc_usage(const EngineSnapshot& s) {
    Findings out;
    for (const auto& usage : s.pvc_usage) {
        // Zero capacity is skipped, which also keeps the ratio from dividing by zero.
        if (usage.capacity_bytes == 0)
            continue;
        double ratio =
            static_cast<double>(usage.used_bytes) / static_cast<double>(usage.capacity_bytes);
        // Below 85% nothing is reported, and 95% and above is critical. Example: 9 GiB used of 10
        // GiB gives 0.9, a warning titled "Volume 90% full".
        if (ratio < 0.85)
            continue;
        Severity severity = ratio >= 0.95 ? Severity::critical : Severity::warning;
        // The claim's uid is looked up by namespace and name among the snapshot's PVCs. Without a
        // match, the id uses "namespace/name" instead.
        std::string uid;
        for (const auto& pvc : s.pvcs)
            if (pvc->namespace_() == usage.namespace_ && pvc->name() == usage.name) {
                uid = pvc->uid();
                break;
            }
        if (uid.empty())
            uid = usage.namespace_ + "/" + usage.name;
        // The percentage is rounded while severity uses the exact ratio, so 0.9496 shows "95%
        // full" as a warning.
        auto percent = static_cast<std::int64_t>(std::round(ratio * 100.0));
        ObjectRef ref{"PersistentVolumeClaim", usage.namespace_, usage.name, uid};
        std::string used = gib_text(usage.used_bytes);
        std::string capacity = gib_text(usage.capacity_bytes);
        out.push_back(finding_with_id(
            "pvc-usage:" + uid, "pvc-usage", severity, ref, std::nullopt,
            "Volume " + std::to_string(percent) + "% full",
            "PVC " + usage.name + " uses " + used + " of " + capacity + ".",
            "Expand the PVC (if the storage class allows it) or clean up data before writes fail.",
            {new_fact("Used", used), new_fact("Capacity", capacity)}));
    }
    return out;
}

Findings check_cert_expiry(const EngineSnapshot& s) {
    Findings out;
    for (const auto& cert : s.tls_secrets) {
        // secs counts seconds until notAfter and days floors it. So 3600 s left gives 0, and one
        // second past expiry gives -1, written as "expired 1 days ago".
        std::int64_t secs = cert.not_after - s.now.seconds;
        std::int64_t days = floor_div(secs, 86400);
        std::string title;
        std::string detail;
        Severity severity = Severity::warning;
        // Expiry at exactly now is already critical. A warning covers 0 to 29 whole days left,
        // which means anything under 30 days from now.
        if (secs <= 0) {
            title = "Certificate expired";
            detail = "The certificate " + cert.subject + " expired " + std::to_string(-days) +
                     " days ago.";
            severity = Severity::critical;
        } else if (days <= 29) {
            title = "Certificate expires in " + std::to_string(days) + " days";
            detail = "The certificate " + cert.subject + " expires in " + std::to_string(days) +
                     " days.";
        } else {
            continue;
        }
        out.push_back(finding_with_id(
            "cert-expiry:" + cert.uid, "cert-expiry", severity,
            ObjectRef{"Secret", cert.namespace_, cert.name, cert.uid}, std::nullopt,
            std::move(title), std::move(detail),
            "Renew the certificate (cert-manager: check the Certificate resource) and update the "
            "secret.",
            {new_fact("Subject", cert.subject),
             new_fact("Expires", instant_text(common::UtcTime{cert.not_after, 0}))}));
    }
    return out;
}

Findings check_job_failed(const EngineSnapshot& s) {
    Findings out;
    for (const auto& job : s.jobs) {
        View json = job->view();
        View failed;
        // Only the first condition that is Failed with status True is used.
        for (View c : at(json, {"status", "conditions"}).elements())
            if (text_is(c, {"type"}, "Failed") && text_is(c, {"status"}, "True")) {
                failed = c;
                break;
            }
        if (!failed)
            continue;
        auto changed = time_at(failed, {"lastTransitionTime"});
        // Failures older than 24 h are dropped. A failed condition with no readable transition
        // time is always kept.
        if (changed && s.now.seconds - changed->seconds > 86400)
            continue;
        // The reason defaults to "Failed", and the detail is built from it when the condition has
        // no message. A missing status.failed count shows as 0.
        std::string reason = text_at(failed, {"reason"}).value_or("Failed");
        auto message = text_at(failed, {"message"});
        ObjectRef ref = object_ref("Job", json);
        std::vector<Fact> facts{
            new_fact("Reason", reason),
            new_fact("Failed pods",
                     std::to_string(int_at(json, {"status", "failed"}).value_or(0)))};
        if (changed)
            facts.push_back(new_fact("Failed", age_text(s.now, changed->seconds) + " ago"));
        out.push_back(finding_with_id(
            "job-failed:" + ref.uid, "job-failed", Severity::warning, ref, std::nullopt,
            "Job failed", message ? *message : "The job gave up (" + reason + ").",
            "Open the logs of its failed pods to see why it exited.", std::move(facts),
            changed ? std::optional(instant_text(*changed)) : std::nullopt));
    }
    return out;
}

} // namespace velor::diagnostics
