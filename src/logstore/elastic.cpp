/*
 * Reads logs from Elasticsearch and OpenSearch stores. read_es_query reads a query from JSON;
 * read_es_field_map asks the store's _field_caps which candidate fields exist, and es_field_map_of
 * maps each role (time, message, namespace and the rest) to one of them. es_bool_query builds a
 * bool query from a query and that field map. es_search sends it and es_hits_to_streams turns the
 * hits into labelled log lines, or es_volume_body wraps it in per-interval level counts that
 * es_volume_series turns into one series per level. The field map is needed before any query is
 * built, since every clause names mapped fields.
 */
#include "logstore/elastic.hpp"

#include <algorithm>
#include <map>

#include "common/json_read.hpp"
#include "common/rfc3339.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::logstore {

namespace {

using boost::asio::awaitable;
using common::Failure;
using common::Outcome;
using nlohmann::json;

// Candidate source field names per role, in order of preference: pick_es_field returns the first
// one the mapping has, so earlier names win when several exist.
const std::vector<std::string_view> time_fields{"@timestamp", "timestamp", "time"};
const std::vector<std::string_view> message_fields{"message", "log", "msg", "body"};
const std::vector<std::string_view> namespace_fields{
    "kubernetes.namespace_name", "kubernetes.namespace", "kubernetes.pod_namespace",
    "k8s.namespace.name", "namespace"};
const std::vector<std::string_view> pod_fields{
    "kubernetes.pod_name", "kubernetes.pod.name", "k8s.pod.name", "pod"};
const std::vector<std::string_view> container_fields{
    "kubernetes.container_name", "kubernetes.container.name", "k8s.container.name", "container"};
const std::vector<std::string_view> node_fields{
    "kubernetes.host", "kubernetes.node.name", "kubernetes.pod_node_name", "k8s.node.name",
    "host.name"};
const std::vector<std::string_view> level_fields{
    "log.level", "level", "severity", "severity_text", "loglevel"};
const std::vector<std::string_view> unit_fields{
    "systemd.unit", "_SYSTEMD_UNIT", "journald.unit", "unit"};

// Every role list, walked by field_list so the field caps request covers each candidate of each
// role.
const std::vector<std::string_view>* all_roles[] = {
    &time_fields, &message_fields, &namespace_fields, &pod_fields,
    &container_fields, &node_fields, &level_fields, &unit_fields};

// Lists every candidate name, then every candidate again with ".keyword" appended, comma-joined,
// so pick_es_field can see the keyword subfields it may choose for the keyword roles.
std::string field_list() {
    std::vector<std::string> names;
    for (const auto* role : all_roles)
        for (auto name : *role)
            names.emplace_back(name);
    std::string out;
    for (const auto& suffix : {"", ".keyword"})
        for (const auto& name : names) {
            if (!out.empty())
                out += ",";
            out += name + suffix;
        }
    return out;
}

std::string encode_index(std::string_view index) {
    return kube::encode_path_segment(index);
}

// Reads the optional text members of a record by name.
struct Members {
    const json& object;
    // Keeps only the first reason passed to fail, so after every member is read the caller reports
    // the earliest problem in read order.
    std::optional<std::string> failure;

    // A missing or null member reads as absent; any other non-string value also reads as absent
    // but records a failure.
    std::optional<std::string> text(std::string_view key) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string()) {
            fail("invalid type for `" + std::string(key) + "`, expected a string");
            return std::nullopt;
        }
        return it->get<std::string>();
    }
    void fail(std::string reason) {
        if (!failure)
            failure = std::move(reason);
    }
};

