/*
 * Builds the compact JSON texts returned for account status, authenticator setup, reset outcome
 * and recovery-code lists. status_object fixes the status keys and their order. Both
 * write_account_status and write_reset_outcome build on it, so the two agree on that part. Every
 * writer emits its text through common::write_compact.
 */
#include "account/json_forms.hpp"

#include "common/json_write.hpp"

namespace velor::account {

namespace {

common::OrderedObject status_object(const AccountStatus& status) {
    common::OrderedObject object;
    object.add("exists", status.exists).add("signedIn", status.signed_in);
    // A missing profile is written as an explicit null, so the profile key is present either way.
    if (status.profile) {
        object.add("profile", common::OrderedObject()
                                  .add("firstName", status.profile->first_name)
                                  .add("lastName", status.profile->last_name)
                                  .add("userName", status.profile->user_name)
                                  .value());
    } else {
        object.add("profile", nullptr);
    }
    object.add("sessionUntil", status.session_until)
        .add("needsNewAuthenticator", status.needs_new_authenticator);
    return object;
}

} // namespace

std::string write_account_status(const AccountStatus& status) {
    return common::write_compact(status_object(status).value());
}

std::string write_authenticator_setup(const AuthenticatorSetup& setup) {
    return common::write_compact(common::OrderedObject()
                                     .add("qrSvg", setup.qr_svg)
                                     .add("manualKey", setup.manual_key)
                                     .value());
}

std::string write_reset_outcome(const ResetOutcome& outcome) {
    // removed and notRemoved are appended after the five status keys. Each list keeps the order in
    // which the reset filled it.
    return common::write_compact(status_object(outcome.status)
                                     .add("removed", outcome.removed)
                                     .add("notRemoved", outcome.not_removed)
                                     .value());
}

std::string write_text_list(const std::vector<std::string>& texts) {
    return common::write_compact(common::OrderedJson(texts));
}

} // namespace velor::account
