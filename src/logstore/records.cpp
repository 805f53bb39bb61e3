/*
 * Reads, writes and checks the per-cluster store settings. These form a JSON document with
 * optional central logs and metrics stores and a map of options for discovered stores. Readers
 * build on MemberReader, which keeps the first error and lets later reads return defaults, so each
 * read_* function reports one reason. Writers emit the same member names, writing unset optional
 * records as null. The validate_* functions run on read settings, and validate_central_store also
 * rewrites the URL into its normalised form.
 */
#include "logstore/records.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::logstore {

namespace {

using common::Failure;
using common::OrderedJson;
using common::Outcome;
using nlohmann::json;

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

std::string type_reason(std::string_view key, const json& value, std::string_view expected) {
    return "invalid type for `" + std::string(key) + "`: " + value.type_name() + ", expected " +
           std::string(expected);
}

// Reads members of one JSON object by name; the first failure is kept.
class MemberReader {
public:
    // A non-object fails at once. From then on find returns null, so every getter gives its
    // default and no later reason replaces this one.
    MemberReader(const json& object, std::string_view record) : object_(object) {
        if (!object.is_object())
            fail("invalid type: " + std::string(object.type_name()) + ", expected " +
                 std::string(record));
    }
    bool failed() const { return failure_.has_value(); }
    Failure failure() const { return Failure{*failure_}; }
    void fail(std::string reason) {
        if (!failure_)
            failure_ = std::move(reason);
    }