// Accepts an object or a four-element array in the order namespace, pod, podPattern, units; the
// array is rewritten into the object form so both shapes share one reader.
Outcome<EsSelector> read_selector(const json& value) {
    json object = value;
    if (value.is_array()) {
        if (value.size() != 4)
            return Failure{"invalid length " + std::to_string(value.size()) + ", expected 4 elements"};
        object = {{"namespace", value[0]}, {"pod", value[1]}, {"podPattern", value[2]}, {"units", value[3]}};
    }
    if (!object.is_object())
        return Failure{"invalid type for `selector`, expected an EsSelector"};
    Members m{object, {}};
    // A braced initializer evaluates left to right, so a bad namespace is the failure reported
    // even when pod is also wrong.
    EsSelector selector{m.text("namespace"), m.text("pod"), m.text("podPattern"), std::nullopt};
    // Units must be an array of strings only; missing or null leaves units unset, while an empty
    // array sets an empty list.
    if (auto units = object.find("units"); units != object.end() && !units->is_null()) {
        if (!units->is_array() ||
            !std::all_of(units->begin(), units->end(), [](const json& u) { return u.is_string(); }))
            m.fail("invalid type for `units`, expected an array of strings");
        else
            selector.units = units->get<std::vector<std::string>>();
    }
    if (m.failure)
        return Failure{*m.failure};
    return selector;
}

std::string upper_level(std::string_view text) {
    return common::to_upper(text);
}

// Looks only at the first eight code points, skips leading white space among them, lowercases
// ASCII and tests the prefixes: "  ERROR: disk" gives "error" and "[INFO] ready" gives "[info] r",
// and both match.
bool starts_with_level_word(std::string_view message) {
    static constexpr std::string_view words[] = {"error", "warn", "info", "debug", "trace",
                                                 "fatal", "[err", "[war", "[inf", "[deb"};
    auto scalars = common::to_scalars(message);
    if (scalars.size() > 8)
        scalars.resize(8);
    std::size_t begin = 0;
    while (begin < scalars.size() && common::is_white_space(scalars[begin]))
        ++begin;
    std::string head;
    for (std::size_t i = begin; i < scalars.size(); ++i) {
        char32_t c = scalars[i];
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        common::append_utf8(head, c);
    }
    for (auto word : words)
        if (head.starts_with(word))
            return true;
    return false;
}

// Measures UTF-8 bytes, not characters, so the limit is 1000 bytes.
Status check_text_length(std::string_view role, const std::optional<std::string>& text) {
    if (text && text->size() > 1000)
        return AppError::make(ErrorCode::invalid_input, "The " + std::string(role) + " is too long.");
    return ok_status();
}

// Fails with not_found naming the role when the field map has no field for a selector part the
// query uses.
Result<std::string> require_log_field(std::string_view role, const std::optional<std::string>& field) {
    if (!field)
        return AppError::make(ErrorCode::not_found,
                              "The store's logs have no " + std::string(role) + " field.");
    return *field;
}

// Absent text, or text made only of white space, is blank and adds no clause to the query.
bool blank_text_option(const std::optional<std::string>& text) {
    if (!text)
        return true;
    for (char32_t c : common::to_scalars(*text))
        if (!common::is_white_space(c))
            return false;
    return true;
}

double number_or_zero(const json& value) {
    return value.is_number() ? value.get<double>() : 0.0;
}

} // namespace

