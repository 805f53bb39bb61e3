// What a planned stack costs and pulls: the size estimate with its reasoning, the images with
// the registry they are pulled from, and the shell script that installs the same stack by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "observability/choices.hpp"
#include "observability/presets.hpp"

namespace velor::observability {

struct ComponentCost {
    std::string name;
    bool per_node = false;
    std::uint32_t count = 1;
    Resources resources;
};

struct CostEstimate {
    std::vector<ComponentCost> components;
    std::uint32_t total_cpu_m = 0;
    std::uint32_t total_memory_request_mi = 0;
    std::uint32_t total_memory_limit_mi = 0;
    std::uint32_t suggested_disk_gi = 0;
    std::string disk_basis;
    std::optional<double> log_bytes_per_sec;
    std::optional<std::uint64_t> series;
};

CostEstimate estimate_cost(Stack stack, const SetupChoices& choices, const ClusterSize& size);
nlohmann::ordered_json cost_json(const CostEstimate& cost);

struct PlanImage {
    std::string source;
    std::string pulled_from;
};

// The published references of the stack's images (Alertmanager only when chosen).
std::vector<std::string> stack_images(Stack stack, bool alertmanager);
// The reference the cluster pulls: the mirror, "/" and the image's path.
std::string mirror_image(std::string_view image, const std::optional<std::string>& registry);

// The commands an administrator runs by hand, every argument shell-quoted.
std::string install_script(Stack stack, const SetupChoices& choices);
// The text as one POSIX shell word: unchanged when it holds only safe characters, else in
// single quotes.
std::string shell_quote(std::string_view text);

} // namespace velor::observability