    const json* find(std::string_view key) const {
        if (failed())
            return nullptr;
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    // A missing member and a wrong type both fail. After an earlier failure it returns empty text
    // without adding a reason.
    std::string required_text(std::string_view key) {
        const auto* value = find(key);
        if (failed())
            return {};
        if (!value) {
            fail("missing field `" + std::string(key) + "`");
            return {};
        }
        if (!value->is_string()) {
            fail(type_reason(key, *value, "a string"));
            return {};
        }
        return value->get<std::string>();
    }
    // A missing member and null both mean absent, and a missing member never fails.
    std::optional<std::string> optional_text(std::string_view key) {
        const auto* value = find(key);
        if (!value || value->is_null())
            return std::nullopt;
        if (!value->is_string()) {
            fail(type_reason(key, *value, "a string or null"));
            return std::nullopt;
        }
        return value->get<std::string>();
    }
    // A missing member reads as false, but null is not a boolean and fails.
    bool flag(std::string_view key) {
        const auto* value = find(key);
        if (!value)
            return false;
        if (!value->is_boolean()) {
            fail(type_reason(key, *value, "a boolean"));
            return false;
        }
        return value->get<bool>();
    }
    // The member for a nested reader: none when missing; null is refused unless allowed.
    const json* nested(std::string_view key, bool null_allowed) {
        const auto* value = find(key);
        if (!value)
            return nullptr;
        if (value->is_null()) {
            if (!null_allowed)
                fail(type_reason(key, *value, "a value"));
            return nullptr;
        }
        return value;
    }
    // Stores the value only on success, so on failure the target keeps its default.
    template <class T> void take(Outcome<T> read, T& into) {
        if (!read.ok())
            fail(read.reason());
        else
            into = std::move(read).value();
    }

private:
    const json& object_;
    std::optional<std::string> failure_;
};

// The position in names is cast to StoreKind, so the array must follow the enum's order, the same
// mapping store_kind_name gives back. For example, "prometheus" reads as index 3.
Outcome<StoreKind> read_store_kind(const json& value) {
    static constexpr std::array<std::string_view, 4> names{"loki", "elasticsearch", "openSearch",
                                                           "prometheus"};
    if (!value.is_string())
        return Failure{type_reason("kind", value, "a string")};
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (text == names[i])
            return static_cast<StoreKind>(i);
    return Failure{"unknown variant `" + text +
                   "`, expected one of `loki`, `elasticsearch`, `openSearch`, `prometheus`"};
}

Outcome<StoreAuth> read_store_auth(const json& value) {
    MemberReader r(value, "a StoreAuth object");
    // This test comes before find. After a constructor failure, find returns null, and the error
    // would otherwise read as a missing kind.
    if (r.failed())
        return r.failure();
    const auto* kind = r.find("kind");
    if (!kind)
        return Failure{"missing field `kind`"};
    if (!kind->is_string())
        return Failure{type_reason("kind", *kind, "a string")};
    const auto& tag = kind->get_ref<const std::string&>();
    StoreAuth auth;
    if (tag == "none") {
        auth = NoStoreAuth{};
    } else if (tag == "apiKey") {
        // A missing or non-string member is caught by the failed test below, not at this point.
        auth = ApiKeyStoreAuth{r.required_text("namespace"), r.required_text("name"),
                               r.required_text("key")};
    } else if (tag == "basic") {
        auth = BasicStoreAuth{r.required_text("namespace"), r.required_text("name"),
                              r.required_text("userKey"), r.required_text("passwordKey")};
    } else if (tag == "bearer") {
        auth = BearerStoreAuth{r.required_text("namespace"), r.required_text("name"),
                               r.required_text("key")};
    } else {
        return Failure{"unknown variant `" + tag +
                       "`, expected one of `none`, `apiKey`, `basic`, `bearer`"};
    }
    if (r.failed())
        return r.failure();
    return auth;
}

Outcome<SecretKeyRef> read_secret_ref(const json& value) {
    MemberReader r(value, "a SecretKeyRef object");
    SecretKeyRef ref{r.required_text("namespace"), r.required_text("name"),
                     r.required_text("key")};
    if (r.failed())
        return r.failure();
    return ref;
}

Outcome<ClusterLabel> read_cluster_label(const json& value) {
    MemberReader r(value, "a ClusterLabel object");
    ClusterLabel label{r.required_text("name"), r.required_text("value")};
    if (r.failed())
        return r.failure();
    return label;
}

Outcome<CentralStore> read_central_store(const json& value) {
    MemberReader r(value, "a CentralStore object");
    CentralStore store;
    // A missing kind is recorded as a failure. options refuses null, while clusterLabel allows it
    // and leaves the label unset.
    if (const auto* kind = r.find("kind"))
        r.take(read_store_kind(*kind), store.kind);
    else
        r.fail("missing field `kind`");
    store.url = r.required_text("url");
    store.use_proxy = r.flag("useProxy");
    if (const auto* options = r.nested("options", false))
        r.take(read_store_options(*options), store.options);
    if (const auto* label = r.nested("clusterLabel", true)) {
        ClusterLabel read;
        r.take(read_cluster_label(*label), read);
        store.cluster_label = std::move(read);
    }
    if (r.failed())
        return r.failure();
    return store;
}

// ApiKey and Bearer share namespace, name and key, so one branch writes both and picks the kind
// word by type.
OrderedJson auth_json(const StoreAuth& auth) {
    common::OrderedObject out;
    std::visit(
        [&out](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, NoStoreAuth>) {
                out.add("kind", "none");
            } else if constexpr (std::is_same_v<T, BasicStoreAuth>) {
                out.add("kind", "basic")
                    .add("namespace", variant.namespace_)
                    .add("name", variant.name)
                    .add("userKey", variant.user_key)
                    .add("passwordKey", variant.password_key);
            } else {
                out.add("kind", std::is_same_v<T, ApiKeyStoreAuth> ? "apiKey" : "bearer")
                    .add("namespace", variant.namespace_)
                    .add("name", variant.name)
                    .add("key", variant.key);
            }
        },
        auth);
    return std::move(out).value();
}

OrderedJson optional_json(const std::optional<OrderedJson>& value) {
    return value ? *value : OrderedJson(nullptr);
}

// A missing cluster label is written as null, so the member is always present.
OrderedJson central_store_json(const CentralStore& store) {
    std::optional<OrderedJson> label;
    if (store.cluster_label)
        label = common::OrderedObject()
                    .add("name", store.cluster_label->name)
                    .add("value", store.cluster_label->value)
                    .value();
    return common::OrderedObject()
        .add("kind", std::string(store_kind_name(store.kind)))
        .add("url", store.url)
        .add("useProxy", store.use_proxy)
        .add("options", store_options_json(store.options))
        .add("clusterLabel", optional_json(label))
        .value();
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of_set(std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
    });
}