// Accepts an object or an eight-element array in the order selector, text, regex, exclude, lucene,
// start, end, limit. selector, start, end and limit are required; text, exclude and lucene may be
// missing or null; regex may be missing, but when present it must be a boolean.
Outcome<EsQuery> read_es_query(const json& value) {
    json object = value;
    if (value.is_array()) {
        if (value.size() != 8)
            return Failure{"invalid length " + std::to_string(value.size()) + ", expected 8 elements"};
        object = {{"selector", value[0]}, {"text", value[1]}, {"regex", value[2]}, {"exclude", value[3]},
                  {"lucene", value[4]}, {"start", value[5]}, {"end", value[6]}, {"limit", value[7]}};
    }
    if (!object.is_object())
        return Failure{"invalid type, expected an EsQuery"};
    EsQuery query;
    auto selector = object.find("selector");
    if (selector == object.end() || selector->is_null())
        return Failure{"missing field `selector`"};
    auto read = read_selector(*selector);
    // A selector failure returns at once, so its reason comes before any problem in the other
    // members.
    if (!read.ok())
        return Failure{read.reason()};
    query.selector = std::move(read).value();
    Members m{object, {}};
    query.text = m.text("text");
    query.exclude = m.text("exclude");
    query.lucene = m.text("lucene");
    for (auto [key, slot] : {std::pair{"start", &query.start}, {"end", &query.end}}) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            m.fail(it == object.end() ? "missing field `" + std::string(key) + "`"
                                      : "invalid type for `" + std::string(key) + "`, expected a string");
        else
            *slot = it->get<std::string>();
    }
    if (auto regex = object.find("regex"); regex != object.end()) {
        if (!regex->is_boolean())
            m.fail("invalid type for `regex`, expected a boolean");
        else
            query.regex = regex->get<bool>();
    }
    // json_integer decides whether the limit fits uint32, and its reason becomes the failure.
    auto limit = object.find("limit");
    if (limit == object.end())
        m.fail("missing field `limit`");
    else if (auto n = common::json_integer<std::uint32_t>(*limit); !n.ok())
        m.fail(n.reason());
    else
        query.limit = *n;
    if (m.failure)
        return Failure{*m.failure};
    return query;
}

// Only direct Elasticsearch or OpenSearch endpoints qualify; a Loki or any other endpoint form is
// invalid input. With no index set, default_index_pattern is searched.
Result<EsTarget> es_target(const LogStoreEndpoint& endpoint) {
    const auto* direct = std::get_if<DirectEndpoint>(&endpoint);
    if (!direct || direct->kind == LogStoreKind::loki)
        return AppError::make(ErrorCode::invalid_input,
                              "This store is not Elasticsearch or OpenSearch.");
    // The target points at the client inside the endpoint, so the endpoint must outlive the
    // target.
    return EsTarget{&direct->client, direct->index.value_or(std::string(default_index_pattern)),
                    direct->cluster_label};
}

common::OrderedJson es_field_map_json(const EsFieldMap& fields) {
    return common::OrderedObject()
        .add("time", fields.time)
        .add("message", fields.message)
        .add("namespace", fields.namespace_)
        .add("pod", fields.pod)
        .add("container", fields.container)
        .add("node", fields.node)
        .add("level", fields.level)
        .add("unit", fields.unit)
        .value();
}

// Expects a _field_caps answer, where fields maps each name to its types. Without keyword, the
// first candidate present wins. With keyword, a candidate wins when one of its types is keyword or
// constant_keyword, else its ".keyword" subfield does if present; e.g. a text
// "kubernetes.pod_name" with a "kubernetes.pod_name.keyword" entry yields the latter.
std::optional<std::string> pick_es_field(const json& caps,
                                         std::span<const std::string_view> candidates,
                                         bool keyword) {
    auto fields = caps.is_object() ? caps.find("fields") : caps.end();
    if (!caps.is_object() || fields == caps.end() || !fields->is_object())
        return std::nullopt;
    for (auto candidate : candidates) {
        auto entry = fields->find(candidate);
        if (entry == fields->end() || !entry->is_object())
            continue;
        if (!keyword || entry->contains("keyword") || entry->contains("constant_keyword"))
            return std::string(candidate);
        auto sub = fields->find(std::string(candidate) + ".keyword");
        if (sub != fields->end() && sub->is_object())
            return std::string(candidate) + ".keyword";
    }
    return std::nullopt;
}

