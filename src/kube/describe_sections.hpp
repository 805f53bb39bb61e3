// The describe bodies of the kinds people describe most (Pod, Node, Service and Secret of the
// core group; Deployment, StatefulSet, DaemonSet and Job of any group), the blocks they share,
// and the choice of body by kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kube/describe_text.hpp"

namespace velor::kube::describe {

// The whole text: the body chosen by the object's kind, then the events.
std::string describe_kind_sections(const DescribeInput& input, std::int64_t now_seconds);

void describe_pod(DescribeWriter& out, const DescribeInput& input);
void describe_node(DescribeWriter& out, const DescribeInput& input);
void describe_service(DescribeWriter& out, const DescribeInput& input);
void describe_secret(DescribeWriter& out, const DescribeInput& input);
// Deployment, StatefulSet, DaemonSet and Job.
void describe_workload(DescribeWriter& out, const DescribeInput& input);

void describe_container(DescribeWriter& out, int level, const Json& container);
std::string describe_probe(const Json& probe);
std::string describe_volumes(const Json& volume);
void describe_conditions(DescribeWriter& out, const Json& object);
void describe_container_state(DescribeWriter& out, std::string_view label, const Json* state);
std::vector<std::string> node_roles(const Json* labels);

struct PodResourceSums {
    double cpu_requests = 0;
    double cpu_limits = 0;
    double memory_requests = 0;
    double memory_limits = 0;
};
PodResourceSums sum_pod_resources(const std::vector<Json>& pods);

} // namespace velor::kube::describe