// Trims Unicode white space at both ends by decoding to scalars and re-encoding the kept middle as
// UTF-8.
std::string trim_white_space(std::string_view text) {
    auto scalars = common::to_scalars(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && common::is_white_space(scalars[begin]))
        ++begin;
    while (end > begin && common::is_white_space(scalars[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        common::append_utf8(out, scalars[i]);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Flags C0 controls up to 0x1F, DEL, and the C1 range 0x80 to 0x9F, checked per decoded scalar.
bool has_control_character(std::string_view text) {
    for (char32_t c : common::to_scalars(text))
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
            return true;
    return false;
}

// A name starts with an ASCII letter, _ or @, continues with letters, digits, . @ or _, and is at
// most 200 bytes. So k8s_cluster passes and 1cluster does not. The value is 1 to 256 bytes with no
// control characters.
Status validate_cluster_label(const ClusterLabel& label) {
    const auto& name = label.name;
    bool name_ok = !name.empty() && name.size() <= 200 &&
                   (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' ||
                    name[0] == '@') &&
                   all_of_set(name, ".@_");
    if (!name_ok)
        return invalid("The cluster label is not a label or field name.");
    if (label.value.empty() || label.value.size() > 256 || has_control_character(label.value))
        return invalid("Choose the value that names this cluster.");
    return ok_status();
}

// The address rules; gives the normalised address.
Result<std::string> normalise_store_url(std::string_view raw) {
    auto text = trim_white_space(raw);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return invalid("The store address is not a URL.");
    const auto& url = *parsed;
    auto scheme = ascii_lower(url.scheme());
    auto host = ascii_lower(url.encoded_host());
    if (scheme == "http") {
        if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
            return invalid("The store needs an https address.")
                .with_hint("Plain http is allowed only for localhost.");
    } else if (scheme != "https") {
        return invalid("The store address must start with https://.");
    }
    if (!url.has_authority() || host.empty())
        return invalid("The store address has no host.");
    if (!url.encoded_user().empty() || url.has_password())
        return invalid("Credentials belong in a Secret, not in the address.");
    if (url.has_query() || url.has_fragment())
        return invalid("The store address must not have a query or #fragment.");
    std::string out = scheme + "://" + host;
    // A bare colon with no port digits adds nothing.
    if (url.has_port() && !url.port().empty()) {
        bool is_default = (scheme == "https" && url.port_number() == 443) ||
                          (scheme == "http" && url.port_number() == 80);
        if (!is_default)
            out += ":" + std::to_string(url.port_number());
    }
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return out + path;
}

} // namespace

// A value outside the enum falls back to loki.
std::string_view store_kind_name(StoreKind kind) {
    switch (kind) {
    case StoreKind::loki: return "loki";
    case StoreKind::elasticsearch: return "elasticsearch";
    case StoreKind::open_search: return "openSearch";
    case StoreKind::prometheus: return "prometheus";
    }
    return "loki";
}

// The cast relies on LogStoreKind sharing StoreKind's values for loki, elasticsearch and
// openSearch.
std::string_view log_store_kind_name(LogStoreKind kind) {
    return store_kind_name(static_cast<StoreKind>(kind));
}

// Only the three log kinds are tried, so prometheus gives no result.
std::optional<LogStoreKind> log_store_kind_from_name(std::string_view name) {
    for (auto kind : {LogStoreKind::loki, LogStoreKind::elasticsearch, LogStoreKind::open_search})
        if (log_store_kind_name(kind) == name)
            return kind;
    return std::nullopt;
}

std::string_view store_display_name(LogStoreKind kind) {
    switch (kind) {
    case LogStoreKind::loki: return "Loki";
    case LogStoreKind::elasticsearch: return "Elasticsearch";
    case LogStoreKind::open_search: return "OpenSearch";
    }
    return "Loki";
}

// auth refuses null and caSecret allows it. caPem, index and tenant may be missing or null, and
// insecure defaults to false.
Outcome<StoreOptions> read_store_options(const json& value) {
    MemberReader r(value, "a StoreOptions object");
    StoreOptions options;
    if (const auto* auth = r.nested("auth", false))
        r.take(read_store_auth(*auth), options.auth);
    options.ca_pem = r.optional_text("caPem");
    if (const auto* secret = r.nested("caSecret", true)) {
        SecretKeyRef ref;
        r.take(read_secret_ref(*secret), ref);
        options.ca_secret = std::move(ref);
    }
    options.insecure = r.flag("insecure");
    options.index = r.optional_text("index");
    options.tenant = r.optional_text("tenant");
    if (r.failed())
        return r.failure();
    return options;
}

// logs and metrics may be missing or null, which leaves them unset. found must be an object, and
// its first null entry fails and ends the loop.
Outcome<ClusterStores> read_cluster_stores_json(const json& value) {
    MemberReader r(value, "a ClusterStores object");
    ClusterStores stores;
    for (auto [key, slot] : {std::pair{"logs", &stores.logs}, {"metrics", &stores.metrics}}) {
        if (const auto* member = r.nested(key, true)) {
            CentralStore store;
            r.take(read_central_store(*member), store);
            *slot = std::move(store);
        }
    }
    if (const auto* found = r.nested("found", false)) {
        if (!found->is_object())
            r.fail(type_reason("found", *found, "a map"));
        else
            for (const auto& [key, options] : found->items()) {
                if (options.is_null()) {
                    r.fail("invalid type for `found`: null, expected StoreOptions");
                    break;
                }
                StoreOptions read;
                r.take(read_store_options(options), read);
                stores.found[key] = std::move(read);
            }
    }
    if (r.failed())
        return r.failure();
    return stores;
}

// Members are added in the order auth, caPem, caSecret, insecure, index, tenant. An unset caSecret
// is written as null.
OrderedJson store_options_json(const StoreOptions& options) {
    std::optional<OrderedJson> secret;
    if (options.ca_secret)
        secret = common::OrderedObject()
                     .add("namespace", options.ca_secret->namespace_)
                     .add("name", options.ca_secret->name)
                     .add("key", options.ca_secret->key)
                     .value();
    return common::OrderedObject()
        .add("auth", auth_json(options.auth))
        .add("caPem", options.ca_pem)
        .add("caSecret", optional_json(secret))
        .add("insecure", options.insecure)
        .add("index", options.index)
        .add("tenant", options.tenant)
        .value();
}

// Unset logs and metrics become null. The found map is always written, even when empty.
OrderedJson cluster_stores_json(const ClusterStores& stores) {
    OrderedJson found = OrderedJson::object();
    for (const auto& [key, options] : stores.found)
        found[key] = store_options_json(options);
    std::optional<OrderedJson> logs, metrics;
    if (stores.logs)
        logs = central_store_json(*stores.logs);
    if (stores.metrics)
        metrics = central_store_json(*stores.metrics);
    return common::OrderedObject()
        .add("logs", optional_json(logs))
        .add("metrics", optional_json(metrics))
        .add("found", std::move(found))
        .value();
}

std::string write_cluster_stores(const ClusterStores& stores) {
    return common::write_compact(cluster_stores_json(stores));
}

// A name is at most 253 bytes, with lowercase letters or digits at both ends and - or . also
// allowed inside. So logging and my-ns pass, while My-ns and -ns do not. kind_word only names the
// thing in the message.
Status check_dns_name(std::string_view name, std::string_view kind_word) {
    auto edge_ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    bool ok = !name.empty() && name.size() <= 253 && edge_ok(name.front()) &&
              edge_ok(name.back()) && std::all_of(name.begin(), name.end(), [&](char c) {
                  return edge_ok(c) || c == '-' || c == '.';
              });
    if (ok)
        return ok_status();
    return invalid(std::string(kind_word) + " \"" + std::string(name) +
                   "\" is not a valid Kubernetes name.");
}

// The namespace and Secret name are checked before the keys. Each key must be 1 to 253 bytes of
// letters, digits, -, . and _.
Status validate_secret_ref(std::string_view namespace_, std::string_view name,
                           std::initializer_list<std::string_view> keys) {
    VELOR_CHECK(check_dns_name(namespace_, "Namespace"));
    VELOR_CHECK(check_dns_name(name, "Secret"));
    for (auto key : keys)
        if (key.empty() || key.size() > 253 || !all_of_set(key, "-._"))
            return invalid("\"" + std::string(key) + "\" is not a valid Secret key.");
    return ok_status();
}

// First counts the BEGIN CERTIFICATE markers, then reads exactly that many certificates with
// OpenSSL. Text after the last certificate is never read as a failed extra block. A failure names
// the 1-based certificate and OpenSSL's first queued error. Text with no marker gives a count of 0
// without error.
Outcome<std::size_t> count_pem_certificates(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return Failure{"out of memory"};
    std::size_t count = 0;
    constexpr std::string_view begin_marker = "-----BEGIN CERTIFICATE-----";
    std::size_t blocks = 0;
    for (auto at = pem.find(begin_marker); at != std::string_view::npos;
         at = pem.find(begin_marker, at + 1))
        ++blocks;
    // Clearing the queue first means the message reflects only these reads. Clearing it again at
    // the end leaves nothing for later OpenSSL calls.
    ERR_clear_error();
    while (count < blocks) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert) {
            char buffer[256] = {};
            ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
            ERR_clear_error();
            return Failure{std::string("certificate ") + std::to_string(count + 1) + ": " +
                           (buffer[0] ? buffer : "unreadable block")};
        }
        X509_free(cert);
        ++count;
    }
    ERR_clear_error();
    return count;
}

// Checks run in this order: auth Secret references, CA bundle, CA Secret, index, tenant. The first
// failure is the result. The index allows letters, digits and * , - . : _ within 1 to 255 bytes.
// The tenant allows letters, digits and - . _ | within 1 to 150 bytes.
Status validate_store_options(const StoreOptions& options) {
    VELOR_CHECK(std::visit(
        [](const auto& auth) -> Status {
            using T = std::decay_t<decltype(auth)>;
            if constexpr (std::is_same_v<T, NoStoreAuth>)
                return ok_status();
            else if constexpr (std::is_same_v<T, BasicStoreAuth>)
                return validate_secret_ref(auth.namespace_, auth.name,
                                           {auth.user_key, auth.password_key});
            else
                return validate_secret_ref(auth.namespace_, auth.name, {auth.key});
        },
        options.auth));
    // The size limit is tested before parsing, so an oversized bundle is never handed to OpenSSL.
    if (options.ca_pem) {
        if (options.ca_pem->size() > max_ca_bundle_bytes)
            return invalid("The CA bundle is too large.");
        auto read = count_pem_certificates(*options.ca_pem);
        if (!read.ok())
            return invalid("The CA bundle is not valid PEM.").with_detail(read.reason());
    }
    if (options.ca_secret)
        VELOR_CHECK(validate_secret_ref(options.ca_secret->namespace_, options.ca_secret->name,
                                        {options.ca_secret->key}));
    if (options.index && (options.index->empty() || options.index->size() > 255 ||
                          !all_of_set(*options.index, "*,-.:_")))
        return invalid("The index pattern may use letters, digits, - _ . * , and :.");
    if (options.tenant && (options.tenant->empty() || options.tenant->size() > 150 ||
                           !all_of_set(*options.tenant, "-._|")))
        return invalid("The tenant may use letters, digits, - _ . and |.");
    return ok_status();
}

// Takes the store by reference because a passing URL is replaced by its normalised form.
Status validate_central_store(CentralStore& store) {
    VELOR_TRY(store.url, normalise_store_url(store.url));
    VELOR_CHECK(validate_store_options(store.options));
    if (store.cluster_label)
        VELOR_CHECK(validate_cluster_label(*store.cluster_label));
    return ok_status();
}

// The logs store must not be Prometheus and the metrics store must be; each is then validated in
// place. A found key is split at its first slash, so logging/loki gives namespace logging and
// service loki. Both parts must be DNS names, so a key with a second slash fails on the service
// part.
Status validate_cluster_stores(ClusterStores& stores) {
    if (stores.logs) {
        if (stores.logs->kind == StoreKind::prometheus)
            return invalid("A log store is Loki, Elasticsearch or OpenSearch.");
        VELOR_CHECK(validate_central_store(*stores.logs));
    }
    if (stores.metrics) {
        if (stores.metrics->kind != StoreKind::prometheus)
            return invalid("A metrics store speaks the Prometheus API.");
        VELOR_CHECK(validate_central_store(*stores.metrics));
    }
    if (stores.found.size() > max_found_stores)
        return invalid("Too many stores.");
    for (const auto& [key, options] : stores.found) {
        auto slash = key.find('/');
        if (slash == std::string::npos)
            return invalid("A found store is <namespace>/<service>.");
        VELOR_CHECK(check_dns_name(std::string_view(key).substr(0, slash), "Namespace"));
        VELOR_CHECK(check_dns_name(std::string_view(key).substr(slash + 1), "Service"));
        VELOR_CHECK(validate_store_options(options));
    }
    return ok_status();
}

// Relies on the shared numbering of the two enums; only prometheus has no log kind.
Result<LogStoreKind> log_store_kind(StoreKind kind) {
    if (kind == StoreKind::prometheus)
        return invalid("Not a log store.");
    return static_cast<LogStoreKind>(kind);
}

} // namespace velor::logstore