// Only the time field is required. message falls back to "message" even when the mapping lacks it,
// and any other role may stay unset, which makes es_bool_query refuse a selector part that needs
// it.
Result<EsFieldMap> es_field_map_of(const json& caps) {
    auto time = pick_es_field(caps, time_fields, false);
    if (!time)
        return AppError::make(ErrorCode::not_found,
                              "No log index with a time field matches the index pattern.")
            .with_hint("Set the index pattern in Preferences → Monitoring and logs.");
    EsFieldMap map;
    map.time = *time;
    map.message = pick_es_field(caps, message_fields, false).value_or("message");
    map.namespace_ = pick_es_field(caps, namespace_fields, true);
    map.pod = pick_es_field(caps, pod_fields, true);
    map.container = pick_es_field(caps, container_fields, true);
    map.node = pick_es_field(caps, node_fields, true);
    map.level = pick_es_field(caps, level_fields, true);
    map.unit = pick_es_field(caps, unit_fields, true);
    return map;
}

awaitable<Result<EsFieldMap>> read_es_field_map(const EsTarget& target,
                                                std::chrono::milliseconds timeout) {
    // ignore_unavailable and allow_no_indices keep a pattern that matches no index from failing
    // the request; the empty answer then ends in the missing time field error.
    auto url = store_url(*target.client, encode_index(target.index) + "/_field_caps",
                         {{"fields", field_list()},
                          {"ignore_unavailable", "true"},
                          {"allow_no_indices", "true"}});
    VELOR_CO_TRY(auto caps, co_await send_store_request(url, timeout, *target.client));
    co_return es_field_map_of(caps);
}

awaitable<Result<json>> es_search(const EsTarget& target, json body,
                                  std::chrono::milliseconds timeout) {
    auto url = store_url(*target.client, encode_index(target.index) + "/_search",
                         {{"ignore_unavailable", "true"}, {"allow_no_indices", "true"}});
    co_return co_await send_store_request(url, timeout, *target.client, body);
}

// A ".keyword" suffix is dropped because subfields are not in _source. The name is tried first as
// one flattened key, e.g. "log.level" as written, then walked as a path, so "kubernetes.pod_name"
// reads source["kubernetes"]["pod_name"].
const json* lookup_source_field(const json& source, std::string_view name) {
    if (name.ends_with(".keyword"))
        name.remove_suffix(8);
    if (!source.is_object())
        return nullptr;
    if (auto it = source.find(name); it != source.end())
        return &*it;
    const json* at = &source;
    std::size_t begin = 0;
    while (true) {
        auto dot = name.find('.', begin);
        auto part = name.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        if (!at->is_object())
            return nullptr;
        auto it = at->find(part);
        if (it == at->end())
            return nullptr;
        at = &*it;
        if (dot == std::string_view::npos)
            return at;
        begin = dot + 1;
    }
}

// Null or missing gives empty text, an array gives the text of its first element, and numbers,
// booleans and objects are written as compact JSON, e.g. 3 becomes "3".
std::string source_value_text(const json* value) {
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_array())
        return value->empty() ? std::string() : source_value_text(&(*value)[0]);
    return common::write_compact(*value);
}

// A hit is skipped unless its time field is a string that parses as RFC 3339. Each line is the
// formatted time, then an upper-case level when the store has one and the message does not already
// start with a level word, then the message without trailing newlines; namespace, pod, container,
// node and unit become the stream labels.
std::vector<LogStream> es_hits_to_streams(const EsFieldMap& fields, const json& hits) {
    StreamBuilder builder;
    if (hits.is_array())
        for (const auto& hit : hits) {
            const json null_source;
            const json& source = hit.is_object() && hit.contains("_source") ? hit["_source"] : null_source;
            const auto* time = lookup_source_field(source, fields.time);
            if (!time || !time->is_string())
                continue;
            auto instant = common::parse_rfc3339(time->get_ref<const std::string&>());
            if (!instant.ok())
                continue;
            auto message = source_value_text(lookup_source_field(source, fields.message));
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            auto text_of = [&](const std::optional<std::string>& field) {
                return field ? source_value_text(lookup_source_field(source, *field)) : std::string();
            };
            auto level = text_of(fields.level);
            // Whole seconds and the nanosecond part combine into one count, e.g. 12 s and 500 ns
            // give 12000000500.
            Nanos nanos = static_cast<Nanos>(instant->seconds) * 1'000'000'000 + instant->nanos;
            auto line = log_time_text(nanos) + " ";
            if (!level.empty() && !starts_with_level_word(message))
                line += upper_level(level) + " ";
            line += message;
            builder.add({text_of(fields.namespace_), text_of(fields.pod), text_of(fields.container),
                         text_of(fields.node), text_of(fields.unit)},
                        nanos, std::move(line));
        }
    return std::move(builder).finish();
}

// Length checks run first, then each selector part adds a filter on its mapped field and fails
// when the mapping has none; at least one of namespace, pod, podPattern or units must be set.
// Range, selector and cluster label go in filter, which only restricts; search text goes in must
// and excluded text in must_not.
Result<json> es_bool_query(const EsFieldMap& fields, const EsQuery& query,
                           const std::optional<ClusterLabel>& label) {
    VELOR_CHECK(check_text_length("search text", query.text));
    VELOR_CHECK(check_text_length("exclude text", query.exclude));
    VELOR_CHECK(check_text_length("query", query.lucene));
    json filter = json::array();
    // Both ends of the time range are inclusive.
    filter.push_back({{"range", {{fields.time, {{"gte", query.start}, {"lte", query.end},
                                                {"format", "strict_date_optional_time"}}}}}});
    const auto& selector = query.selector;
    if (selector.namespace_) {
        VELOR_TRY(auto field, require_log_field("namespace", fields.namespace_));
        filter.push_back({{"term", {{field, *selector.namespace_}}}});
    }
    if (selector.pod) {
        VELOR_TRY(auto field, require_log_field("pod", fields.pod));
        filter.push_back({{"term", {{field, *selector.pod}}}});
    }
    if (selector.pod_pattern) {
        VELOR_CHECK(check_text_length("pod pattern", selector.pod_pattern));
        VELOR_TRY(auto field, require_log_field("pod", fields.pod));
        filter.push_back({{"regexp", {{field, {{"value", *selector.pod_pattern}}}}}});
    }
    if (selector.units) {
        VELOR_TRY(auto field, require_log_field("systemd unit", fields.unit));
        filter.push_back({{"terms", {{field, *selector.units}}}});
    }
    if (!selector.namespace_ && !selector.pod && !selector.pod_pattern && !selector.units)
        return AppError::make(ErrorCode::invalid_input, "Choose what to read.");
    // When the endpoint carries a cluster label, only documents whose label field holds exactly
    // that value match.
    if (label)
        filter.push_back({{"term", {{label->name, label->value}}}});
    json must = json::array();
    json must_not = json::array();
    if (!blank_text_option(query.text)) {
        // A regexp query must match a whole term, so the text is wrapped, e.g. "timeout" becomes
        // ".*timeout.*", and case is ignored.
        if (query.regex)
            must.push_back({{"regexp", {{fields.message, {{"value", ".*" + *query.text + ".*"},
                                                          {"case_insensitive", true}}}}}});
        else
            must.push_back({{"match_phrase", {{fields.message, *query.text}}}});
    }
    // Words in the query with no field name search the message field.
    if (!blank_text_option(query.lucene))
        must.push_back({{"query_string", {{"query", *query.lucene}, {"default_field", fields.message}}}});
    if (!blank_text_option(query.exclude))
        must_not.push_back({{"match_phrase", {{fields.message, *query.exclude}}}});
    return json{{"bool", {{"filter", filter}, {"must", must}, {"must_not", must_not}}}};
}

// The bucket width in seconds is at least 1, at least the step, and wide enough for roughly 2000
// buckets: a range of 86400 s with step 15 gives max(1, 15, 43) = 43.
std::int64_t es_volume_interval(const TimeRange& range, std::int64_t step) {
    auto span = range.end.seconds - range.start.seconds;
    return std::max<std::int64_t>({1, step, span / 2000});
}

// With a level field, each time bucket counts the ten most frequent level values, and documents
// lacking that field are classed by message words; without one, every document is classed by
// words.
json es_volume_body(const EsFieldMap& fields, json bool_query, std::int64_t interval) {
    // Documents that match neither word filter are counted in a bucket named info.
    json words{{"filters",
                {{"filters",
                  {{"error", {{"query_string", {{"query", "error OR fatal OR exception OR panic"},
                                                {"default_field", fields.message}}}}},
                   {"warn", {{"query_string", {{"query", "warn OR warning"},
                                               {"default_field", fields.message}}}}}}},
                 {"other_bucket_key", "info"}}}};
    json levels;
    if (fields.level) {
        levels["level"] = {{"terms", {{"field", *fields.level}, {"size", 10}}}};
        levels["words"] = {{"filter", {{"bool", {{"must_not", {{"exists", {{"field", *fields.level}}}}}}}}},
                           {"aggs", {{"w", words}}}};
    } else {
        levels["words"] = {{"filter", {{"match_all", json::object()}}}, {"aggs", {{"w", words}}}};
    }
    // size 0 returns no hits, only aggregations; min_doc_count 1 leaves empty intervals out of the
    // histogram.
    return {{"size", 0},
            {"query", std::move(bool_query)},
            {"aggs", {{"t", {{"date_histogram", {{"field", fields.time},
                                                 {"fixed_interval", std::to_string(interval) + "s"},
                                                 {"min_doc_count", 1}}},
                             {"aggs", levels}}}}}};
}

// Any missing or mistyped aggregations.t.buckets gives an empty list.
json es_volume_series(const json& answer, std::int64_t interval) {
    std::map<std::string, json> series;
    const json* buckets = nullptr;
    if (answer.is_object())
        if (auto aggs = answer.find("aggregations"); aggs != answer.end() && aggs->is_object())
            if (auto t = aggs->find("t"); t != aggs->end() && t->is_object())
                if (auto b = t->find("buckets"); b != t->end() && b->is_array())
                    buckets = &*b;
    if (buckets)
        for (const auto& bucket : *buckets) {
            if (!bucket.is_object())
                continue;
            // The bucket key is its start in milliseconds; adding the interval stamps each point
            // at the bucket's end, e.g. key 120000 with interval 60 gives 180.
            double time = number_or_zero(bucket.value("key", json())) / 1000.0 + static_cast<double>(interval);
            std::map<std::string, double> counts;
            auto level = bucket.value("level", json::object());
            if (level.is_object())
                for (const auto& b : level.value("buckets", json::array()))
                    if (b.is_object()) {
                        auto key = b.contains("key") ? &b["key"] : nullptr;
                        std::string name = source_value_text(key);
                        // Lowercasing merges level values with the word classes, e.g. 3 "ERROR"
                        // documents and 2 word-classed error documents give error 5.
                        for (auto& c : name)
                            if (c >= 'A' && c <= 'Z')
                                c = static_cast<char>(c - 'A' + 'a');
                        counts[name] += number_or_zero(b.value("doc_count", json()));
                    }
            auto words = bucket.value("words", json::object());
            if (words.is_object()) {
                auto w = words.value("w", json::object());
                auto named = w.is_object() ? w.value("buckets", json::object()) : json::object();
                if (named.is_object())
                    for (const auto& [name, b] : named.items())
                        if (b.is_object())
                            counts[name] += number_or_zero(b.value("doc_count", json()));
            }
            // Zero counts are left out, so a level has points only at times where it had
            // documents.
            for (const auto& [name, count] : counts)
                if (count > 0) {
                    auto& points = series[name];
                    if (points.is_null())
                        points = json::array();
                    points.push_back(json::array({time, count}));
                }
        }
    // Series come out in name order, each labelled by detected_level.
    json out = json::array();
    for (auto& [name, points] : series)
        out.push_back({{"labels", {{"detected_level", name}}}, {"points", std::move(points)}});
    return out;
}

} // namespace velor::logstore
